// The hub reader against an emulated hub of each supported model over a direct loopback link: every
// value as the hub holds it, what the firmware version decides, values the hub does not implement,
// errors and timeouts, and the port count.

#include "CorvDevicesProvider/CorvDevicesStateWork.h"
#include "ExpectedHubState.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"
#include "log_capture/LogCapture.h"
#include "module/Module.h"
#include "software-common/DataAdapters/EncodeAdapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Corvanta::Helixwork;
using namespace corvstate_test;
using helix::logcapture::LogCapture;

// Gives the oErr a read ended with, or oErrNone when the variant holds a value, so a successful
// read and a failed one can be compared with one EXPECT_EQ.
template <class T> oErr codeOf(const boost::variant<oErr, T>& result) {
    const oErr* code = boost::get<oErr>(&result);
    return code ? *code : oErrNone;
}

// Each test owns one emulated hub, a TCP server that serves it and a Module linked to that server;
// connect must run before read, readState or any helper that looks at the emulator. The log
// capture is installed per test, so the line helpers see only this test's lines unless a test
// calls take().
class HubReader : public ::testing::Test {
protected:
    void SetUp() override { capture = LogCapture::install(); }
    // Torn down in the reverse of connect's order: the module's link closes before the server
    // stops, and the server, built on a reference to the emulator, goes before the emulator.
    void TearDown() override {
        module.reset();
        server.reset();
        emu.reset();
    }

    void connect(hubemu::HubProfile profile) {
        emu = std::make_unique<hubemu::HubEmulator>(std::move(profile));
        server = std::make_unique<hubemu::TcpHubServer>(*emu);
        ASSERT_TRUE(server->start());
        module = std::make_unique<Module>(0, true, emu->profile().model);
        linkSpec spec{};
        spec.type = linkTypeTCPIP;
        // The address is put in network byte order with htonl; the port is read only after start()
        // succeeded.
        spec.ipAddress = htonl(INADDR_LOOPBACK);
        spec.port = server->port();
        ASSERT_EQ(module->connectFromSpec(spec), oErrNone);
    }

    // The one-argument call passes no stop flag, so the read is never cancelled.
    boost::variant<oErr, CorvantaDeviceState> read() { return getCorvantaDeviceState(*module); }

    // A failed read records a failure naming its code and hands back a default state, so the
    // comparison that follows fails too instead of touching an empty variant.
    CorvantaDeviceState readState() {
        auto result = read();
        const auto* state = boost::get<CorvantaDeviceState>(&result);
        EXPECT_NE(state, nullptr) << "the read failed with " << boost::get<oErr>(result);
        return state ? *state : CorvantaDeviceState{};
    }

    // Replaces the emulator's single entityError, so only the latest failed entity answers with an
    // error; the case loops rely on this to test one entity at a time.
    void failEntity(uint8_t cls, uint8_t index, uint8_t option, uint8_t code) {
        emu->changeFaults([&](hubemu::Faults& f) {
            f.entityError = hubemu::EntityError{cls, index, option, code};
        });
    }

    // The reader's own lines (not the link library's or the emulator's).
    std::vector<helix::logcapture::LogLine> readerLines() {
        std::vector<helix::logcapture::LogLine> lines;
        for (auto& line : capture->lines())
            if (line.logger == "CorvDevicesStateWork") lines.push_back(line);
        return lines;
    }
    // rfind(start, 0) only looks at position 0, so this counts lines of the given level whose
    // message begins with start.
    size_t readerLinesStartingWith(spdlog::level::level_enum level, const std::string& start) {
        const auto lines = readerLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.level == level && line.message.rfind(start, 0) == 0;
        }));
    }

    // Counts every port-class request the emulator has received since connect, skipping empty
    // packets; the total only grows, so callers compare a before and an after value.
    std::size_t portRequests() {
        const auto packets = emu->received();
        return static_cast<size_t>(std::count_if(packets.begin(), packets.end(), [](const hubemu::Packet& p) {
            return !p.data.empty() && p.data[0] == hubemu::kClassPort;
        }));
    }

    std::shared_ptr<LogCapture> capture;
    std::unique_ptr<hubemu::HubEmulator> emu;
    std::unique_ptr<hubemu::TcpHubServer> server;
    std::unique_ptr<Module> module;
};

// Runs each test once per model byte; forModel gives that model's default profile, which is
// connected before the test body starts.
class HubReaderOnEachModel : public HubReader, public ::testing::WithParamInterface<uint8_t> {
protected:
    void SetUp() override {
        HubReader::SetUp();
        connect(*hubemu::HubProfile::forModel(GetParam()));
    }
};

INSTANTIATE_TEST_SUITE_P(Models, HubReaderOnEachModel,
                         ::testing::Values(hubemu::kModelGoldfinch, hubemu::kModelStarling,
                                           hubemu::kModelNuthatch));

// Beyond the whole-state comparison, checks the port count against the emulator's port class, the
// serial text as 0x and eight upper-case hex digits (0x0A170001 gives "0x0A170001") and that each
// port's index equals its position. The streamed message is built only on failure, when there is a
// line to show.
TEST_P(HubReaderOnEachModel, EveryValueAsTheHubHoldsIt) {
    const CorvantaDeviceState state = readState();
    const CorvantaDeviceState expected = expectedState(*emu);
    EXPECT_EQ(state, expected);
    EXPECT_EQ(state.ports.size(), emu->profile().classQuantity(hubemu::kClassPort));
    EXPECT_FALSE(state.ports.empty());
    EXPECT_EQ(static_cast<const std::string&>(state.serialNumber),
              fmt::format("0x{:08X}", emu->profile().serialNumber));
    EXPECT_EQ(state.model, static_cast<ModuleType>(GetParam()));
    for (size_t i = 0; i < state.ports.size(); ++i)
        EXPECT_EQ(state.ports[i].index, i);
    EXPECT_TRUE(readerLines().empty()) << readerLines().front().message;
}

// Details are read only for 2.x with minor 10 or more: 2.9.7 gets the basic fields and 2.10.0 the
// full state, so the minor is compared as a number, while 1.12.3 and 3.x get the basic fields
// only. The same emulator serves every case, each overwriting the firmware value before its read.
TEST_P(HubReaderOnEachModel, FirmwareVersionDecidesWhatIsRead) {
    struct Case {
        uint8_t major, minor;
        uint32_t patch;
        bool details;
    };
    const Case cases[] = {
        {1, 12, 3, false}, {2, 0, 0, false}, {2, 9, 7, false}, {2, 10, 0, true},
        {2, 14, 2, true},  {2, 16, 1, true}, {3, 0, 0, false}, {3, 12, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("firmware {}.{}.{}", c.major, c.minor, c.patch));
        emu->setValue({hubemu::kClassSystem, 7, 0},
                      hubemu::Value::u32(hubemu::packFirmwareVersion(c.major, c.minor, c.patch)));
        const size_t portRequestsBefore = portRequests();
        const CorvantaDeviceState state = readState();
        EXPECT_EQ(state.firmwareVersion, HelixworkSupplementary::Version(c.major, c.minor, c.patch));
        EXPECT_EQ(state, expectedState(*emu));
        if (c.details) {
            EXPECT_FALSE(state.ports.empty());
        } else {
            EXPECT_FALSE(state.customName);
            EXPECT_EQ(state.upstreamPort, 0);
            EXPECT_FALSE(state.upstreamPortSelectionIsAutomatic);
            EXPECT_TRUE(state.ports.empty());
            // An unchanged port-request count shows the reader skips port exchanges entirely, not
            // only their results.
            EXPECT_EQ(portRequests(), portRequestsBefore) << "no port is read";
        }
    }
}

// At 2.9.5 the unread members keep their defaults: the absent customName is left out of the JSON,
// while upstreamPort, the automatic flag and the empty port list are still printed.
TEST_F(HubReader, ShortStateJsonHasSerialFirmwareAndModelOnly) {
    connect(hubemu::HubProfile::goldfinch(0x0A170001, hubemu::packFirmwareVersion(2, 9, 5)));
    EXPECT_EQ(Corvanta::DataAdapters::AsJsonifiedString(readState()), R"({
    "serialNumber": "0x0A170001",
    "firmwareVersion": {
        "major": 2,
        "minor": 9,
        "patch": 5
    },
    "model": "Goldfinch",
    "upstreamPort": 0,
    "upstreamPortSelectionIsAutomatic": false,
    "ports": []
})");
}

// Each case makes one entity answer oErrUnimplemented and expects a successful read with just that
// member at its default, computed freshly from the emulator; the cases index ports up to 11, so
// this profile has at least twelve. No case may log a reader line.
TEST_F(HubReader, ValuesTheHubDoesNotImplementStayAtTheirDefaults) {
    connect(hubemu::HubProfile::starling());
    struct Case {
        const char* what;
        uint8_t cls, index, option;
        void (*clear)(CorvantaDeviceState&);
    };
    const Case cases[] = {
        {"hub name", hubemu::kClassSystem, 0, 32, [](CorvantaDeviceState& s) { s.customName.reset(); }},
        {"upstream port", hubemu::kClassUSBSystem, 0, 2, [](CorvantaDeviceState& s) { s.upstreamPort = 0; }},
        {"automatic upstream", hubemu::kClassUSBSystem, 0, 10,
         [](CorvantaDeviceState& s) { s.upstreamPortSelectionIsAutomatic = false; }},
        {"port name", hubemu::kClassPort, 2, 27,
         [](CorvantaDeviceState& s) { s.ports[2].customName.reset(); }},
        {"port speed", hubemu::kClassPort, 0, 32, [](CorvantaDeviceState& s) { s.ports[0].speed.reset(); }},
        {"data role", hubemu::kClassPort, 9, 31,
         [](CorvantaDeviceState& s) { s.ports[9].currentDataRole = PortDataRole::Disabled; }},
        {"enabled", hubemu::kClassPort, 3, 5, [](CorvantaDeviceState& s) { s.ports[3].enabled.reset(); }},
        {"voltage", hubemu::kClassPort, 1, 1, [](CorvantaDeviceState& s) { s.ports[1].voltage.reset(); }},
        {"current", hubemu::kClassPort, 11, 2, [](CorvantaDeviceState& s) { s.ports[11].current.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        failEntity(c.cls, c.index, c.option, static_cast<uint8_t>(oErrUnimplemented));
        CorvantaDeviceState expected = expectedState(*emu);
        c.clear(expected);
        EXPECT_EQ(readState(), expected);
    }
    EXPECT_TRUE(readerLines().empty());

    // An absent optional member is left out of the JSON.
    failEntity(hubemu::kClassPort, 1, 1, static_cast<uint8_t>(oErrUnimplemented));
    const std::string port = Corvanta::DataAdapters::AsJsonifiedString(readState().ports.at(1));
    EXPECT_EQ(port.find("\"voltage\""), std::string::npos) << port;
    EXPECT_NE(port.find("\"current\""), std::string::npos) << port;
}

// Each case fails one entity with a code other than unimplemented and expects the read to end with
// the matching oErr and exactly one error line. SN() is empty only when the serial number itself
// fails, so it is read before the firmware; port failures name the port index, and port 5 is this
// profile's last.
TEST_F(HubReader, AnyOtherErrorEndsTheReadWithItsCode) {
    connect(hubemu::HubProfile::goldfinch(0x0A170001));
    struct Case {
        const char* what;
        uint8_t cls, index, option, code;
        oErr expected;
        std::string log;
    };
    const Case cases[] = {
        {"serial number", hubemu::kClassSystem, 0, 9, hubemu::kCodeRange, oErrRange,
         "Trying to generate basic state for SN() failed with oErr(oErrRange)"},
        {"firmware", hubemu::kClassSystem, 0, 7, hubemu::kCodeRange, oErrRange,
         "Trying to generate basic state for SN(0x0A170001) failed with oErr(oErrRange)"},
        {"automatic upstream", hubemu::kClassUSBSystem, 0, 10, hubemu::kCodeInvalidOption, oErrInvalidOption,
         "Trying to generate basic state for SN(0x0A170001) failed with oErr(oErrInvalidOption)"},
        {"enabled of port 2", hubemu::kClassPort, 2, 5, hubemu::kCodePermission, oErrPermission,
         "Trying to generate port(2) state for SN(0x0A170001) failed with oErr(oErrPermission)"},
        {"current of the last port", hubemu::kClassPort, 5, 2, hubemu::kCodeRange, oErrRange,
         "Trying to generate port(5) state for SN(0x0A170001) failed with oErr(oErrRange)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops earlier cases' lines so each case counts only its own.
        capture->take();
        failEntity(c.cls, c.index, c.option, c.code);
        EXPECT_EQ(codeOf(read()), c.expected);
        const auto lines = readerLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_EQ(lines[0].message, c.log);
    }
}

// Copies every port-class entry of index 0 from a default Goldfinch table to index 6, giving the
// emulated hub a port 6; the read must fail as a whole with oErrParam and log port(6).
TEST_F(HubReader, MorePortsThanTheModelsTableFailTheHub) {
    hubemu::HubProfile profile = hubemu::HubProfile::goldfinch(0x0A170001);
    for (const auto& [key, entry] : hubemu::HubProfile::goldfinch().table)
        if (key.cls == hubemu::kClassPort && key.index == 0) profile.table[{key.cls, key.option, 6}] = entry;
    connect(profile);
    EXPECT_EQ(codeOf(read()), oErrParam);
    EXPECT_EQ(readerLinesStartingWith(
                  spdlog::level::err,
                  "Trying to generate port(6) state for SN(0x0A170001) failed with oErr(oErrParam)"),
              1u);
}

// Every request of command 0x49 gets an error reply carrying kCodeParam; the read still succeeds
// with every other field and an empty port list, and logs nothing.
TEST_F(HubReader, PortCountThatCannotBeReadGivesAHubWithoutPorts) {
    connect(hubemu::HubProfile::nuthatch());
    emu->setCommandHandler(0x49, [](hubemu::HubProfile& profile, const hubemu::Packet&) {
        return std::vector<hubemu::Packet>{
            hubemu::Packet(profile.moduleAddress, {0x49, 0x84, hubemu::kCodeParam})};
    });
    CorvantaDeviceState expected = expectedState(*emu);
    expected.ports.clear();
    EXPECT_EQ(readState(), expected);
    EXPECT_TRUE(readerLines().empty()) << "a failing port count is not logged";
}

// Only the next reply is late by 1.5 s, enough to draw one warning; the retried exchange then
// gives the full state, and the warning is the only reader line.
TEST_F(HubReader, OneTimeoutIsRetried) {
    connect(hubemu::HubProfile::goldfinch());
    emu->changeFaults([](hubemu::Faults& f) { f.lateNextReply = std::chrono::milliseconds(1500); });
    EXPECT_EQ(readState(), expectedState(*emu));
    EXPECT_EQ(readerLinesStartingWith(spdlog::level::warn, "First timeout strike @ "), 1u);
    EXPECT_EQ(readerLines().size(), 1u);
}

// A hub that never answers: the first exchange times out twice, giving a warning, an error ending
// in " ms!!" and the read's own error line. The serial number has not been read yet, so SN() is
// empty.
TEST_F(HubReader, TwoTimeoutsDropTheHubWithTheTimeoutCode) {
    connect(hubemu::HubProfile::goldfinch());
    emu->changeFaults([](hubemu::Faults& f) { f.silent = true; });
    EXPECT_EQ(codeOf(read()), oErrTimeout);
    const auto lines = readerLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].message.rfind("First timeout strike @ ", 0), 0u);
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    EXPECT_EQ(lines[1].message.rfind("Second timeout strike @ ", 0), 0u);
    EXPECT_EQ(lines[1].message.substr(lines[1].message.size() - 5), " ms!!");
    EXPECT_EQ(lines[2].message, "Trying to generate basic state for SN() failed with oErr(oErrTimeout)");
}

// Once the service is stopping, a hub read makes no further exchange: it ends with oErrCancel, quietly.
TEST_F(HubReader, StoppedReadMakesNoFurtherExchange) {
    // The flag is already set before the call, so no packet may reach the emulator and no warning
    // or error is logged.
    connect(hubemu::HubProfile::goldfinch());
    const size_t before = emu->received().size();
    const std::atomic<bool> stop{true};
    const auto result = getCorvantaDeviceState(*module, &stop);
    EXPECT_EQ(codeOf(result), oErrCancel);
    EXPECT_EQ(emu->received().size(), before) << "the stopped read reached the hub";
    for (const auto& line : readerLines())
        EXPECT_LT(line.level, spdlog::level::warn) << line.message;
}

// A stop flag: not set, the retry goes as above; set before, nothing is called; set during a call, that
// call's result stands and a timeout is not retried.
TEST(RetryOnceOnTimeout, GivesUpOnceStopped) {
    using Result = boost::variant<oErr, int>;
    // answers are consumed in call order through at(), so a call beyond the listed answers throws
    // and fails the case.
    struct Case {
        const char* what;
        bool stoppedBefore;
        bool stopDuringFirstCall;
        std::vector<Result> answers;
        size_t calls;
        Result result;
    };
    const Case cases[] = {
        {"not stopped", false, false, {Result(oErrTimeout), Result(7)}, 2, Result(7)},
        {"stopped before", true, false, {Result(7)}, 0, Result(oErrCancel)},
        {"stopped during a timeout", false, true, {Result(oErrTimeout), Result(7)}, 1, Result(oErrTimeout)},
        {"stopped during a read", false, true, {Result(7)}, 1, Result(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{c.stoppedBefore};
        size_t calls = 0;
        const Result result = retryOnceOnTimeoutUnlessStopped(&stop, [&] {
            // Setting the flag inside the first call stands for a stop arriving while an exchange
            // is in flight: that result is returned as it is, even a timeout.
            if (c.stopDuringFirstCall) stop = true;
            return c.answers.at(calls++);
        });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(result, c.result);
    }
}

// Only oErrTimeout is retried, and only once: other codes, oErrUnimplemented included, return
// after one call. A first timeout logs one warning, and a second one adds one error.
TEST(RetryOnceOnTimeout, RetriesOnlyATimeoutAndOnlyOnce) {
    using Result = boost::variant<oErr, int>;
    struct Case {
        const char* what;
        std::vector<Result> answers;
        size_t calls;
        Result result;
        size_t warnings, errors;
    };
    const Case cases[] = {
        {"value", {Result(7)}, 1, Result(7), 0, 0},
        {"other code", {Result(oErrRange), Result(7)}, 1, Result(oErrRange), 0, 0},
        {"unimplemented", {Result(oErrUnimplemented), Result(7)}, 1, Result(oErrUnimplemented), 0, 0},
        {"timeout then value", {Result(oErrTimeout), Result(7)}, 2, Result(7), 1, 0},
        {"timeout then other code", {Result(oErrTimeout), Result(oErrIO)}, 2, Result(oErrIO), 1, 0},
        {"two timeouts", {Result(oErrTimeout), Result(oErrTimeout), Result(7)}, 2, Result(oErrTimeout), 1, 1},
    };
    // Installed once for all cases; take() at the start of each case clears what earlier cases
    // logged.
    auto capture = LogCapture::install();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture->take();
        size_t calls = 0;
        int argument = 0;
        // The extra argument is handed to every call as int&, so each call's increment reaches the
        // caller: two calls leave argument at 2.
        const Result result = retryOnceOnTimeout(
            [&](int& arg) {
                ++arg;
                return c.answers.at(calls++);
            },
            argument);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(argument, static_cast<int>(c.calls)) << "the arguments reach every call";
        EXPECT_EQ(result, c.result);
        const auto lines = capture->take();
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.level == spdlog::level::warn; }),
            static_cast<long>(c.warnings));
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.level == spdlog::level::err; }),
            static_cast<long>(c.errors));
    }
}

} // namespace
