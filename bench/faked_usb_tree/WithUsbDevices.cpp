// Runs a command on a computer with 60 faked USB devices (no maker hub): the command sees them as real
// ones through the faked sysfs and device nodes, which this program serves until the command ends. A
// SIGTERM or SIGINT is passed on to the command. The exit status is the command's.
//
// with_usb_devices COMMAND [ARGUMENTS...]

#include "SixtyUsbDevices.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t child = 0;

void passOn(int signal) {
    if (child > 0) ::kill(child, signal);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: with_usb_devices COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    if (!helix::usbmock::mockEnvironmentOrSkip()) return 2;
    helix::usbmock::Testbed bed;
    helix::bench::addSixtyUsbDevices(bed);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    for (const auto& entry : bed.childEnvironment())
        environment.push_back(entry);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    struct sigaction action {};
    action.sa_handler = passOn;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[1]);
        return 2;
    }
    child = pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
