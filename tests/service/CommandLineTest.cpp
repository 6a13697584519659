// The service's command line, run as the real program: help, version and every error print their exact
// texts to standard output and end the process with their status before any configuration is read.

#include "ServiceProcess.h"
#include "text_match/TextMatch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace servicetest {
namespace {

const std::string kUsage = "Application Usage:\n"
                           "  helixd_service [-f <filename>]... [-d <json object>]\n"
                           "\n"
                           "Parameters:\n"
                           "  -h, --help                 - Show full help message\n"
                           "  -v, --version              - Show version information\n"
                           "  -f, --config-file <file>   - Specifies any additional configuration files\n"
                           "                               that override the default setting. May be\n"
                           "                               specified multiple times for multiple files.\n"
                           "  -d, --config-data <json>   - JSON Object containing configuration to \n"
                           "                               override the default settings\n"
                           "\n";

const std::string kHelp =
    "Helixd Version 1.0.1\nService providing a REST interface to Corvanta Helixwork devices\n\n" + kUsage;

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected; // the whole of standard output
    int status;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ServiceCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(ServiceCommandLine, PrintsItsTextAndExitsWithItsStatus) {
    ScratchDirectory scratch;
    const auto& c = GetParam();
    ServiceProcess service(scratch.path(), c.args);
    const auto status = service.run();
    ASSERT_TRUE(status.has_value()) << "the process did not end";
    EXPECT_EQ(*status, c.status);
    const auto output = service.output();
    // The text alone: the process ended before it logged, read any configuration or made anything.
    EXPECT_EQ(output, c.expected);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / ".corvanta"));
}

INSTANTIATE_TEST_SUITE_P(
    Options, ServiceCommandLine,
    ::testing::Values(
        Case{"Help", {"-h"}, kHelp, 0}, Case{"LongHelp", {"--help"}, kHelp, 0},
        // Help stops the parsing: the unknown option after it is never looked at.
        Case{"HelpBeforeUnknownOption", {"-h", "--bogus"}, kHelp, 0},
        Case{"HelpAfterData", {"-d", "{}", "--help"}, kHelp, 0},
        Case{"UnknownOption", {"--bogus"}, "Error: Unrecognized parameter \"--bogus\"\n\n" + kUsage, 1},
        // No abbreviations and no joined values.
        Case{"Abbreviation", {"--vers"}, "Error: Unrecognized parameter \"--vers\"\n\n" + kUsage, 1},
        Case{"JoinedValue",
             {"--config-data={}"},
             "Error: Unrecognized parameter \"--config-data={}\"\n\n" + kUsage,
             1},
        Case{"UnknownBeforeHelp", {"-x", "-h"}, "Error: Unrecognized parameter \"-x\"\n\n" + kUsage, 1},
        // The first argument that ends the process wins: the version is never printed.
        Case{"MissingFileBeforeVersion",
             {"-f", "no-such-file.json", "-v"},
             "Error: Config File \"no-such-file.json\" does not exist\n\n" + kUsage,
             1},
        Case{"FileWithoutName", {"-f"}, kUsage, 1}, Case{"LongFileWithoutName", {"--config-file"}, kUsage, 1},
        Case{"DataWithoutText", {"-d"}, kUsage, 1},
        Case{"LongDataWithoutText", {"--config-data"}, kUsage, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// "Built at" is asctime's text of the build time: weekday, month, day padded with a blank, time, year.
TEST(ServiceVersion, PrintsVersionRevisionAndBuildTime) {
    for (const char* option : {"-v", "--version"}) {
        ScratchDirectory scratch;
        ServiceProcess service(scratch.path(), {option});
        ASSERT_EQ(service.run(), 0);
        const auto output = service.output();
        const auto match = helix::textmatch::search(
            output,
            "Helixd Version 1\\.0\\.1\nBuild ID [0-9a-f]{40}\nBuilt at "
            "((Sun|Mon|Tue|Wed|Thu|Fri|Sat) ((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
            "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}))\n$");
        ASSERT_TRUE(match) << output;

        // The weekday belongs to the date.
        std::tm parsed{};
        ASSERT_NE(strptime(match->groups[3].c_str(), "%b %d %H:%M:%S %Y", &parsed), nullptr);
        parsed.tm_isdst = -1;
        ASSERT_NE(std::mktime(&parsed), -1);
        char weekday[4]{};
        std::strftime(weekday, sizeof weekday, "%a", &parsed);
        EXPECT_EQ(match->groups[2], weekday) << match->groups[1];
    }
}

} // namespace
} // namespace servicetest
