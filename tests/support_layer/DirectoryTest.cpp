/*
 * Exercises the oDirectory path helpers with gtest: joining and building paths into caller
 * buffers, then checking, creating, listing and deleting directories on a scratch tree, then the
 * process's working directory, executable path and home directory. Each on-disk fixture holds a
 * TempDirectory whose SetUp asserts it is usable, and tests reach files only through its path()
 * and write() helpers. The home-directory fixture saves HOME before each test and restores or
 * unsets it afterwards, so tests may change the variable freely. Buffer tests fill with 'x' first,
 * so a write past the stated size or a missing terminator shows up.
 */
#include "support/oDirectory.h"

#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- joining paths ----

struct JoinCase {
    // One row per case: directory and name are the two inputs, joined is the exact expected text.
    const char* directory;
    const char* name;
    const char* joined;
};

class SupportJoinPath : public ::testing::TestWithParam<JoinCase> {};

// The 64-byte buffer is large enough for every row, so only separator handling is under test. A
// trailing slash on the directory or a leading one on the name is not doubled, and an empty name
// still leaves a trailing separator ("dir" gives "dir/").
TEST_P(SupportJoinPath, OneSeparatorBetweenElements) {
    char buffer[64];
    ASSERT_EQ(oDirectory_JoinPath(buffer, sizeof buffer, GetParam().directory, GetParam().name), oErrNone);
    EXPECT_STREQ(buffer, GetParam().joined);
}

// Test names come from the row index, so the fourth row is case_3, because the path texts hold
// characters gtest does not allow in names.
INSTANTIATE_TEST_SUITE_P(Separators, SupportJoinPath,
                         ::testing::Values(JoinCase{"a/", "b", "a/b"}, JoinCase{"a", "/b", "a/b"},
                                           JoinCase{"a", "b", "a/b"}, JoinCase{"/", "etc", "/etc"},
                                           JoinCase{"/home/user", "file.txt", "/home/user/file.txt"},
                                           JoinCase{"dir", "", "dir/"}),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

// Argument lists end with nullptr. Ten elements is the most accepted, and a single element is
// copied with no separator.
TEST(SupportBuildPath, JoinsUpToTenElements) {
    char buffer[128];
    ASSERT_EQ(oDirectory_BuildPath(buffer, sizeof buffer, "/a", "b/", "c", "/d", nullptr), oErrNone);
    EXPECT_STREQ(buffer, "/a/b/c/d");
    ASSERT_EQ(oDirectory_BuildPath(buffer, sizeof buffer, "solo", nullptr), oErrNone);
    EXPECT_STREQ(buffer, "solo");
    ASSERT_EQ(oDirectory_BuildPath(buffer, sizeof buffer, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                   nullptr),
              oErrNone);
    EXPECT_STREQ(buffer, "1/2/3/4/5/6/7/8/9/10");
}

// Eleven elements, a source that is the destination buffer itself (in either position), a null
// buffer or a zero size all return oErrParam. The "untouched" checks show each refusal happens
// before anything is written.
TEST(SupportBuildPath, BadArgumentsAreRefusedAndChangeNothing) {
    char buffer[128] = "untouched";
    EXPECT_EQ(oDirectory_BuildPath(buffer, sizeof buffer, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                   "11", nullptr),
              oErrParam);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(oDirectory_BuildPath(buffer, sizeof buffer, "a", buffer, nullptr), oErrParam);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(oDirectory_BuildPath(buffer, sizeof buffer, buffer, "b", nullptr), oErrParam);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(oDirectory_BuildPath(nullptr, 10, "a", "b", nullptr), oErrParam);
    EXPECT_EQ(oDirectory_BuildPath(buffer, 0, "a", "b", nullptr), oErrParam);
    // JoinPath with a null side is refused the same way, and the buffer keeps its earlier text.
    EXPECT_EQ(oDirectory_JoinPath(buffer, sizeof buffer, "a", nullptr), oErrParam);
    EXPECT_EQ(oDirectory_JoinPath(buffer, sizeof buffer, nullptr, "b"), oErrParam);
    EXPECT_STREQ(buffer, "untouched");
}

// The joined text always keeps one byte spare besides its terminator; anything longer is an overrun and
// the buffer holds a terminated text.
TEST(SupportBuildPath, OverrunAtTheBufferLimit) {
    struct Case {
        size_t size;
        oErr result;
    };
    // "ab/cd" is five characters, and with the spare byte and the terminator it needs seven, so
    // sizes 4 to 6 overrun while 7 and 8 succeed.
    const Case cases[] = {{4, oErrOverrun}, {5, oErrOverrun}, {6, oErrOverrun}, {7, oErrNone}, {8, oErrNone}};
    for (const auto& c : cases) {
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(oDirectory_JoinPath(buffer, c.size, "ab", "cd"), c.result) << c.size;
        // Even on overrun the text must end within size bytes.
        EXPECT_LT(strnlen(buffer, c.size), c.size) << "unterminated at size " << c.size;
        if (c.result == oErrNone) {
            EXPECT_STREQ(buffer, "ab/cd");
        }
        // buffer[c.size] lies inside the 16-byte array for every row, so this check stays in
        // bounds.
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past size " << c.size;
    }
    // Under the same rule "ab" alone needs four bytes, so three bytes overrun and leave an empty
    // text.
    char small[3];
    EXPECT_EQ(oDirectory_BuildPath(small, sizeof small, "ab", nullptr), oErrOverrun);
    EXPECT_STREQ(small, "");
}

// ---- directories on disk ----

class SupportDirectory : public ::testing::Test {
protected:
    // Asserting in SetUp stops the test when the scratch directory could not be made.
    void SetUp() override { ASSERT_TRUE(temp.ok()); }
    TempDirectory temp;
};

// Only a directory gives true; a regular file, a missing path and nullptr all give false.
TEST_F(SupportDirectory, ExistsOnlyForDirectories) {
    EXPECT_TRUE(oDirectory_Exists(temp.path().c_str()));
    EXPECT_FALSE(oDirectory_Exists(temp.write("file", "x").c_str()));
    EXPECT_FALSE(oDirectory_Exists(temp.path("missing").c_str()));
    EXPECT_FALSE(oDirectory_Exists(nullptr));
}

TEST_F(SupportDirectory, EnsureCreatesEveryMissingParent) {
    // The doubled slash in the request must not stop creation, and the check afterwards uses the
    // single-slash spelling.
    std::string nested = temp.path("a/b//c/d");
    EXPECT_EQ(oDirectory_Ensure(nested.c_str(), 0755), oErrNone);
    EXPECT_TRUE(fs::is_directory(temp.path("a/b/c/d")));
    EXPECT_EQ(oDirectory_Ensure(nested.c_str(), 0755), oErrNone) << "an existing directory is fine";
    // A trailing slash on the requested path is accepted as well.
    EXPECT_EQ(oDirectory_Ensure((temp.path("a/e") + "/").c_str(), 0755), oErrNone);
    EXPECT_TRUE(fs::is_directory(temp.path("a/e")));
}

TEST_F(SupportDirectory, EnsureStopsAtAFileInTheWay) {
    temp.write("blocker", "x");
    // A regular file standing where a parent directory is needed gives oErrPermission and is left
    // as it was. Null and empty paths are parameter errors.
    EXPECT_EQ(oDirectory_Ensure(temp.path("blocker/sub/dir").c_str(), 0755), oErrPermission);
    EXPECT_TRUE(fs::is_regular_file(temp.path("blocker")));
    EXPECT_EQ(oDirectory_Ensure(nullptr, 0755), oErrParam);
    EXPECT_EQ(oDirectory_Ensure("", 0755), oErrParam);
}

TEST_F(SupportDirectory, ListReportsEveryEntryWithSizeAndKind) {
    temp.write("ten", "0123456789");
    fs::create_directory(temp.path("sub"));
    std::map<std::string, std::pair<uint32_t, bool>> seen;
    // Records each entry's size and directory flag under its full path, and returns true to keep
    // the listing going.
    auto collect = [](const oDirectoryEntry* entry, void* reference) {
        auto& map = *static_cast<std::map<std::string, std::pair<uint32_t, bool>>*>(reference);
        map[entry->path] = {entry->size, entry->isDirectory};
        return true;
    };
    ASSERT_EQ(oDirectory_List(temp.path().c_str(), collect, &seen), oErrNone);
    // Four entries: the file and directory created, plus "." and "..", which are also reported as
    // paths joined onto the directory.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen.count(temp.path() + "/."));
    EXPECT_TRUE(seen.count(temp.path() + "/.."));
    EXPECT_EQ(seen[temp.path("ten")], std::make_pair(10u, false));
    EXPECT_TRUE(seen[temp.path("sub")].second);
}

TEST_F(SupportDirectory, ListEndsWhenTheCallbackSaysSo) {
    temp.write("one", "1");
    temp.write("two", "2");
    int calls = 0;
    // Counts its calls and returns false at once, so exactly one entry is seen whatever order the
    // entries come in.
    auto stop = [](const oDirectoryEntry*, void* reference) {
        ++*static_cast<int*>(reference);
        return false;
    };
    EXPECT_EQ(oDirectory_List(temp.path().c_str(), stop, &calls), oErrNone);
    EXPECT_EQ(calls, 1);
    // A missing directory gives oErrNotFound and a null callback gives oErrParam.
    EXPECT_EQ(oDirectory_List(temp.path("missing").c_str(), stop, &calls), oErrNotFound);
    EXPECT_EQ(oDirectory_List(temp.path().c_str(), nullptr, nullptr), oErrParam);
}

TEST_F(SupportDirectory, DeleteTreeRemovesEverythingBelow) {
    fs::create_directories(temp.path("tree/a/b"));
    temp.write("tree/top", "t");
    temp.write("tree/a/middle", "m");
    temp.write("tree/a/b/bottom", "b");
    // Files at three depths must all go before their directories can be removed. Deleting the now
    // missing tree again gives oErrNotFound.
    EXPECT_EQ(oDirectory_DeleteTree(temp.path("tree").c_str()), oErrNone);
    EXPECT_FALSE(fs::exists(temp.path("tree")));
    EXPECT_EQ(oDirectory_DeleteTree(temp.path("tree").c_str()), oErrNotFound);
}

// A link inside the tree that points at a directory elsewhere is removed, not followed.
TEST_F(SupportDirectory, DeleteTreeNeverFollowsLinksOutOfTheTree) {
    fs::create_directories(temp.path("outside"));
    temp.write("outside/keep", "precious");
    fs::create_directories(temp.path("tree"));
    // The link sits inside the tree and points at the sibling "outside", whose file must survive
    // with its contents.
    fs::create_directory_symlink(temp.path("outside"), temp.path("tree/link"));
    EXPECT_EQ(oDirectory_DeleteTree(temp.path("tree").c_str()), oErrNone);
    EXPECT_FALSE(fs::exists(temp.path("tree")));
    EXPECT_EQ(TempDirectory::read(temp.path("outside/keep")), "precious");
}

TEST_F(SupportDirectory, DeleteOnlyEmptyDirectories) {
    fs::create_directories(temp.path("full/inner"));
    // Only an empty directory is removed. A non-empty one and a missing one both give oErrUnknown,
    // and removing inner first lets full go.
    EXPECT_EQ(oDirectory_Delete(temp.path("full").c_str()), oErrUnknown);
    EXPECT_EQ(oDirectory_Delete(temp.path("full/inner").c_str()), oErrNone);
    EXPECT_EQ(oDirectory_Delete(temp.path("full").c_str()), oErrNone);
    EXPECT_EQ(oDirectory_Delete(temp.path("full").c_str()), oErrUnknown);
}

TEST(SupportDirectoryProcess, CurrentDirectory) {
    // PATH_MAX bytes hold any path the system reports, so success is expected, and the result must
    // match std::filesystem's view.
    char buffer[PATH_MAX];
    ASSERT_EQ(oDirectory_CWD(buffer, sizeof buffer), oErrNone);
    EXPECT_EQ(fs::path(buffer), fs::current_path());
    char tiny[2];
    // Two bytes cannot hold the working directory, which gives oErrParam rather than an overrun
    // code. A null buffer gives the same.
    EXPECT_EQ(oDirectory_CWD(tiny, sizeof tiny), oErrParam);
    EXPECT_EQ(oDirectory_CWD(nullptr, 100), oErrParam);
}

TEST(SupportDirectoryProcess, ExecutablePathIsTheResolvedTestBinary) {
    char buffer[PATH_MAX];
    ASSERT_EQ(oDirectory_ExecutableFilePath(buffer, sizeof buffer), oErrNone);
    fs::path path(buffer);
    EXPECT_TRUE(path.is_absolute());
    // Expects the file name of this test binary, so renaming the test target breaks this check.
    EXPECT_EQ(path.filename(), "support_layer_tests");
    EXPECT_TRUE(fs::is_regular_file(path));

    // A buffer of exactly the path length plus one byte for the terminator succeeds. One byte less
    // gives oErrRead and an empty text.
    std::vector<char> exact(strlen(buffer) + 1);
    EXPECT_EQ(oDirectory_ExecutableFilePath(exact.data(), exact.size()), oErrNone);
    EXPECT_STREQ(exact.data(), buffer);
    std::vector<char> tooSmall(strlen(buffer));
    EXPECT_EQ(oDirectory_ExecutableFilePath(tooSmall.data(), tooSmall.size()), oErrRead);
    EXPECT_STREQ(tooSmall.data(), "");
}

// ---- home directory ----

class SupportHomeDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv returns null when HOME is unset. saved then stays empty, and TearDown unsets HOME
        // again.
        if (const char* home = getenv("HOME")) saved = home;
    }
    void TearDown() override {
        if (saved)
            setenv("HOME", saved->c_str(), 1);
        else
            unsetenv("HOME");
    }
    // Returns the password-database home of the current user, or an empty string when there is no
    // entry or no directory. The fallback test then expects oErrNotFound.
    static std::string fromUserDatabase() {
        passwd* entry = getpwuid(getuid());
        return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
    }
    std::optional<std::string> saved;
};

TEST_F(SupportHomeDirectory, HomeVariableComesFirst) {
    // A set, non-empty HOME is returned as it is, even though no such directory exists.
    setenv("HOME", "/srv/elsewhere", 1);
    char buffer[4096];
    ASSERT_EQ(oDirectory_GetHomeDirectory(buffer, sizeof buffer), oErrNone);
    EXPECT_STREQ(buffer, "/srv/elsewhere");
}

TEST_F(SupportHomeDirectory, UnsetOrEmptyHomeFallsBackToTheUserDatabase) {
    std::string expected = fromUserDatabase();
    // Runs once with HOME removed and once with it set to an empty string, and both must behave
    // alike.
    for (bool unset : {true, false}) {
        if (unset)
            unsetenv("HOME");
        else
            setenv("HOME", "", 1);
        char buffer[4096];
        memset(buffer, 'x', sizeof buffer);
        oErr result = oDirectory_GetHomeDirectory(buffer, sizeof buffer);
        // With no database home the call reports oErrNotFound and still terminates the buffer.
        if (expected.empty()) {
            EXPECT_EQ(result, oErrNotFound);
            EXPECT_STREQ(buffer, "");
        } else {
            EXPECT_EQ(result, oErrNone);
            EXPECT_EQ(buffer, expected);
        }
    }
}

// A home that fills the buffer used to be left unterminated; now it is an error with an empty text.
TEST_F(SupportHomeDirectory, TooLongHomeIsAnErrorNotACutPath) {
    struct Case {
        size_t homeLength;
        oErr result;
    };
    // The call is given BUFFER bytes. One extra 'x' byte after them catches writes past the end.
    constexpr size_t BUFFER = 32;
    const Case cases[] = {
        {BUFFER - 2, oErrNone}, {BUFFER - 1, oErrNone}, {BUFFER, oErrOverrun}, {200, oErrOverrun}};
    for (const auto& c : cases) {
        // A slash plus homeLength - 1 letters makes the text exactly homeLength characters long.
        std::string home = "/" + std::string(c.homeLength - 1, 'h');
        setenv("HOME", home.c_str(), 1);
        char buffer[BUFFER + 1];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(oDirectory_GetHomeDirectory(buffer, BUFFER), c.result) << c.homeLength;
        EXPECT_EQ(buffer[BUFFER], 'x') << "wrote past the buffer";
        // On failure the buffer holds an empty text, never a shortened home.
        EXPECT_EQ(std::string(buffer), c.result == oErrNone ? home : "") << c.homeLength;
    }
}

TEST_F(SupportHomeDirectory, NoBufferIsRefused) {
    EXPECT_EQ(oDirectory_GetHomeDirectory(nullptr, 100), oErrParam);
    char buffer[1] = {'x'};
    // A zero size is refused without touching even the first byte.
    EXPECT_EQ(oDirectory_GetHomeDirectory(buffer, 0), oErrParam);
    EXPECT_EQ(buffer[0], 'x');
}

} // namespace
