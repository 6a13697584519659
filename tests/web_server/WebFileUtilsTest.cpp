/*
 * Checks three file helpers from WebFileUtils. translatePath maps a request path under a URL
 * prefix onto a directory and refuses paths that climb out. determineMIMEType picks a content type
 * from a file name. readFile returns a whole file as bytes. The path cases run as a parameterised
 * table, and the file reads use a scratch directory made in SetUp and removed in TearDown.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "software-common/CorvWebServer/WebFileUtils.h"

using namespace Corvanta::WebServer;
namespace fs = std::filesystem;

namespace {

// One row of the translatePath table: the request path and the exact path it must map to.
struct PathCase {
    const char* request;
    const char* expected; // nullptr: refused as out of bounds
};

// Makes the test framework print the request path beside a case, in place of the struct's raw
// bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.request;
}

class TranslatePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(TranslatePathTest, MapsBelowTheRootOrRefuses) {
    const auto& c = GetParam();
    const fs::path prefix = "/gui/bridgehouse";
    const fs::path root = "/srv/webapps/bridgehouse";
    // A refused case passes only if translatePath throws runtime_error with exactly this message;
    // returning normally reaches FAIL.
    if (c.expected == nullptr) {
        try {
            translatePath(c.request, prefix, root);
            FAIL() << c.request << " was not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Requested file is out of bounds.");
        }
    } else {
        // The comparison is exact, with no normalisation, so a result such as
        // "/srv/webapps/bridgehouse/x/.." must keep its "x/.." as written.
        EXPECT_EQ(translatePath(c.request, prefix, root), fs::path(c.expected)) << c.request;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranslatePathTest,
    testing::Values(PathCase{"/gui/bridgehouse/css/app.css", "/srv/webapps/bridgehouse/css/app.css"},
                    PathCase{"/gui/bridgehouse/index.html", "/srv/webapps/bridgehouse/index.html"},
                    // Going up and down again is refused even though it would land inside.
                    PathCase{"/gui/bridgehouse/x/../y", nullptr}, PathCase{"/gui/bridgehouse/..", nullptr},
                    PathCase{"/gui/bridgehouse/./..", nullptr},
                    PathCase{"/gui/bridgehouse/../../etc/passwd", nullptr},
                    PathCase{"/gui/bridgehouse/css/../../x", nullptr}, PathCase{"/etc/passwd", nullptr},
                    // One level down and up again names the directory itself.
                    PathCase{"/gui/bridgehouse/x/..", "/srv/webapps/bridgehouse/x/.."},
                    // The path is not percent-decoded: encoded dots are an ordinary name inside the root.
                    PathCase{"/gui/bridgehouse/%2e%2e/%2E%2E/etc/passwd",
                             "/srv/webapps/bridgehouse/%2e%2e/%2E%2E/etc/passwd"},
                    PathCase{"/gui/bridgehouse/...", "/srv/webapps/bridgehouse/..."}));

// Only exact lower-case extensions match, so "INDEX.HTML" and "photo.PNG" fall back to text/plain.
// So does an unknown last extension such as "gz" or "map". A name with no dot, like "html", is
// judged as a whole.
TEST(DetermineMIMETypeTest, ChoosesByTextAfterLastDotWithCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"..html", "text/html"},     {".html", "text/html"},       {"index.html", "text/html"},
        {"..css", "text/css"},       {"..js", "text/javascript"},  {"..jpg", "image/jpeg"},
        {"..jpeg", "image/jpeg"},    {"..png", "image/png"},       {"..gif", "image/gif"},
        {"..svg", "image/svg+xml"},  {"INDEX.HTML", "text/plain"}, {"archive.tar.gz", "text/plain"},
        {".", "text/plain"},         {"", "text/plain"},           {"html", "text/html"},
        {"photo.PNG", "text/plain"}, {"app.js.map", "text/plain"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(determineMIMEType(name), type) << name;
}

class ReadFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test programs that run at the same time out of each
        // other's directories.
        dir = fs::temp_directory_path() / ("web_read_file_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(ReadFileTest, ReadsWholeFileIncludingZeroBytes) {
    // The length 6 is needed because the literal holds a zero byte; the C-string constructor would
    // stop after "a".
    const std::string content("a\0b\r\n\xff", 6);
    // Binary mode writes "\r\n" and 0xff unchanged, so the bytes read back can be compared
    // exactly.
    std::ofstream(dir / "f.bin", std::ios::binary) << content;
    const auto bytes = readFile(dir / "f.bin");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
}

TEST_F(ReadFileTest, EmptyFileGivesEmptyVector) {
    std::ofstream(dir / "empty").close();
    EXPECT_TRUE(readFile(dir / "empty").empty());
}

TEST_F(ReadFileTest, MissingFileDirectoryAndFifoFailToOpen) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The directory exists, so it must be refused for its kind and not for being missing. Opening
    // a FIFO for reading can wait for a writer, so it must fail instead of blocking.
    for (const fs::path& path : {dir / "missing", dir, dir / "fifo"}) {
        try {
            readFile(path);
            FAIL() << path << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to open file.") << path;
        }
    }
}

} // namespace
