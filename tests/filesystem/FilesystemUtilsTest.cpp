/*
 * Tests the home directory lookup, path normalization and the executable path. Before each test
 * the fixture records HOME and installs a log capture, and afterwards it puts HOME back as it was.
 * Each test sets or clears HOME, calls getHomeDirectory or normalizePath, and checks both the
 * returned path and the exact messages that were logged. Expected fallback homes come from the
 * user database, read through getpwuid_r. One test needs root: it forks a child that switches to a
 * uid the database does not know.
 */
#include "software-common/Filesystem/FilesystemUtils.h"

#include "log_capture/LogCapture.h"

#include <algorithm>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Corvanta::Filesystem::getExecutablePath;
using Corvanta::Filesystem::getHomeDirectory;
using Corvanta::Filesystem::normalizePath;

// Both fields stay empty when the user database has no entry for the current uid.
struct PasswdEntry {
    std::string name;
    std::string home;
};

PasswdEntry currentUser() {
    // A 64 KiB scratch area holds the strings getpwuid_r points into. An error or a missing entry
    // returns an empty PasswdEntry, which the tests assert against.
    std::vector<char> buffer(1 << 16);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return {};
    }
    return {result->pw_name, result->pw_dir};
}

// Each test sets HOME as it needs and gets the original back afterwards.
class FilesystemUtilsTest : public ::testing::Test {
protected:
    // A HOME that is set but empty differs from an unset one, so whether it was set is kept apart
    // from its text.
    void SetUp() override {
        const char* home = std::getenv("HOME");
        _hadHome = home != nullptr;
        _savedHome = _hadHome ? home : "";
        _capture = helix::logcapture::LogCapture::install();
    }
    void TearDown() override {
        if (_hadHome) {
            setenv("HOME", _savedHome.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

    // Matches a whole captured message exactly, not a substring of one.
    bool logged(const std::string& text) {
        const auto messages = _capture->messages();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    bool _hadHome = false;
    std::string _savedHome;
    std::shared_ptr<helix::logcapture::LogCapture> _capture;
};

TEST_F(FilesystemUtilsTest, HomeComesFromEnvironmentFirst) {
    setenv("HOME", "/srv/fixture-home", 1);
    EXPECT_EQ(getHomeDirectory(), fs::path("/srv/fixture-home"));
}

// An empty or missing HOME is not the current directory: the user database answers instead.
TEST_F(FilesystemUtilsTest, EmptyOrMissingHomeFallsBackToUserDatabase) {
    const PasswdEntry user = currentUser();
    ASSERT_FALSE(user.home.empty()) << "this machine's user has no home in the user database";
    setenv("HOME", "", 1);
    EXPECT_EQ(getHomeDirectory(), fs::path(user.home));
    unsetenv("HOME");
    EXPECT_EQ(getHomeDirectory(), fs::path(user.home));
}

// Without HOME and without a user database entry there is no home: none, and the lookup's result code
// is logged by name. Runs in a child that becomes a user the database does not know.
TEST_F(FilesystemUtilsTest, NoHomeAnywhereIsNoneWithTheCodeName) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can become a user without a user database entry";
    }
    // Starts at a high uid and counts up until the user database has no entry for it.
    uid_t stranger = 4000000;
    while (getpwuid(stranger) != nullptr) {
        ++stranger;
    }
    // setuid cannot be undone, so the lookup runs in a child. The child reports through its exit
    // status (0 pass, 1 wrong result, 2 setuid failed) and uses _exit so the test framework's
    // teardown does not run in it. It checks the log capture it inherited from the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("HOME");
        if (setuid(stranger) != 0) {
            _exit(2);
        }
        const bool none = !getHomeDirectory();
        _exit(none && logged("Error when retrieving home directory: oErrNotFound") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a home was found or the code was not logged; 2: setuid failed";
}

TEST_F(FilesystemUtilsTest, OverlongHomeIsNoHome) {
    // 1 + 4094 = 4095 characters; with the NUL that makes 4096, which is just accepted. The next
    // string is one longer (4097 with the NUL) and overflows.
    const std::string longest = "/" + std::string(4094, 'h'); // 4095 characters and the NUL fit
    setenv("HOME", longest.c_str(), 1);
    EXPECT_EQ(getHomeDirectory(), fs::path(longest));

    const std::string overlong = "/" + std::string(4095, 'h');
    setenv("HOME", overlong.c_str(), 1);
    EXPECT_EQ(getHomeDirectory(), boost::none);
    EXPECT_TRUE(logged("Home Directory result overflowed maximum size of 4096"));
    // With no home, a tilde path stays as it was.
    EXPECT_EQ(normalizePath("~/x"), fs::path("~/x"));
    EXPECT_TRUE(logged("Could not normalize path, \"~\" could not be resolved."));
}

struct NormalizeCase {
    std::string input;
    std::string expected;
};

// HOME is set to a fixture path, yet "~name" resolves through the user database. A tilde only
// counts at the start of a path. Repeated slashes collapse, but "." and ".." stay, so this is not
// lexical normalization. The empty path stays empty.
TEST_F(FilesystemUtilsTest, NormalizePathTable) {
    setenv("HOME", "/srv/fixture-home", 1);
    const PasswdEntry user = currentUser();
    ASSERT_FALSE(user.name.empty());
    const NormalizeCase cases[] = {
        {"~", "/srv/fixture-home"},
        {"~/Library/Logs/Corvanta/Helixd", "/srv/fixture-home/Library/Logs/Corvanta/Helixd"},
        {"~" + user.name + "/x", (fs::path(user.home) / "x").string()},
        {"~" + user.name, user.home},
        {"a/~/b", "a/~/b"},
        {"/var/~", "/var/~"},
        {"./..", "./.."},
        {"./a/../b", "./a/../b"},
        {"a//b///c", "a/b/c"},
        {"//srv///x", "/srv/x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizePath(c.input), fs::path(c.expected)) << c.input;
    }
}

TEST_F(FilesystemUtilsTest, UnknownUserLeavesPathUnchanged) {
    // The path comes back unchanged, double slash included, and the log names only its first
    // component.
    const fs::path input("~no-such-user-f2q7//logs/x");
    EXPECT_EQ(normalizePath(input), input);
    EXPECT_TRUE(logged("Could not normalize path, \"~no-such-user-f2q7\" could not be resolved."));
}

TEST_F(FilesystemUtilsTest, ExecutablePathIsResolvedTestBinary) {
    const fs::path path = getExecutablePath();
    EXPECT_TRUE(path.is_absolute());
    // canonical resolves symlinks, so the returned path has to be fully resolved, not just
    // absolute.
    EXPECT_EQ(path, fs::canonical(TEST_BINARY_PATH));
}

} // namespace
