// The binders that need no device, over HTTP on loopback: the version record, the CORS pre-flight, static
// web applications from a temporary resources directory, and redirects.

#include "BinderTestSupport.h"
#include "EndpointBinders/CorsPermissionsBinder.h"
#include "EndpointBinders/RedirectBinder.h"
#include "EndpointBinders/ServeFileBinder.h"
#include "EndpointBinders/VersionBinder.h"
#include "VersionProvider/VersionProvider.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "text_match/TextMatch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using bindertest::hasCorsHeaders;
using bindertest::LoopbackServer;

// ---- version ----

TEST(VersionRecord, AsctimeFormOfCompilerDates) {
    // Compiler-style date and time, and the asctime text expected from them. A single-digit day
    // keeps its padding space ("Dec  4" gives "Fri Dec  4"). February 29 of 2024 and March 1 of
    // 2100 test leap years, since 2100 is a century year without one. An unknown month or an empty
    // date gives "".
    const struct {
        const char* date;
        const char* time;
        const char* text;
    } cases[] = {
        {"Dec 14 2026", "10:55:06", "Mon Dec 14 10:55:06 2026"},
        {"Dec  4 2026", "00:00:00", "Fri Dec  4 00:00:00 2026"},
        {"Jan  1 2000", "23:59:59", "Sat Jan  1 23:59:59 2000"},
        {"Feb 29 2024", "12:00:00", "Thu Feb 29 12:00:00 2024"},
        {"Mar  1 2100", "12:00:00", "Mon Mar  1 12:00:00 2100"},
        {"Foo  1 2100", "12:00:00", ""},
        {"", "12:00:00", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helixd::Version::asctimeText(c.date, c.time), c.text) << c.date;
}

TEST(VersionRecord, FixedFieldsAndForms) {
    // The record is built with a "bridgehouse" entry of version 1.2.3, yet its bridgehouse field
    // stays empty.
    const auto record = VersionProvider({{"bridgehouse", {1, 2, 3}}}).getVersion();
    EXPECT_EQ(record.helixd.version, HelixworkSupplementary::Version(1, 0, 1));
    EXPECT_EQ(record.helixwork.version, HelixworkSupplementary::Version(2, 10, 1));
    EXPECT_FALSE(record.bridgehouse) << "the web applications do not change the record";
    // These are asserted before the optionals below are dereferenced.
    ASSERT_TRUE(record.helixd.buildDate && record.helixd.buildHash);
    ASSERT_TRUE(record.helixwork.buildDate && record.helixwork.buildHash);
    // The two build dates have different forms: helixd's is asctime text, helixwork's is UTC ISO
    // 8601 without fractions. Both hashes are 40 lowercase hex digits.
    EXPECT_TRUE(helix::textmatch::matches(
        *record.helixd.buildDate, R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4})"))
        << *record.helixd.buildDate;
    EXPECT_TRUE(helix::textmatch::matches(*record.helixwork.buildDate, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))
        << *record.helixwork.buildDate;
    EXPECT_TRUE(helix::textmatch::matches(*record.helixd.buildHash, "[0-9a-f]{40}"));
    EXPECT_TRUE(helix::textmatch::matches(*record.helixwork.buildHash, "[0-9a-f]{40}"));
    // The service's source revision is the same text as helixd's build hash.
    EXPECT_EQ(Helixd::Version::serviceSourceRevision(), *record.helixd.buildHash);
}

class VersionAndCors : public ::testing::Test {
protected:
    // Both binders are registered on the one server before start().
    void SetUp() override {
        version = std::make_unique<EndpointBinder::VersionBinder>(http.server());
        cors = std::make_unique<EndpointBinder::CorsPermissionsBinder>(http.server());
        ASSERT_TRUE(http.start());
    }
    // Routes change only while the server is stopped.
    void TearDown() override { http.stop(); }
    LoopbackServer http;
    std::unique_ptr<EndpointBinder::VersionBinder> version;
    std::unique_ptr<EndpointBinder::CorsPermissionsBinder> cors;
};

TEST_F(VersionAndCors, VersionAnswersTheRecordWithoutEnvelope) {
    // The record is made with no applications. Its build dates and hashes vary by build, so they
    // are spliced into the expected text.
    const auto record = VersionProvider({}).getVersion();
    // The reply is the bare record, with no transaction envelope, a four-space indent and the
    // fields in this order.
    const std::string expected = "{\n"
                                 "    \"helixd\": {\n"
                                 "        \"version\": {\n"
                                 "            \"major\": 1,\n"
                                 "            \"minor\": 0,\n"
                                 "            \"patch\": 1\n"
                                 "        },\n"
                                 "        \"buildDate\": \"" +
                                 *record.helixd.buildDate +
                                 "\",\n"
                                 "        \"buildHash\": \"" +
                                 *record.helixd.buildHash +
                                 "\"\n"
                                 "    },\n"
                                 "    \"helixwork\": {\n"
                                 "        \"version\": {\n"
                                 "            \"major\": 2,\n"
                                 "            \"minor\": 10,\n"
                                 "            \"patch\": 1\n"
                                 "        },\n"
                                 "        \"buildDate\": \"" +
                                 *record.helixwork.buildDate +
                                 "\",\n"
                                 "        \"buildHash\": \"" +
                                 *record.helixwork.buildHash +
                                 "\"\n"
                                 "    }\n"
                                 "}";
    // A trailing "/" and any query reach the same handler, even a lone "?" or a parameter without
    // a value.
    for (const char* target :
         {"/api/v1/version", "/api/v1/version/", "/api/v1/version?x=1&y", "/api/v1/version/?"}) {
        auto reply = http.get(target);
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 200) << target;
        EXPECT_EQ(reply->body, expected) << target;
        EXPECT_TRUE(hasCorsHeaders(*reply)) << target;
        // No Content-Type header is sent even though the body is JSON.
        EXPECT_EQ(reply->count("Content-Type"), 0u) << target;
    }
    // A second trailing "/" matches no route: no reply.
    auto connection = WebServerTest::TestConnection::open(http.port(), false);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send("GET /api/v1/version// HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(connection->closesWithoutReply());
}

TEST_F(VersionAndCors, OptionsOnAnyPathAnswersThePreflight) {
    // OPTIONS is answered for any path, including ones with no GET route, with 200, an empty body
    // and "Content-Length: 0".
    for (const char* target : {"/api/v1/version", "/nothing/serves/this", "/", "/gui/x/?q=1"}) {
        auto reply = http.request("OPTIONS", target);
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 200) << target;
        EXPECT_TRUE(reply->body.empty()) << target;
        EXPECT_EQ(reply->header("Content-Length"), "0") << target;
        EXPECT_TRUE(hasCorsHeaders(*reply)) << reply->raw;
    }
}

// ---- static web applications ----

class WebApps : public ::testing::Test {
protected:
    // The directory name carries the process id and test name, so concurrent runs and tests never
    // share it. remove_all clears whatever an earlier run left.
    void SetUp() override {
        root = fs::temp_directory_path() / ("binders-webapps-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        app = root / "webapps" / "console";
        fs::create_directories(app / "sub" / "dir");
        write(app / "index.html", "<html>console</html>");
        write(app / "style.css", "body{}");
        write(app / "app.js", "run();");
        write(app / "LICENSE", "free");
        write(app / "sub" / "dir" / "page.html", "<p>deep</p>");
        // secret.txt sits beside the application folder, outside what the binder serves; the 403
        // cases try to reach it.
        write(root / "webapps" / "secret.txt", "not for you");
    }
    void TearDown() override {
        // The server is stopped before the binders are cleared, and the directory is removed last.
        http.stop();
        binders.clear();
        fs::remove_all(root);
    }
    // Overwrites the file. The temporary stream closes at the end of the statement, so the text is
    // on disk before the next request.
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    LoopbackServer http;
    fs::path root, app;
    std::vector<std::unique_ptr<Corvanta::WebServer::AbstractBinder>> binders;
};

TEST_F(WebApps, ServesFilesRedirectsAndRefuses) {
    // ServeFileBinder maps the "/gui/console" prefix onto the application folder.
    binders.push_back(std::make_unique<EndpointBinder::ServeFileBinder>(http.server(), "/gui/console", app));
    ASSERT_TRUE(http.start());

    // location defaults to "" because header() gives "" for an absent header; Content-Type is
    // compared the same way after its count is checked.
    const struct {
        std::string target;
        int status;
        std::string body;
        std::string contentType; // "" for none
        std::string location = "";
    } cases[] = {
        {"/gui/console", 301, "", "", "/gui/console/"},
        {"/gui/console/", 200, "<html>console</html>", "text/html"},
        {"/gui/console/?v=2", 200, "<html>console</html>", "text/html"},
        {"/gui/console/index.html", 200, "<html>console</html>", "text/html"},
        {"/gui/console/style.css", 200, "body{}", "text/css"},
        {"/gui/console/LICENSE", 200, "free", "text/plain"},
        {"/gui/console/sub/dir/page.html", 200, "<p>deep</p>", "text/html"},
        {"/gui/console/missing.js", 404, "", ""},
        {"/gui/console/sub/", 404, "", ""}, // no index.html there
        {"/gui/console/sub", 404, "", ""},  // a directory is not a file
        {"/gui/console/../secret.txt", 403, "", ""},
        {"/gui/console/sub/../../secret.txt", 403, "", ""},
        {"/gui/console/..", 403, "", ""},
    };
    // The bare prefix is redirected with 301 to the prefix plus "/". A "/"-ended path serves
    // index.html, and the query is ignored. The type follows the extension, and a file without one
    // is text/plain. Missing files and directories give 404, and any ".." segment gives 403. Every
    // reply, errors and redirects included, carries the CORS headers.
    for (const auto& c : cases) {
        auto reply = http.get(c.target);
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, c.status) << c.target;
        EXPECT_EQ(reply->body, c.body) << c.target;
        EXPECT_EQ(reply->count("Content-Type"), c.contentType.empty() ? 0u : 1u) << c.target;
        EXPECT_EQ(reply->header("Content-Type"), c.contentType) << c.target;
        EXPECT_EQ(reply->header("Location"), c.location) << c.target;
        EXPECT_TRUE(hasCorsHeaders(*reply)) << c.target;
    }

    // Files are read again for every request.
    write(app / "style.css", "body{color:red}");
    // Checks that the new contents of the file are served, not the old.
    auto changed = http.get("/gui/console/style.css");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->body, "body{color:red}");
}

TEST_F(WebApps, SingleApplicationRedirectsAndRoutesGoWithTheirBinders) {
    binders.push_back(std::make_unique<EndpointBinder::ServeFileBinder>(http.server(), "/gui/console", app));
    // "/" leads to "/gui/console", which ServeFileBinder would redirect again to "/gui/console/".
    // Only the first hop is checked here.
    binders.push_back(std::make_unique<EndpointBinder::RedirectBinder>(http.server(), "/", "/gui/console"));
    binders.push_back(std::make_unique<EndpointBinder::RedirectBinder>(http.server(), "/index.html",
                                                                       "/gui/console/index.html"));
    ASSERT_TRUE(http.start());
    for (const auto& [target, location] :
         {std::pair{"/", "/gui/console"}, std::pair{"/index.html", "/gui/console/index.html"},
          std::pair{"/?a=b", "/gui/console"}}) {
        auto reply = http.get(target);
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 301) << target;
        EXPECT_EQ(reply->header("Location"), location) << target;
        EXPECT_TRUE(reply->body.empty()) << target;
        EXPECT_TRUE(hasCorsHeaders(*reply)) << target;
    }

    // The server is stopped before binders go; once they are gone nothing answers those paths.
    http.stop();
    binders.clear();
    // The same server starts again after stop(). With every binder gone, no path has a route, so
    // no request gets a reply.
    ASSERT_TRUE(http.start());
    for (const char* target : {"/", "/gui/console", "/gui/console/index.html"}) {
        auto connection = WebServerTest::TestConnection::open(http.port(), false);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_TRUE(connection->closesWithoutReply()) << target;
    }
}

// A folder's name is matched as the text it is: "." and "(" keep no meaning of their own in its routes.
TEST_F(WebApps, DirectoryNamesAreMatchedAsTheyAre) {
    // "." must match only a dot, not any character.
    binders.push_back(std::make_unique<EndpointBinder::ServeFileBinder>(http.server(), "/gui/con.sole", app));
    // "+", "(" and ")" must likewise match only themselves.
    binders.push_back(std::make_unique<EndpointBinder::ServeFileBinder>(http.server(), "/gui/c++(1)", app));
    ASSERT_TRUE(http.start());
    for (const char* inside : {"/gui/con.sole/app.js", "/gui/c++(1)/app.js"}) {
        auto reply = http.get(inside);
        ASSERT_TRUE(reply) << inside;
        EXPECT_EQ(reply->status, 200) << inside;
        EXPECT_EQ(reply->header("Content-Type"), "text/javascript") << inside;
        EXPECT_EQ(reply->body, "run();") << inside;
    }
    // Paths that the names would match as patterns have no route at all.
    for (const char* target : {"/gui/conXsole/index.html", "/gui/cc(1)/app.js", "/gui/c++1/app.js"}) {
        // Each target is one the names would match if their characters were read as a pattern;
        // none of them gets a reply.
        auto connection = WebServerTest::TestConnection::open(http.port(), false);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_TRUE(connection->closesWithoutReply()) << target;
    }
}

// A redirect's pattern is the caller's own regular expression: one that does not compile is refused before
// anything is registered.
TEST_F(WebApps, RedirectPatternThatIsNoRegularExpressionIsRefusedWithoutARoute) {
    // The redirect pattern is compiled as a std::regex, so "/[" throws from the constructor. The
    // empty list from getEndpoints("") shows that nothing was registered.
    EXPECT_THROW(EndpointBinder::RedirectBinder(http.server(), "/[", "/x"), std::regex_error);
    EXPECT_EQ(http.server()->getEndpoints(""),
              "{\n    \"message\": \"The endpoint you are looking for does not exist.\",\n"
              "    \"registered_endpoints\": []\n}");
    // A folder name with an unbalanced "(" is accepted and serves its index, because folder names
    // are matched as plain text.
    binders.push_back(std::make_unique<EndpointBinder::ServeFileBinder>(http.server(), "/gui/con(sole", app));
    ASSERT_TRUE(http.start());
    auto reply = http.get("/gui/con(sole/");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

} // namespace
