// How much CPU the service uses while nothing changes, with 60 USB devices on the computer and no maker
// hub: it runs the real service (the binary given) over a faked USB tree on its built-in configuration
// (HTTPS on a free loopback port only, so nothing outside hears it), lets it settle, and reads its CPU time
// from /proc/<pid>/stat over a fixed interval. Each run prints the share of one core; give two binaries to
// compare them in turns (A, B, A, B, ...) and get the medians and their ratio.
//
// usb_idle_cpu [--rounds N] [--seconds S] SERVICE [OTHER_SERVICE]

#include "SixtyUsbDevices.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace mock = helix::usbmock;

uint16_t freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// User plus system time of the process, in clock ticks (fields 14 and 15 of its stat line).
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> rest{std::istream_iterator<std::string>(fields), {}};
    if (rest.size() < 13) return -1;
    return std::stol(rest[11]) + std::stol(rest[12]); // utime, stime (fields 14 and 15)
}

// One run: the service's share of a core over the interval, after it has settled.
double measure(const std::string& service, const mock::Testbed& bed, std::chrono::seconds interval) {
    const auto home = std::filesystem::temp_directory_path() / ("usb_idle_cpu." + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    const std::string config =
        R"({"httpsServer":{"address":"127.0.0.1","port":)" + std::to_string(freePort()) + "}}";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    for (const auto& entry : bed.childEnvironment())
        env.push_back(entry);
    env.push_back("HOME=" + home.string());
    std::vector<std::string> args{service, "-d", config};
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, service.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", service.c_str());
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);

    // Start-up (certificate, first polls) is not idle time.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long before = cpuTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(interval);
    const long after = cpuTicks(pid);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(home);
    if (before < 0 || after < 0) {
        std::fprintf(stderr, "%s ended early\n", service.c_str());
        std::exit(2);
    }
    return 100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
           elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int seconds = 10;
    std::vector<std::string> services;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else
            services.push_back(a);
    }
    if (services.empty() || services.size() > 2) {
        std::fprintf(stderr, "usage: usb_idle_cpu [--rounds N] [--seconds S] SERVICE [OTHER_SERVICE]\n");
        return 2;
    }
    if (!mock::mockEnvironmentOrSkip()) return 2;

    mock::Testbed bed;
    const int made = helix::bench::addSixtyUsbDevices(bed);
    std::printf("%d USB devices, %d s per run, %d rounds\n", made, seconds, rounds);

    std::vector<std::vector<double>> results(services.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t s = 0; s < services.size(); ++s) {
            const double share = measure(services[s], bed, std::chrono::seconds(seconds));
            results[s].push_back(share);
            std::printf("round %d  %-40s %6.2f %% of a core\n", round + 1, services[s].c_str(), share);
            std::fflush(stdout);
        }
    }
    for (size_t s = 0; s < services.size(); ++s)
        std::printf("median %-40s %6.2f %% of a core\n", services[s].c_str(), median(results[s]));
    if (services.size() == 2 && median(results[0]) > 0)
        std::printf("ratio (second / first): %.3f\n", median(results[1]) / median(results[0]));
    return 0;
}
