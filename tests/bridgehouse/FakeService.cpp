// Stands in for the service in the desktop application's tests. Each start appends its process id to
// $BH_FAKE_SERVICE_DIR/starts and writes its arguments, each ended by a NUL byte, to
// $BH_FAKE_SERVICE_DIR/args-<pid>. It then runs until the test writes a command into
// $BH_FAKE_SERVICE_DIR/command: "crash" ends it by a signal, "exit N" ends it normally with status N,
// "ignore-term" makes it ignore SIGTERM (a service that does not stop when asked to) and then creates
// $BH_FAKE_SERVICE_DIR/term-ignored, so a test knows when a SIGTERM can no longer end it. While the file
// $BH_FAKE_SERVICE_DIR/crash-at-start exists, every start crashes at once, right after it has been recorded.
// A start while the file $BH_FAKE_SERVICE_DIR/hold-term exists makes a service that takes its time to stop,
// as the real one does: a SIGTERM does not end it, but appends its process id to $BH_FAKE_SERVICE_DIR/terms,
// and it ends on the next "exit N". Such a start is armed before it is recorded in "starts".

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {
volatile std::sig_atomic_t termReceived = 0;

void onTerm(int) {
    termReceived = 1;
}

std::string readAndRemove(const std::string& path) {
    // Renaming first takes the command exactly once, even if the test writes the next one meanwhile.
    const std::string taken = path + "." + std::to_string(::getpid());
    if (std::rename(path.c_str(), taken.c_str()) != 0) return {};
    std::ifstream in(taken);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(taken.c_str());
    return text.str();
}
} // namespace

int main(int argc, char** argv) {
    const char* dirText = std::getenv("BH_FAKE_SERVICE_DIR");
    if (!dirText || !*dirText) return 2;
    const std::string dir = dirText;
    const std::string pid = std::to_string(::getpid());

    const bool holdTerm = ::access((dir + "/hold-term").c_str(), F_OK) == 0;
    if (holdTerm) {
        struct sigaction action = {};
        action.sa_handler = onTerm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    {
        std::ofstream args(dir + "/args-" + pid, std::ios::binary);
        for (int i = 1; i < argc; ++i)
            args << argv[i] << '\0';
    }
    {
        std::ofstream starts(dir + "/starts", std::ios::app);
        starts << pid << '\n';
    }

    auto crash = [] {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::abort();
    };
    if (::access((dir + "/crash-at-start").c_str(), F_OK) == 0) crash();

    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool termReported = false;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (termReceived && !termReported) {
            std::ofstream(dir + "/terms", std::ios::app) << pid << '\n';
            termReported = true;
        }
        const std::string command = readAndRemove(dir + "/command");
        if (command.rfind("crash", 0) == 0) crash();
        if (command.rfind("exit", 0) == 0) return std::atoi(command.c_str() + 4);
        if (command.rfind("ignore-term", 0) == 0) {
            std::signal(SIGTERM, SIG_IGN);
            std::ofstream(dir + "/term-ignored").put('1');
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
