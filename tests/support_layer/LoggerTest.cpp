#include "support/oLogger.h"
#include "support/oThread.h"
#include "support/oTime.h"

#include "TempDirectory.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using helix::testwait::eventually;

// What the writer does on each call; tests set it up before enabling.
struct Writer {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<oLogger*> logger{nullptr};
    // Once, on the logger's own thread: Disable or Destroy the logger from the writer.
    std::atomic<bool> disableFromWriter{false};
    std::atomic<bool> destroyFromWriter{false};
    std::atomic<int> writerResult{-1};
    std::atomic<bool> destroyedFromWriter{false};
    std::atomic<bool> returnedAfterDestroy{false}; // the writer's last touch of this record
};

Writer* current = nullptr;

void writeTick(oFile* file, uint32_t argument) {
    Writer& w = *current;
    if (w.inside.fetch_add(1) != 0) w.overlapped = true;
    oFile_Printf(file, "tick %u\n", argument);
    int call = ++w.calls;
    if (call == 3 && w.disableFromWriter) {
        oErr disabled = oLogger_Disable(w.logger);
        oErr enabled = oLogger_Enable(w.logger);
        w.writerResult = disabled != oErrNone ? disabled : enabled;
    }
    if (call == 3 && w.destroyFromWriter) {
        oLogger* self = w.logger.load();
        w.writerResult = oLogger_Destroy(&self);
        w.destroyedFromWriter = self == nullptr;
        // The record must stay valid until this writer returns to the loop.
        oFile_Printf(file, "after destroy\n");
    }
    w.inside--;
    oTime_MSSleep(1);
    if (w.destroyedFromWriter) w.returnedAfterDestroy = true;
}

class SupportLogger : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.ok());
        current = &writer;
        path = temp.path("packets.log");
    }
    void TearDown() override {
        oLogger* logger = writer.logger.load();
        if (logger != nullptr) {
            EXPECT_EQ(oLogger_Destroy(&logger), oErrNone);
        }
        current = nullptr;
    }
    oLogger* create(uint32_t argument = 7) {
        oLogger* logger = oLogger_Create(argument, writeTick, path.c_str());
        writer.logger = logger;
        return logger;
    }
    // True when this process still has the log file open.
    bool logFileOpen() const {
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(fd.path(), error) == path) return true;
        }
        return false;
    }
    TempDirectory temp;
    std::string path;
    Writer writer;
};

TEST_F(SupportLogger, CreateOpensForAppendingWithoutRunning) {
    temp.write("packets.log", "earlier\n");
    ASSERT_NE(create(), nullptr);
    oTime_MSSleep(20);
    EXPECT_EQ(writer.calls.load(), 0) << "not running before Enable";
    EXPECT_TRUE(logFileOpen());

    EXPECT_EQ(oLogger_Create(1, writeTick, temp.path("no/such/dir/log").c_str()), nullptr);
    EXPECT_EQ(oLogger_Create(1, nullptr, path.c_str()), nullptr);
    EXPECT_EQ(oLogger_Create(1, writeTick, nullptr), nullptr);
}

TEST_F(SupportLogger, EnableRunsTheWriterUntilDisable) {
    oLogger* logger = create(7);
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(oLogger_Enable(logger), oErrNone);
    EXPECT_EQ(oLogger_Enable(logger), oErrNone) << "already running";
    ASSERT_TRUE(eventually([&] { return writer.calls >= 5; }));

    EXPECT_EQ(oLogger_Disable(logger), oErrNone);
    int stopped = writer.calls;
    oTime_MSSleep(20);
    EXPECT_EQ(writer.calls.load(), stopped) << "the writer ran after Disable returned";
    EXPECT_FALSE(writer.overlapped.load()) << "two threads ran the writer";
    EXPECT_EQ(oLogger_Disable(logger), oErrNone) << "not running";

    // Unbuffered: every line is in the file as soon as it is written.
    std::string text = TempDirectory::read(path);
    std::string expected;
    for (int i = 0; i < stopped; ++i)
        expected += "tick 7\n";
    EXPECT_EQ(text, expected);

    ASSERT_EQ(oLogger_Enable(logger), oErrNone) << "can run again";
    ASSERT_TRUE(eventually([&] { return writer.calls > stopped; }));
}

TEST_F(SupportLogger, AppendsToAnExistingLog) {
    temp.write("packets.log", "earlier\n");
    oLogger* logger = create(3);
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(oLogger_Enable(logger), oErrNone);
    ASSERT_TRUE(eventually([&] { return writer.calls >= 1; }));
    ASSERT_EQ(oLogger_Disable(logger), oErrNone);
    EXPECT_EQ(TempDirectory::read(path).rfind("earlier\ntick 3\n", 0), 0u);
}

TEST_F(SupportLogger, DestroyWhileRunningStopsClosesAndNulls) {
    oLogger* logger = create();
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(oLogger_Enable(logger), oErrNone);
    ASSERT_TRUE(eventually([&] { return writer.calls >= 2; }));
    writer.logger = nullptr;
    EXPECT_EQ(oLogger_Destroy(&logger), oErrNone);
    EXPECT_EQ(logger, nullptr);
    int stopped = writer.calls;
    oTime_MSSleep(20);
    EXPECT_EQ(writer.calls.load(), stopped);
    EXPECT_FALSE(logFileOpen());
}

TEST_F(SupportLogger, BadLoggersAreRefused) {
    EXPECT_EQ(oLogger_Enable(nullptr), oErrParam);
    EXPECT_EQ(oLogger_Disable(nullptr), oErrParam);
    alignas(16) unsigned char garbage[256] = {};
    auto* fake = reinterpret_cast<oLogger*>(garbage);
    EXPECT_EQ(oLogger_Enable(fake), oErrParam);
    EXPECT_EQ(oLogger_Disable(fake), oErrParam);
    // Destroying no logger is not an error.
    EXPECT_EQ(oLogger_Destroy(nullptr), oErrNone);
    oLogger* none = nullptr;
    EXPECT_EQ(oLogger_Destroy(&none), oErrNone);
    EXPECT_EQ(oLogger_Destroy(&fake), oErrNone);
}

// The writer cannot wait for its own thread: Disable answers at once and the logger keeps running, and
// Enable starts no second loop.
TEST_F(SupportLogger, DisableFromTheWritersOwnThreadReturnsAtOnce) {
    writer.disableFromWriter = true;
    oLogger* logger = create();
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(oLogger_Enable(logger), oErrNone);
    ASSERT_TRUE(eventually([&] { return writer.calls >= 6; }));
    EXPECT_EQ(writer.writerResult.load(), oErrNone);
    EXPECT_EQ(oLogger_Disable(logger), oErrNone);
    EXPECT_FALSE(writer.overlapped.load()) << "two threads ran the writer";
}

// Destroying the logger from its own writer used to free the record while the loop still read it.
// The loop now stops after the writer returns and frees the record and closes the file itself.
TEST_F(SupportLogger, DestroyFromTheWritersOwnThreadIsSafe) {
    writer.destroyFromWriter = true;
    oLogger* logger = create();
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(oLogger_Enable(logger), oErrNone);
    ASSERT_TRUE(eventually([&] { return writer.returnedAfterDestroy.load(); }));
    EXPECT_TRUE(writer.destroyedFromWriter.load()) << "the caller's pointer was not nulled";
    EXPECT_EQ(writer.writerResult.load(), oErrNone);
    writer.logger = nullptr; // freed by its own thread
    ASSERT_TRUE(eventually([&] { return !logFileOpen(); })) << "the loop never closed the log";
    oTime_MSSleep(20);
    EXPECT_EQ(writer.calls.load(), 3) << "the writer ran after its logger was destroyed";
    EXPECT_EQ(TempDirectory::read(path), "tick 7\ntick 7\ntick 7\nafter destroy\n");
}

} // namespace
