// Runs the real program: a copy of Bridgehouse beside a copy of the fake service named helixd_service, with
// its own home, settings and instance key.

#include "BridgehouseTestSupport.h"
#include "RunGuard.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

class BridgehouseEntryTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString appDir, serviceDir, configHome, instanceKey;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    void SetUp() override {
        bhtest::application();
        ASSERT_TRUE(root.isValid());
        appDir = root.filePath("app");
        serviceDir = root.filePath("service");
        configHome = root.filePath("config");
        for (const QString& dir : {appDir, serviceDir, configHome})
            ASSERT_TRUE(QDir().mkpath(dir));
        const QString bin = QCoreApplication::applicationDirPath();
        ASSERT_TRUE(QFile::copy(bin + "/Bridgehouse", appDir + "/Bridgehouse"));
        ASSERT_TRUE(QFile::copy(bin + "/bridgehouse_fake_service", appDir + "/helixd_service"));

        environment.insert("HOME", root.path());
        environment.insert("XDG_CONFIG_HOME", configHome);
        environment.insert("XDG_RUNTIME_DIR", root.path());
        environment.insert("BH_FAKE_SERVICE_DIR", serviceDir);
        // Fontconfig's blocks are no leak of the application's, as in this test program
        // (LeakSuppressions.cpp); under some paths (a long TMPDIR) it leaves some at exit.
        QFile suppressions(root.filePath("lsan.supp"));
        ASSERT_TRUE(suppressions.open(QIODevice::WriteOnly) &&
                    suppressions.write("leak:libfontconfig.so\n") > 0);
        suppressions.close();
        const QString leakOptions = environment.value("LSAN_OPTIONS");
        environment.insert("LSAN_OPTIONS", (leakOptions.isEmpty() ? QString() : leakOptions + ":") +
                                               "suppressions='" + suppressions.fileName() + "'");
        instanceKey =
            QStringLiteral("bridgehouse-entry-test-%1-%2")
                .arg(QCoreApplication::applicationPid())
                .arg(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        environment.insert("BRIDGEHOUSE_INSTANCE_KEY", instanceKey);
    }

    void TearDown() override {
        for (QProcess* p : instances) {
            if (p->state() != QProcess::NotRunning) {
                ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
                if (!p->waitForFinished(10000)) {
                    p->kill();
                    p->waitForFinished(5000);
                }
            }
            delete p;
        }
        for (const QString& pid : starts())
            ::kill(static_cast<pid_t>(pid.toLongLong()), SIGKILL);
        const QString key = instanceKey + QStringLiteral("-uid") + QString::number(::getuid());
        bhtest::removeGuardLeftovers(RunGuard::deriveKeyName(key, "_memLockKey"),
                                     RunGuard::deriveKeyName(key, "_sharedmemKey"), root.path());
    }

    // readLog: keep the instance's log (its standard error) for the test to read, instead of passing it on.
    QProcess* launch(const QProcessEnvironment& env, bool readLog = false) {
        auto* p = new QProcess;
        instances.push_back(p);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(readLog ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(appDir + "/Bridgehouse", {});
        return p;
    }
    QProcess* launch() { return launch(environment); }

    QStringList starts() const { return bhtest::serviceStarts(serviceDir); }
    QStringList terms() const { return bhtest::serviceTerms(serviceDir); }

    // Gives the running fake service a command (see FakeService.cpp).
    void tellService(const QByteArray& command) const {
        QFile file(serviceDir + "/command.new");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(command);
        file.close();
        ASSERT_TRUE(QFile::rename(serviceDir + "/command.new", serviceDir + "/command"));
    }

    // A process that has ended but is not yet reaped (its parent was killed) counts as ended.
    static bool alive(const QString& pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return false;
        const QByteArray text = stat.readAll();
        const auto state = text.lastIndexOf(')') + 2;
        return state < text.size() && text.at(state) != 'Z';
    }

    std::vector<QProcess*> instances;
};

TEST_F(BridgehouseEntryTest, OneInstanceRunsTheServiceBesideItAndASecondEndsWithMinus48) {
    QProcess* first = launch();
    ASSERT_TRUE(first->waitForStarted(10000));
    ASSERT_TRUE(bhtest::waitUntil([&] { return starts().size() == 1; }, 20000));

    // The first start stored the defaults in the user's store and passed them on.
    QSettings stored(configHome + "/Corvanta/Bridgehouse.conf", QSettings::IniFormat);
    EXPECT_EQ(stored.value("BH-SettingsPane/has-set").toString(), QStringLiteral("1"));
    QFile args(serviceDir + "/args-" + starts().at(0));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    const QList<QByteArray> argv = args.readAll().split('\0');
    ASSERT_GE(argv.size(), 2);
    EXPECT_EQ(argv.at(0), QByteArray("--config-data"));
    EXPECT_TRUE(argv.at(1).contains("\"address\": \"127.0.0.1\"")) << argv.at(1).toStdString();

    QProcess* second = launch();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 256 - 48);
    EXPECT_EQ(first->state(), QProcess::Running) << "the first instance was disturbed";
    EXPECT_EQ(starts().size(), 1);

    // Quitting (on SIGTERM, as at logout) stops the service and frees the guard for a new instance.
    const QString firstService = starts().at(0);
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(20000));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_TRUE(bhtest::waitUntil([&] { return !alive(firstService); }, 5000));

    QProcess* third = launch();
    ASSERT_TRUE(bhtest::waitUntil([&] { return starts().size() == 2; }, 20000));
    EXPECT_EQ(third->state(), QProcess::Running);
}

// An instance that is quitting keeps the guard until its service has stopped. A start in that time waits
// for it to go and then runs, instead of ending at once with nothing shown.
TEST_F(BridgehouseEntryTest, AStartWhileTheLastInstanceIsQuittingWaitsForItAndThenRuns) {
    ASSERT_TRUE(bhtest::holdServiceStops(serviceDir));
    QProcess* first = launch();
    ASSERT_TRUE(bhtest::waitUntil([&] { return starts().size() == 1; }, 20000));
    ASSERT_TRUE(bhtest::holdServiceStops(serviceDir, false));

    // Quit: the first instance asks its service to stop, and the service takes its time.
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    ASSERT_TRUE(bhtest::waitUntil([&] { return terms().size() == 1; }, 20000));
    ASSERT_EQ(first->state(), QProcess::Running);

    QProcess* second = launch(environment, true);
    // The second instance has met the guard of the first: it waits (and says so), or it has given up.
    QByteArray secondLog;
    ASSERT_TRUE(bhtest::waitUntil(
        [&] {
            secondLog += second->readAllStandardError();
            return secondLog.contains("Another instance is quitting; waiting for it to end.") ||
                   second->state() == QProcess::NotRunning;
        },
        20000));
    tellService("exit 0");
    ASSERT_TRUE(first->waitForFinished(20000));
    EXPECT_EQ(first->exitCode(), 0);

    ASSERT_TRUE(bhtest::waitUntil([&] { return starts().size() == 2; }, 30000))
        << "the second instance ended with " << second->exitCode() << ": " << secondLog.toStdString();
    EXPECT_EQ(second->state(), QProcess::Running);
}

// The temporary folder is no place for the guard's keys: TMPDIR differs between sessions and tools, and
// an instance started with another one must still find the first.
TEST_F(BridgehouseEntryTest, ASecondInstanceWithAnotherTmpdirIsRefusedToo) {
    QTemporaryDir firstTmp, secondTmp;
    QProcessEnvironment firstEnvironment = environment;
    firstEnvironment.insert("TMPDIR", firstTmp.path());
    QProcess* first = launch(firstEnvironment);
    ASSERT_TRUE(bhtest::waitUntil([&] { return starts().size() == 1; }, 20000));

    QProcessEnvironment secondEnvironment = environment;
    secondEnvironment.insert("TMPDIR", secondTmp.path());
    QProcess* second = launch(secondEnvironment);
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 256 - 48);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(starts().size(), 1);
}

TEST_F(BridgehouseEntryTest, AnInstanceThatWasKilledTakesItsServiceAlongAndDoesNotBlockTheNext) {
    QProcess* first = launch();
    ASSERT_TRUE(bhtest::waitUntil([&] { return starts().size() == 1; }, 20000));
    const QString firstService = starts().at(0);
    ASSERT_TRUE(alive(firstService));
    first->kill();
    ASSERT_TRUE(first->waitForFinished(10000));
    // Left running, the service would hold its port against the next instance's service.
    EXPECT_TRUE(bhtest::waitUntil([&] { return !alive(firstService); }, 5000))
        << "the service outlived its killed application";

    // The kernel may drop the killed process's attachment a moment after its parent saw it end; a start
    // in that moment is refused like one while it runs. Later starts must get through.
    QProcess* next = nullptr;
    ASSERT_TRUE(bhtest::waitUntil(
        [&] {
            if (next && next->state() == QProcess::NotRunning) next = nullptr;
            if (!next) next = launch();
            return starts().size() == 2;
        },
        20000));
    EXPECT_EQ(next->state(), QProcess::Running);
}

} // namespace
