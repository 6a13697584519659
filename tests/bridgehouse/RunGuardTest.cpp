#include "RunGuard.h"
#include "BridgehouseTestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

// A key of this test alone, so no other test or running instance shares its segment.
QString uniqueKey() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QStringLiteral("bridgehouse-test-%1-%2").arg(::getpid()).arg(QString::fromLatin1(info->name()));
}

class RunGuardTest : public ::testing::Test {
protected:
    // The guards keep their files in the runtime folder (else in the home): one of this test's own, so the
    // test needs neither a runtime folder nor a home it may write to, and leaves nothing in the user's.
    void SetUp() override {
        ASSERT_TRUE(keys.isValid());
        if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(keys.path()));
    }

    void TearDown() override {
        bhtest::removeGuardLeftovers(RunGuard::deriveKeyName(uniqueKey(), "_memLockKey"),
                                     RunGuard::deriveKeyName(uniqueKey(), "_sharedmemKey"));
        if (savedRuntime)
            qputenv("XDG_RUNTIME_DIR", *savedRuntime);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

    QTemporaryDir keys;
    std::optional<QByteArray> savedRuntime;
};

TEST_F(RunGuardTest, KeyNamesAreTheSha1OfKeyAndSuffixInLowerCaseHex) {
    // SHA-1 of "abc".
    EXPECT_EQ(RunGuard::deriveKeyName("ab", "c"), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(RunGuard::deriveKeyName("", "abc"), RunGuard::deriveKeyName("abc", ""));
    EXPECT_NE(RunGuard::deriveKeyName("k", "_memLockKey"), RunGuard::deriveKeyName("k", "_sharedmemKey"));
}

TEST_F(RunGuardTest, SecondInstanceIsRefusedAndTheFirstKeepsRunning) {
    const QString key = uniqueKey();
    RunGuard first(key);
    ASSERT_TRUE(first.tryToRun());
    EXPECT_FALSE(first.isAnotherRunning());
    EXPECT_TRUE(first.tryToRun()) << "asking again must not give the guard up";

    RunGuard second(key);
    EXPECT_TRUE(second.isAnotherRunning());
    EXPECT_FALSE(second.tryToRun());
    RunGuard third(key);
    EXPECT_FALSE(third.tryToRun()) << "the first instance lost its guard";
}

TEST_F(RunGuardTest, CheckingLeavesTheSecondInstanceDetachedSoANewOneStartsAfterTheFirstEnds) {
    const QString key = uniqueKey();
    auto first = std::make_unique<RunGuard>(key);
    ASSERT_TRUE(first->tryToRun());
    RunGuard second(key);
    EXPECT_TRUE(second.isAnotherRunning());
    EXPECT_FALSE(second.tryToRun());

    first.reset();
    RunGuard third(key);
    EXPECT_TRUE(third.tryToRun());
    EXPECT_FALSE(second.tryToRun());
}

TEST_F(RunGuardTest, ReleaseLetsAnotherInstanceRun) {
    const QString key = uniqueKey();
    RunGuard first(key);
    ASSERT_TRUE(first.tryToRun());
    first.release();
    RunGuard second(key);
    EXPECT_TRUE(second.tryToRun());
    EXPECT_FALSE(first.tryToRun());
}

// Only a quitting instance is waited for: one that runs on refuses the start at once, however long the
// start would wait (a wait here would hold this test until its time-out).
TEST_F(RunGuardTest, AStartWhileAnotherRunsIsRefusedWithoutWaiting) {
    const QString key = uniqueKey();
    RunGuard first(key);
    ASSERT_TRUE(first.tryToRun());
    RunGuard second(key);
    EXPECT_FALSE(second.tryToRun(std::chrono::hours(1)));
    EXPECT_TRUE(first.tryToRun()) << "the first instance lost its guard";
}

TEST_F(RunGuardTest, AStartWhileAnotherQuitsWaitsForItToGoAndThenRuns) {
    const QString key = uniqueKey();
    auto first = std::make_unique<RunGuard>(key);
    ASSERT_TRUE(first->tryToRun());
    first->markQuitting();

    bhtest::LogCapture log;
    RunGuard second(key);
    bool secondRuns = false;
    std::thread starting([&] { secondRuns = second.tryToRun(std::chrono::hours(1)); });
    const bool waiting = bhtest::waitUntil([&] {
        return log.count(QStringLiteral("Another instance is quitting; waiting for it to end.")) == 1;
    });
    first.reset();
    starting.join();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(secondRuns);
    RunGuard third(key);
    EXPECT_FALSE(third.tryToRun()) << "the second instance does not hold the guard";
}

TEST_F(RunGuardTest, AStartGivesUpWhenTheQuittingInstanceOutlastsItsWait) {
    const QString key = uniqueKey();
    RunGuard first(key);
    ASSERT_TRUE(first.tryToRun());
    first.markQuitting();
    RunGuard second(key);
    EXPECT_FALSE(second.tryToRun(std::chrono::milliseconds(100)));
    first.release();
    EXPECT_TRUE(second.tryToRun());
}

TEST_F(RunGuardTest, SegmentLeftByAnInstanceThatDiedDoesNotBlockTheNextStart) {
    const QString key = uniqueKey();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ends without detaching, as a crash would.
        auto* guard = new RunGuard(key);
        ::_exit(guard->tryToRun() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    RunGuard next(key);
    EXPECT_TRUE(next.tryToRun());
}

} // namespace
