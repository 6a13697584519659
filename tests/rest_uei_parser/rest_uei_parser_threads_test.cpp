/*
 * Runs parsePath from two threads at once and counts, for each thread, the answers that differ
 * from the expected record or error text of the path given. Each thread has its own pair of paths,
 * one accepted and one refused, so any working state shared between concurrent calls would show up
 * as a mismatch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ParserOutput.h"

namespace {

struct Expected {
    std::string path;
    oErr code;
    uint32_t serialNumber;
    uint8_t command;
    uint8_t index;
    uint8_t option;
    uint8_t extraArgCount;
    uint8_t firstArg;
    std::string errorText;
};

bool matches(const ParseOutcome& out, const Expected& e) {
    // The error text is compared in both cases, so a success must also carry an empty text.
    if (out.code != e.code || out.errorText != e.errorText) return false;
    // For a failure the record fields are not compared.
    if (e.code != oErrNone) return true;
    return out.data.serialNumber == e.serialNumber && out.data.command == e.command &&
           out.data.index == e.index && out.data.option == e.option &&
           out.data.extraArgCount == e.extraArgCount &&
           (e.extraArgCount == 0 || out.data.extraArgs[0] == e.firstArg);
}

// Two threads parse different paths at once, each many times; every answer must be its own path's. Shared
// working state between the calls would mix tokens or error texts of the two paths.
TEST(ParserThreads, TwoThreadsGetTheirOwnResults) {
    // Each thread alternates an accepted path and a refused path, so successes and error texts
    // from the two threads interleave.
    const Expected paths[2][2] = {
        {{"/api/v1/helixwork/1A2B3C4D/port/2/enabled", oErrNone, 0x1A2B3C4D, 37, 2, 5, 0, 0, ""},
         {"/api/v1/helixwork/1A2B3C4D/port/40/enabled", oErrIndexRange, 0, 0, 0, 0, 0, 0,
          "Entity Index is out of range: 40 (maximum 31)"}},
        {{"/v1/svc/CAFE0001/usb/portcurrent/7", oErrNone, 0xCAFE0001, 18, 0, 7, 1, 7, ""},
         {"/v1/svc/CAFE0001/rail/3/nothing", oErrParam, 0, 0, 0, 0, 0, 0, "Invalid Function: rail::nothing"}},
    };
    constexpr int kRounds = 2000;
    std::atomic<int> mismatches[2] = {0, 0};
    std::atomic<bool> go{false};

    testing::internal::CaptureStdout();
    auto worker = [&](int id) {
        // Both threads wait for go, so that their loops start together and overlap as much as
        // possible.
        while (!go.load())
            std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
            const Expected& e = paths[id][round % 2];
            if (!matches(parsePath(e.path), e)) ++mismatches[id];
        }
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    go = true;
    first.join();
    second.join();
    // The trace of all the parses is discarded; the capture only keeps it out of the test log.
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(mismatches[0].load(), 0);
    EXPECT_EQ(mismatches[1].load(), 0);
}

} // namespace
