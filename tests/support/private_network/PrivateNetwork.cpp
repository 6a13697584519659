/*
 * Re-runs the current gtest case in a forked child that unshares its network namespace and execs
 * this same test binary, filtered to that case and with a marker variable that inside() checks.
 * The parent waits and maps the child's exit status: kUnavailable becomes a skip, or a failure
 * when CI is set, and any other non-zero status fails the case. bringUp() runs in the child and
 * configures the new namespace with ip commands.
 */
#include "private_network/PrivateNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace PrivateNetwork {

namespace {

constexpr const char* kInsideVariable = "HELIX_TEST_PRIVATE_NETWORK";
constexpr int kUnavailable = 77;

} // namespace

bool inside() {
    return std::getenv(kInsideVariable) != nullptr;
}

void runThisTestInside() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A filter such as --gtest_filter=Suite.Case makes the child run only this one case.
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string marker = std::string(kInsideVariable) + "=1";
    // The environment is built before fork, because allocating in the child before exec is not
    // async-signal-safe.
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    environment.push_back(marker.data());
    environment.push_back(nullptr);
    // /proc/self/exe re-runs the same binary whatever argv[0] or the working directory is.
    char* arguments[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    // Flushing first keeps buffered output from being written twice, once by each process.
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (unshare(CLONE_NEWNET) != 0) _exit(kUnavailable);
        alarm(120); // survives exec: a hung case cannot outlive its test
        execve("/proc/self/exe", arguments, environment.data());
        // Reached only when execve fails.
        _exit(126);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal, such as SIGALRM after 120 seconds, fails the case here.
    ASSERT_TRUE(WIFEXITED(status)) << "the case in the private network died of signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kUnavailable) {
        // With CI set the missing privilege is a failure, so a CI run cannot pass by skipping.
        if (std::getenv("CI")) FAIL() << "cannot make a private network namespace (needs root)";
        GTEST_SKIP() << "cannot make a private network namespace (needs root and iproute2)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed inside its private network";
}

bool bringUp(bool withVethPair) {
    std::string commands = "ip link set lo up";
    if (withVethPair)
        commands += std::string(" && ip link add ") + kInterfaceA + " type veth peer name " + kInterfaceB +
                    " && ip addr add " + kAddressA + "/24 broadcast " + kBroadcast + " dev " + kInterfaceA +
                    " && ip addr add " + kAddressB + "/24 broadcast " + kBroadcast + " dev " + kInterfaceB +
                    " && ip link set " + kInterfaceA + " up && ip link set " + kInterfaceB + " up";
    // The steps are joined with &&, so the chain stops at the first step that fails and system
    // returns 0 only when all succeed.
    if (system(commands.c_str()) == 0) return true;
    // The namespace exists but cannot be set up (no iproute2 or no veth support): skipped like a
    // namespace that cannot be made, except in CI.
    if (!std::getenv("CI")) _exit(kUnavailable);
    return false;
}

uint32_t address(const char* dotted) {
    in_addr in{};
    inet_pton(AF_INET, dotted, &in);
    return in.s_addr;
}

} // namespace PrivateNetwork
