// The hub-emulator program: serves the hubs named on its command line and ends on SIGTERM.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is handed to posix_spawn, so the child runs with the test's own environment.
extern char** environ;

namespace {

// Runs the program at HUB_EMULATOR_PROGRAM as a child whose standard output goes into a pipe. pid
// stays -1 when pipe or posix_spawn fails, so callers check pid before relying on the child.
struct Program {
    pid_t pid = -1;
    FILE* out = nullptr;

    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // The child only writes through its standard output, so its copy of the read end is
        // closed.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // argv[0] is the program path, so callers pass only the options.
        args.insert(args.begin(), HUB_EMULATOR_PROGRAM);
        std::vector<char*> argv;
        // The pointers point into args, which outlives the posix_spawn call that reads them.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, HUB_EMULATOR_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's write end was closed just above, so fgets reports end of file once the
        // child exits, and line() returns an empty string instead of blocking.
        out = ::fdopen(fds[0], "r");
    }
    // The next line of its output, empty at the end.
    std::string line() {
        char buffer[256];
        // fgets stops after a newline or 255 bytes, so the newline stays in the string and a
        // longer line comes back in pieces.
        return out && std::fgets(buffer, sizeof buffer, out) ? std::string(buffer) : std::string();
    }
    // Exit status after SIGTERM, or -1.
    int stop() {
        // pid is reset to -1 after every wait, so a child that was already reaped is not signalled
        // again.
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Cleared so the destructor neither signals nor waits a second time.
        pid = -1;
        // A child that ends by the signal, rather than exiting by itself, yields -1; only a normal
        // exit gives its status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Program() {
        if (pid > 0) stop();
        if (out) std::fclose(out);
    }
};

} // namespace

TEST(HubEmulatorProgram, ServesEachHubOnItsLoopbackAddress) {
    // The first hub gives only a model. The second gives model, serial and a loopback address. One
    // line per hub is expected, in this order.
    Program program({"--hub", "17", "--hub", "24,ABCD0024,127.0.0.2"});
    ASSERT_GT(program.pid, 0);
    for (const char* expect : {"hub model=17 serial=0A170001", "hub model=24 serial=ABCD0024"}) {
        std::string line = program.line();
        // rfind with position 0 only matches at the start, so this checks that the line begins
        // with the expected text.
        ASSERT_EQ(line.rfind(expect, 0), 0u) << line;
        auto at = line.find("listening=");
        ASSERT_NE(at, std::string::npos);
        std::string where = line.substr(at + 10);
        auto colon = where.rfind(':');
        std::string address = where.substr(0, colon);
        int port = std::stoi(where.substr(colon + 1));

        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &sa.sin_addr), 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << address << ":" << port;
        const uint8_t ping[2] = {0xAD, 0x00};
        ASSERT_EQ(::send(fd, ping, 2, MSG_NOSIGNAL), 2);
        uint8_t reply[2] = {};
        size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        // Collects the two reply bytes until both came, the peer closed, or 5 s pass with nothing
        // to read.
        while (got < 2 && ::poll(&p, 1, 5000) > 0) {
            ssize_t n = ::read(fd, reply + got, 2 - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, 2u);
        EXPECT_EQ(reply[0], 6);
        EXPECT_EQ(reply[1], 0);
        ::close(fd);
    }
    // The program must exit with status 0 on SIGTERM, after serving both hubs.
    EXPECT_EQ(program.stop(), 0);
}

TEST(HubEmulatorProgram, RefusesBadArguments) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{},
                                               {"--hub", "4"},
                                               {"--hub", "17,xyz"},
                                               {"--hub", "17,1,10.0.0.1"},
                                               {"--delay", "-1", "--hub", "17"}}) {
        Program program(args);
        ASSERT_GT(program.pid, 0);
        int status = 0;
        ::waitpid(program.pid, &status, 0);
        program.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << (args.empty() ? "" : args.back());
    }
}
