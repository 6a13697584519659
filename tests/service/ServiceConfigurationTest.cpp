// How the real service builds its configuration and log sinks: defaults, then config.json of the
// configuration folder, the -f files in order and the last -d text; a document that fails changes nothing;
// file sinks and the periodic flush.

#include "ServiceProcess.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace servicetest {
namespace {

// The service with both servers off: it starts, logs its configuration, and stops at once on SIGTERM.
struct Run {
    std::string output;
    rapidjson::Document merged;
    std::optional<int> status;
};

Run runService(ServiceProcess& service) {
    Run run;
    EXPECT_TRUE(service.start());
    EXPECT_TRUE(service.waitUntilRunning()) << service.output();
    EXPECT_TRUE(service.signal(SIGTERM));
    run.status = service.waitForExit();
    run.output = service.output();
    run.merged.Parse(mergedConfigurationText(run.output).c_str());
    EXPECT_TRUE(run.merged.IsObject()) << run.output;
    return run;
}

unsigned valueAt(const rapidjson::Document& document, const char* pointer) {
    const auto* value = rapidjson::Pointer(pointer).Get(document);
    return value != nullptr && value->IsUint() ? value->GetUint() : 0;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

const std::string kServersOff = R"("httpServer":{"enable":false},"httpsServer":{"enable":false})";

// Each document is merged over what the ones before it gave.
TEST(ServiceConfiguration, MergesConfigFileThenFilesThenData) {
    ScratchDirectory scratch;
    ServiceProcess service(scratch.path(), {"-f", (scratch.path() / "first.json").string(), "--config-file",
                                            (scratch.path() / "second.json").string(), "-d",
                                            R"({"logging":{"flushInterval":4000},)" + kServersOff + "}"});
    writeFile(service.configDirectory() / "config.json",
              R"({"pollingRates":{"corvantaDevicesState":11,"devices":11,"helixwork":11}})");
    writeFile(scratch.path() / "first.json", R"({"pollingRates":{"devices":22,"helixwork":22}})");
    writeFile(scratch.path() / "second.json",
              R"({"pollingRates":{"helixwork":33},"logging":{"flushInterval":33}})");

    const auto run = runService(service);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(valueAt(run.merged, "/pollingRates/corvantaDevicesState"), 11u);
    EXPECT_EQ(valueAt(run.merged, "/pollingRates/devices"), 22u);
    EXPECT_EQ(valueAt(run.merged, "/pollingRates/helixwork"), 33u);
    EXPECT_EQ(valueAt(run.merged, "/logging/flushInterval"), 4000u);
    EXPECT_EQ(valueAt(run.merged, "/httpsServer/port"), 9006u); // untouched default

    const auto configLine =
        run.output.find("Loading Configuration from " + service.configDirectory().string());
    const auto firstLine =
        run.output.find("Loading Configuration from " + (scratch.path() / "first.json").string());
    const auto secondLine =
        run.output.find("Loading Configuration from " + (scratch.path() / "second.json").string());
    const auto dataLine = run.output.find("Loading Configuration from command line: ");
    ASSERT_NE(configLine, std::string::npos) << run.output;
    EXPECT_LT(configLine, firstLine);
    EXPECT_LT(firstLine, secondLine);
    EXPECT_LT(secondLine, dataLine);
    EXPECT_NE(dataLine, std::string::npos);
    EXPECT_EQ(run.output.find("[error]"), std::string::npos) << run.output;
}

struct FailureCase {
    const char* name;
    const char* configJson; // nullptr: no config.json
    std::vector<std::string> data;
    std::string error;  // the error line expected
    unsigned devices;   // pollingRates.devices afterwards
    unsigned helixwork; // pollingRates.helixwork afterwards
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceFailingDocuments : public ::testing::TestWithParam<FailureCase> {};

// A document that does not parse, is no object or mismatches a type is logged and leaves the configuration
// as it was; the service starts with what the other documents gave.
TEST_P(ServiceFailingDocuments, AreLoggedAndChangeNothing) {
    const auto& c = GetParam();
    ScratchDirectory scratch;
    std::vector<std::string> args;
    for (const auto& d : c.data) {
        args.push_back("-d");
        args.push_back(d);
    }
    ServiceProcess service(scratch.path(), args);
    if (c.configJson != nullptr) writeFile(service.configDirectory() / "config.json", c.configJson);

    const auto run = runService(service);
    EXPECT_EQ(run.status, 0);
    if (!c.error.empty()) {
        EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
    } else {
        EXPECT_EQ(run.output.find("[error]"), std::string::npos) << run.output;
    }
    EXPECT_EQ(valueAt(run.merged, "/pollingRates/devices"), c.devices);
    EXPECT_EQ(valueAt(run.merged, "/pollingRates/helixwork"), c.helixwork);
}

const std::string kOff = "{" + kServersOff + "}";
const std::string kMergeFailed = "[error] [HelixdStartup";

INSTANTIATE_TEST_SUITE_P(
    Documents, ServiceFailingDocuments,
    ::testing::Values(
        FailureCase{"ConfigFileNotJson",
                    "{not json",
                    {R"({"pollingRates":{"helixwork":5},)" + kServersOff + "}"},
                    "Could not merge configuration into base config",
                    300,
                    5},
        FailureCase{"ConfigFileTypeMismatch",
                    R"({"pollingRates":{"devices":"fast","helixwork":7}})",
                    {kOff},
                    "Could not merge configuration into base config",
                    300,
                    1000},
        FailureCase{
            "ConfigFileEmpty", "", {kOff}, "Could not merge configuration into base config", 300, 1000},
        FailureCase{
            "DataNotAnObject",
            R"({"pollingRates":{"devices":8}, "httpServer":{"enable":false},"httpsServer":{"enable":false}})",
            {"[1,2]"},
            "Could not merge configuration into base config",
            8,
            1000},
        // Only the last -d text counts.
        FailureCase{
            "SecondDataReplacesFirst",
            nullptr,
            {R"({"pollingRates":{"devices":9}})", R"({"pollingRates":{"helixwork":10},)" + kServersOff + "}"},
            "",
            300,
            10},
        // No config.json is no error.
        FailureCase{"NoConfigFile", nullptr, {kOff}, "", 300, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// A config.json that is a folder or a pipe (whose read would block the start) is not read: logged, and
// the configuration stays.
TEST(ServiceConfiguration, ConfigFileThatIsNoRegularFileIsLogged) {
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "folder");
        ScratchDirectory scratch;
        ServiceProcess service(scratch.path(), {"-d", kOff});
        const auto file = service.configDirectory() / "config.json";
        std::filesystem::create_directories(pipe ? service.configDirectory() : file);
        if (pipe) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        }
        const auto run = runService(service);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.output.find("Could not open config file " + file.string() + " for reading."),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("Could not merge configuration into base config"), std::string::npos);
        EXPECT_EQ(valueAt(run.merged, "/pollingRates/devices"), 300u);
    }
}

// Merge failures are logged before the log files exist; once they do, each failed document is named there
// with the reasons logged for it, so the log file alone tells why a setting did not take.
TEST(ServiceConfiguration, DocumentsThatFailAreRepeatedInTheLogFile) {
    ScratchDirectory scratch;
    const auto mismatch = scratch.path() / "mismatch.json";
    const auto broken = scratch.path() / "broken.json";
    ServiceProcess service(scratch.path(), {"-f", mismatch.string(), "-f", broken.string(), "-d", "[1,2]"});
    writeFile(service.configDirectory() / "config.json", kOff);
    writeFile(mismatch, R"({"pollingRates":{"devices":"fast"}})");
    writeFile(broken, "{not json");
    const auto run = runService(service);
    EXPECT_EQ(run.status, 0);

    const auto log = readFile(service.logFile());
    struct Expected {
        std::string document;
        std::string reason;
    };
    for (const auto& c : {Expected{mismatch.string(), "Source field \"devices\" has type String"},
                          Expected{broken.string(), "Failed to parse source JSON: {not json"},
                          Expected{"the command line (-d)", "mergeObjects() called with a non-object value."}}) {
        const auto line = log.find("The configuration from " + c.document + " was not used: ");
        ASSERT_NE(line, std::string::npos) << c.document << "\n" << log;
        const auto end = log.find('\n', line);
        EXPECT_NE(log.substr(line, end - line).find(c.reason), std::string::npos) << log.substr(line, end - line);
        EXPECT_EQ(count(log, "The configuration from " + c.document + " was not used"), 1u);
    }
    // The documents that merged are not named.
    EXPECT_EQ(log.find("The configuration from " + (service.configDirectory() / "config.json").string()),
              std::string::npos);
}

// Added file sinks: one plain file (maxFiles 1), one disabled, one without a Linux folder, and one whose
// sizes the logging library refuses; the service runs with the sinks it could make.
TEST(ServiceConfiguration, BuildsFileSinksFromTheConfiguration) {
    ScratchDirectory scratch;
    auto sink = [](const std::string& enable, const std::string& lin, const std::string& name,
                   unsigned maxFiles, unsigned maxFileSize) {
        return R"({"enable":)" + enable +
               R"(,"level":"debug","pattern":"%l %v","path":{"win":"","mac":"","lin":")" + lin +
               R"("},"baseFileName":")" + name + R"(","maxFiles":)" + std::to_string(maxFiles) +
               R"(,"maxFileSize":)" + std::to_string(maxFileSize) + "}";
    };
    const std::string sinks = sink("true", "~/plain", "plain.log", 1, 100) + "," +
                              sink("false", "~/disabled", "disabled.log", 1, 100) + "," +
                              sink("true", "", "nowhere.log", 1, 100) + "," +
                              sink("true", "~/refused", "refused.log", 3, 0);
    ServiceProcess service(
        scratch.path(), {"-d", R"({"logging":{"sinks":{"fileSinks":[)" + sinks + "]}}," + kServersOff + "}"});
    const auto run = runService(service);
    EXPECT_EQ(run.status, 0);

    const auto plain = readFile(scratch.path() / "plain" / "plain.log");
    EXPECT_NE(plain.find("debug Creating HelixManager Instance"), std::string::npos) << plain;
    EXPECT_NE(plain.find("info Shutdown completed, exiting."), std::string::npos) << plain;
    // The built-in rotating sink still writes, from info on.
    EXPECT_NE(readFile(service.logFile()).find("Starting Helixd Service"), std::string::npos);

    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "disabled"));
    EXPECT_NE(run.output.find("Normalized output log directory: " + (scratch.path() / "disabled").string()),
              std::string::npos);
    EXPECT_EQ(count(run.output, "File logger is missing log directory for current operating system. Skipping "
                                "this logger."),
              1u);
    EXPECT_NE(run.output.find("Could not create the log file refused.log"), std::string::npos) << run.output;
}

// A flush interval below one second still flushes every second: the log file shows the start while the
// service runs, long before its buffer would fill.
TEST(ServiceConfiguration, SubSecondFlushIntervalStillFlushes) {
    ScratchDirectory scratch;
    ServiceProcess service(scratch.path(),
                           {"-d", R"({"logging":{"flushInterval":200},)" + kServersOff + "}"});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();
    EXPECT_TRUE(helix::testwait::eventually(
        [&] { return readFile(service.logFile()).find("waiting for interrupt") != std::string::npos; }));
    EXPECT_TRUE(service.signal(SIGTERM)) << "the service ended by itself";
    EXPECT_EQ(service.waitForExit(), 0);
}

} // namespace
} // namespace servicetest
