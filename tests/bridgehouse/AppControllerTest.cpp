#include "AppController.h"
#include "AppSettings.h"
#include "BridgehouseTestSupport.h"
#include "SettingsPane.h"
#include "TaskbarMenu.h"
#include "UrlDialog.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

using namespace AppSettings;

// Receives, while it lives, the web URLs that the controller asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
    UrlCatcher() {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~UrlCatcher() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    // The URL that one press of "Open Bridgehouse" in this menu opens; empty when it opens none or several.
    QString openFrom(QMenu* menu) {
        urls.clear();
        bhtest::findAction(menu, QStringLiteral("Open Bridgehouse"))->trigger();
        return urls.size() == 1 ? urls.at(0).toString() : QString();
    }
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

using bhtest::findAction;

class AppControllerTest : public ::testing::Test {
protected:
    bhtest::ScopedSettingsStore store;
    QTemporaryDir serviceDir;
    bhtest::LogCapture log;
    TaskbarMenu menu;
    std::unique_ptr<AppController> controller;

    void SetUp() override { qputenv("BH_FAKE_SERVICE_DIR", serviceDir.path().toUtf8()); }
    void TearDown() override { controller.reset(); }

    static QString fakeService() {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/bridgehouse_fake_service");
    }

    void startController(const QString& program = fakeService()) {
        controller = std::make_unique<AppController>(&menu, program);
    }

    QStringList starts() const { return bhtest::serviceStarts(serviceDir.path()); }
    QStringList terms() const { return bhtest::serviceTerms(serviceDir.path()); }

    // With holdServiceStops: the service has the stop request and will not end before "exit 0".
    bool stopUnderWay(int stopRequests) {
        return bhtest::waitUntil([&] { return terms().size() == stopRequests; });
    }

    // Runs what the event loop has queued, such as a start that the end of a stop scheduled.
    static void settle() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    QStringList argumentsOf(const QString& pid) const {
        QFile file(serviceDir.filePath(QStringLiteral("args-") + pid));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << pid.toStdString();
        QStringList args = QString::fromUtf8(file.readAll()).split(QChar(u'\0'));
        if (!args.isEmpty() && args.last().isEmpty()) args.removeLast();
        return args;
    }

    void tellService(const QByteArray& command) {
        const QString temporary = serviceDir.filePath(QStringLiteral("command.new"));
        QFile file(temporary);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(command);
        file.close();
        ASSERT_TRUE(QFile::rename(temporary, serviceDir.filePath(QStringLiteral("command"))));
    }

    bool runningWithStarts(int count) {
        return bhtest::waitUntil(
            [&] { return controller->serviceState() == QProcess::Running && starts().size() == count; });
    }

    bool stopped() {
        return bhtest::waitUntil([&] { return controller->serviceState() == QProcess::NotRunning; });
    }

    QString statusTitle() { return menu.actions().at(0)->menu()->title(); }

    void pressSave(SettingsPane* pane) {
        pane->findChild<QDialogButtonBox*>(QStringLiteral("dialogControls"))
            ->button(QDialogButtonBox::Save)
            ->click();
    }

    std::string logText() const { return log.lines().join('\n').toStdString(); }
};

TEST_F(AppControllerTest, ConstructionStoresDefaultsAndStartsTheServiceOnceWithThem) {
    startController();
    ASSERT_TRUE(runningWithStarts(1)) << logText();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Running"));

    const QStringList lines = log.lines();
    const auto starting = lines.indexOf(QStringLiteral("Service state changed:  QProcess::Starting"));
    const auto running = lines.indexOf(QStringLiteral("Service state changed:  QProcess::Running"));
    EXPECT_GE(starting, 0) << logText();
    EXPECT_GT(running, starting);
    EXPECT_EQ(log.count(QStringLiteral("Started Process!")), 1);

    // The first run stored the defaults before the service started, so it got them.
    EXPECT_EQ(getValue(HAS_SET), QStringLiteral("1"));
    const QStringList args = argumentsOf(starts().at(0));
    ASSERT_EQ(args.size(), 2);
    EXPECT_EQ(args.at(0), QStringLiteral("--config-data"));
    EXPECT_EQ(args.at(1), getConfigData());
    EXPECT_TRUE(args.at(1).contains(QStringLiteral("\"port\": 9005")));
    EXPECT_EQ(controller->serviceArguments(), args);
}

TEST_F(AppControllerTest, ConfigFileEntriesBecomeOnePairEachInOrderWithEmptyEntriesDropped) {
    storeDefaults();
    setValue(CONFIG_FILE, QStringLiteral("/etc/a.json;; b.json;;"));
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    const QStringList args = argumentsOf(starts().at(0));
    EXPECT_EQ(args, QStringList({"--config-data", getConfigData(), "--config-file", "/etc/a.json",
                                 "--config-file", " b.json"}));
}

TEST_F(AppControllerTest, StopKillsTheServiceAndNoAutomaticStartFollows) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    const qint64 pid = starts().at(0).toLongLong();

    findAction(&menu, QStringLiteral("Stop"))->trigger();
    EXPECT_EQ(log.count(QStringLiteral("Stopped Process!")), 1);
    ASSERT_TRUE(stopped());
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);

    bhtest::spin(2600);
    EXPECT_EQ(starts().size(), 1);
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 0);
    EXPECT_EQ(controller->serviceState(), QProcess::NotRunning);

    findAction(&menu, QStringLiteral("Stop"))->trigger();
    EXPECT_EQ(log.count(QStringLiteral("Not stopping process, it's already stopped")), 1);
}

// Stop asks the service to end (SIGTERM) so that it can stop in order; one that does not is killed after
// the time-out, and that kill is no crash.
TEST_F(AppControllerTest, ServiceThatIgnoresTheStopRequestIsKilledAfterTheTimeOut) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    tellService("ignore-term");
    // The command file goes before the signal is ignored, so only this file says the service is ready.
    ASSERT_TRUE(bhtest::waitUntil([&] { return QFile::exists(serviceDir.filePath(QStringLiteral("term-ignored"))); }));

    findAction(&menu, QStringLiteral("Stop"))->trigger();
    // Stopping, as the menu says, for the whole time-out.
    bool stoppingShown = true;
    ASSERT_TRUE(bhtest::waitUntil(
        [&] {
            if (controller->serviceState() == QProcess::NotRunning) return true;
            stoppingShown = stoppingShown && statusTitle() == QStringLiteral("Helixd Service Stopping");
            return false;
        },
        30000))
        << logText();
    EXPECT_TRUE(stoppingShown);
    EXPECT_EQ(log.count(QStringLiteral("The service did not stop in time; killing it.")), 1) << logText();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
    bhtest::spin(2600);
    EXPECT_EQ(starts().size(), 1);
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 0);
}

TEST_F(AppControllerTest, CrashLeadsToOneStartAfterTheDelayAndAgainAfterTheNextCrash) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));

    tellService("crash");
    ASSERT_TRUE(bhtest::waitUntil([&] { return log.count(QStringLiteral("Process crashed!")) == 1; }));
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
    bhtest::spin(300);
    EXPECT_EQ(starts().size(), 1) << "started again long before the delay";
    ASSERT_TRUE(runningWithStarts(2)) << logText();

    tellService("crash");
    ASSERT_TRUE(bhtest::waitUntil([&] { return log.count(QStringLiteral("Process crashed!")) == 2; }));
    ASSERT_TRUE(runningWithStarts(3)) << logText();
    bhtest::spin(2500);
    EXPECT_EQ(starts().size(), 3);
}

TEST_F(AppControllerTest, NormalExitWithAnyStatusIsNotACrash) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    tellService("exit 3");
    ASSERT_TRUE(stopped());
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
    bhtest::spin(2600);
    EXPECT_EQ(starts().size(), 1);
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 0);
}

// A crash is followed by a start 2 s later, unless the user ends the service within those 2 s: Stop (also
// after a Start or Restart meanwhile) and Quit cancel that pending start.
TEST_F(AppControllerTest, StopOrQuitWithinTheDelayAfterACrashCancelsTheAutomaticStart) {
    struct Case {
        const char* name;
        // What the user does after the crash report.
        std::function<void()> act;
        // The starts that the user's own presses make.
        int ownStarts;
        int startPresses;
    };
    // The fake service's starts before this case.
    std::size_t before = 0;
    // The user's start is under way: the new service runs (and has recorded its start), then Stop.
    auto stopOnceRestarted = [&] {
        EXPECT_TRUE(runningWithStarts(static_cast<int>(before + 2))) << logText();
        controller->stopActionSelected();
        EXPECT_TRUE(stopped());
    };
    const Case cases[] = {
        {"Stop",
         [&] {
             controller->stopActionSelected();
             EXPECT_EQ(log.count(QStringLiteral("Cancelled the automatic start after the crash.")), 1)
                 << logText();
         },
         0, 0},
        {"Start, then Stop",
         [&] {
             controller->startActionSelected();
             stopOnceRestarted();
         },
         1, 1},
        {"Restart, then Stop",
         [&] {
             controller->restartActionSelected();
             stopOnceRestarted();
         },
         1, 0},
        {"Quit", [&] { controller.reset(); }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        before = starts().size();
        startController();
        ASSERT_TRUE(runningWithStarts(static_cast<int>(before + 1)));
        log.clear();
        tellService("crash");
        ASSERT_TRUE(bhtest::waitUntil([&] { return log.count(QStringLiteral("Process crashed!")) == 1; }));
        c.act();

        // Well past the 2 s after which the pending start would have run.
        bhtest::spin(3000);
        EXPECT_EQ(log.count(QStringLiteral("Start Button Pressed.")), c.startPresses) << logText();
        EXPECT_EQ(starts().size(), before + 1 + c.ownStarts) << logText();
        if (controller) {
            EXPECT_EQ(controller->serviceState(), QProcess::NotRunning);
            EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
        }
    }
}

// A service that crashes as soon as it starts is started again after every crash, with no limit, until
// the user stops it: Stop then ends the automatic starts for good.
TEST_F(AppControllerTest, ServiceThatCrashesAtOnceIsStartedAgainUntilStop) {
    QFile marker(serviceDir.filePath(QStringLiteral("crash-at-start")));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    startController();
    ASSERT_TRUE(bhtest::waitUntil([&] { return log.count(QStringLiteral("Process crashed!")) == 2; }, 30000))
        << logText();
    // One start at construction, one after the first crash; the one after the second is pending.
    EXPECT_EQ(log.count(QStringLiteral("Start Button Pressed.")), 2) << logText();

    findAction(&menu, QStringLiteral("Stop"))->trigger();
    bhtest::spin(3000);
    EXPECT_EQ(log.count(QStringLiteral("Start Button Pressed.")), 2) << logText();
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 2);
    EXPECT_EQ(starts().size(), 2);
    EXPECT_EQ(controller->serviceState(), QProcess::NotRunning);
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
}

TEST_F(AppControllerTest, DestroyingTheControllerKillsTheService) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    const auto pid = static_cast<pid_t>(starts().at(0).toLongLong());
    EXPECT_EQ(::kill(pid, 0), 0);
    controller.reset();
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(AppControllerTest, RestartWhileRunningStartsANewServiceWithoutBlockingAndKeepsOneCrashHandler) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    const auto firstPid = static_cast<pid_t>(starts().at(0).toLongLong());

    findAction(&menu, QStringLiteral("Restart"))->trigger();
    EXPECT_EQ(log.count(QStringLiteral("Stopped Process!")), 1);
    // More requests for a start while the old service is still ending add no second start.
    controller->restartActionSelected();
    controller->startActionSelected();
    EXPECT_EQ(log.count(QStringLiteral("The service is stopping; it will be started once it has stopped.")),
              2);

    ASSERT_TRUE(runningWithStarts(2)) << logText();
    settle();
    EXPECT_EQ(starts().size(), 2);
    EXPECT_NE(::kill(firstPid, 0), 0);
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 0)
        << "the controller's own kill counted as a crash";

    tellService("crash");
    ASSERT_TRUE(runningWithStarts(3)) << logText();
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 1);
    bhtest::spin(2500);
    EXPECT_EQ(starts().size(), 3);
}

// While a stop is under way (the service takes its time to end), Start, Stop and Restart choose what
// follows its end: a start or none, the last choice winning. Nothing chosen is dropped.
TEST_F(AppControllerTest, ChoicesDuringAStopTakeEffectWhenItEndsAndTheLastOneWins) {
    struct Case {
        const char* first;
        std::vector<const char*> during;
        bool runsAfter;
    };
    const Case cases[] = {
        {"Restart", {"Stop"}, false},
        {"Stop", {"Start"}, true},
        {"Stop", {"Restart"}, true},
        {"Restart", {"Start"}, true},
        {"Restart", {"Restart"}, true},
        {"Stop", {"Stop"}, false},
        {"Stop", {"Start", "Stop"}, false},
        {"Restart", {"Stop", "Start"}, true},
        {"Restart", {"Stop", "Restart", "Stop"}, false},
    };
    for (const Case& c : cases) {
        std::string name = c.first;
        for (const char* choice : c.during)
            name += std::string(", ") + choice;
        SCOPED_TRACE(name);
        const int before = static_cast<int>(starts().size());
        const int stopsBefore = static_cast<int>(terms().size());
        ASSERT_TRUE(bhtest::holdServiceStops(serviceDir.path()));
        startController();
        ASSERT_TRUE(runningWithStarts(before + 1)) << logText();
        // Only this service takes its time; the one started after it ends at once when the test is over.
        ASSERT_TRUE(bhtest::holdServiceStops(serviceDir.path(), false));
        log.clear();

        findAction(&menu, QString::fromLatin1(c.first))->trigger();
        ASSERT_TRUE(stopUnderWay(stopsBefore + 1)) << logText();
        for (const char* choice : c.during)
            findAction(&menu, QString::fromLatin1(choice))->trigger();
        EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopping"));
        EXPECT_EQ(starts().size(), before + 1);

        tellService("exit 0");
        if (c.runsAfter) {
            ASSERT_TRUE(runningWithStarts(before + 2)) << logText();
            settle();
            EXPECT_EQ(starts().size(), before + 2) << logText();
            EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Running"));
        } else {
            ASSERT_TRUE(stopped()) << logText();
            settle();
            EXPECT_EQ(controller->serviceState(), QProcess::NotRunning) << logText();
            EXPECT_EQ(starts().size(), before + 1);
            EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
        }
        EXPECT_EQ(log.countContaining(QStringLiteral("no action taken")), 0) << logText();
        controller.reset();
    }
}

// From the stop request until the service has ended, the menu says it is stopping (with the red icon),
// whatever state changes the service goes through meanwhile, and saving the settings offers no restart.
TEST_F(AppControllerTest, MenuShowsStoppingUntilTheServiceHasEnded) {
    ASSERT_TRUE(bhtest::holdServiceStops(serviceDir.path()));
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    QMenu* status = menu.actions().at(0)->menu();
    const qint64 runningIcon = status->icon().cacheKey();

    findAction(&menu, QStringLiteral("Stop"))->trigger();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopping"));
    EXPECT_NE(status->icon().cacheKey(), runningIcon);
    ASSERT_TRUE(stopUnderWay(1));
    settle();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopping"));
    EXPECT_TRUE(controller->serviceStopping());

    bhtest::ModalResponder responder;
    bhtest::ModalResponder::Seen prompt;
    responder.push(responder.pressOnMessageBox(QMessageBox::No, &prompt));
    pressSave(controller->getSettingsPane());
    EXPECT_EQ(log.count(QStringLiteral("AppController got the message")), 1);
    EXPECT_EQ(prompt.count, 0) << prompt.text.toStdString();

    tellService("exit 0");
    ASSERT_TRUE(stopped());
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
    EXPECT_FALSE(controller->serviceStopping());
}

TEST_F(AppControllerTest, RestartWhileStillStartingEndsRunningAndFreesTheControls) {
    startController();
    ASSERT_EQ(controller->serviceState(), QProcess::Starting);
    controller->restartActionSelected();
    ASSERT_TRUE(bhtest::waitUntil([&] { return log.count(QStringLiteral("Started Process!")) == 2; }));
    ASSERT_TRUE(bhtest::waitUntil([&] { return controller->serviceState() == QProcess::Running; }));
    controller->stopActionSelected();
    EXPECT_EQ(log.count(QStringLiteral("Stopped Process!")), 2) << logText();
    EXPECT_TRUE(stopped());
}

TEST_F(AppControllerTest, QuitDuringARestartEndsCleanly) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    const auto pid = static_cast<pid_t>(starts().at(0).toLongLong());
    controller->restartActionSelected();
    controller.reset();
    bhtest::spin(300);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(starts().size(), 1);
    EXPECT_EQ(log.countContaining(QStringLiteral("destroying locked mutex")), 0);
}

TEST_F(AppControllerTest, RestartWhileStoppedOnlyStartsAndALaterCrashStartsExactlyOnce) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    controller->stopActionSelected();
    ASSERT_TRUE(stopped());
    log.clear();

    controller->restartActionSelected();
    EXPECT_EQ(log.count(QStringLiteral("Stopped Process!")), 0);
    EXPECT_EQ(log.count(QStringLiteral("Started Process!")), 1);
    ASSERT_TRUE(runningWithStarts(2));

    tellService("crash");
    ASSERT_TRUE(runningWithStarts(3)) << logText();
    bhtest::spin(2500);
    EXPECT_EQ(starts().size(), 3);
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 1);
}

TEST_F(AppControllerTest, StartWhileRunningChangesNothingAndACrashIsHandledOnce) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    controller->startActionSelected();
    controller->startActionSelected();
    EXPECT_EQ(log.count(QStringLiteral("Not starting process, it's already started")), 2);

    tellService("crash");
    ASSERT_TRUE(runningWithStarts(2)) << logText();
    bhtest::spin(2500);
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 1);
    EXPECT_EQ(starts().size(), 2);
}

TEST_F(AppControllerTest, MissingServiceProgramLeavesItStoppedWithoutRetry) {
    startController(serviceDir.filePath(QStringLiteral("no-such-service")));
    EXPECT_EQ(log.count(QStringLiteral("Started Process!")), 1);
    ASSERT_TRUE(stopped());
    bhtest::spin(2600);
    EXPECT_EQ(controller->serviceState(), QProcess::NotRunning);
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 0);
    EXPECT_EQ(log.count(QStringLiteral("Started Process!")), 1);
}

TEST_F(AppControllerTest, SavingWhileRunningOffersARestartThatAppliesTheNewSettings) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    SettingsPane* pane = controller->getSettingsPane();
    bhtest::ModalResponder responder;
    bhtest::ModalResponder::Seen prompt;

    // No: the service runs on with its old arguments.
    responder.push(responder.pressOnMessageBox(QMessageBox::No, &prompt));
    pane->findChild<QLineEdit*>(QStringLiteral("serverPort"))->setText(QStringLiteral("9100"));
    pressSave(pane);
    EXPECT_EQ(prompt.count, 1);
    EXPECT_EQ(prompt.title, QStringLiteral("Bridgehouse"));
    EXPECT_EQ(
        prompt.text,
        QStringLiteral(
            "Bridgehouse is currently running! \nWould you like to restart and apply the new settings?"));
    bhtest::spin(300);
    EXPECT_EQ(starts().size(), 1);

    // Yes: restarted with the saved port.
    responder.push(responder.pressOnMessageBox(QMessageBox::Yes, &prompt));
    pane->findChild<QLineEdit*>(QStringLiteral("serverPort"))->setText(QStringLiteral("9200"));
    pressSave(pane);
    EXPECT_EQ(prompt.count, 2);
    ASSERT_TRUE(runningWithStarts(2)) << logText();
    EXPECT_TRUE(argumentsOf(starts().at(1)).at(1).contains(QStringLiteral("\"port\": 9200")));
}

// A Save that is refused stores nothing, so it has nothing to apply: it shows its warning and asks
// nothing. The next Save that stores offers the restart.
TEST_F(AppControllerTest, RefusedSaveWhileRunningOffersNoRestart) {
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    SettingsPane* pane = controller->getSettingsPane();
    auto* address = pane->findChild<QLineEdit*>(QStringLiteral("serverAddress"));
    auto* port = pane->findChild<QLineEdit*>(QStringLiteral("serverPort"));
    const QString configBefore = getConfigData();

    struct Case {
        const char* address;
        const char* port;
        const char* warning;
    };
    for (const Case& c :
         {Case{"1.2.3", "9100", "Server address is invalid; Settings were not saved!"},
          Case{"127.0.0.1", "0", "Server port must be a number from 1024 to 65535; Settings were not saved!"},
          Case{"127.0.0.1", "70000",
               "Server port must be a number from 1024 to 65535; Settings were not saved!"}}) {
        SCOPED_TRACE(std::string(c.address) + ":" + c.port);
        bhtest::ModalResponder responder;
        bhtest::ModalResponder::Seen warning, prompt;
        responder.push(responder.pressOnMessageBox(QMessageBox::Ok, &warning));
        // Answered Yes, should it come: the restart it would lead to is the harm.
        responder.push(responder.pressOnMessageBox(QMessageBox::Yes, &prompt));
        address->setText(QString::fromUtf8(c.address));
        port->setText(QString::fromUtf8(c.port));
        pressSave(pane);
        EXPECT_EQ(warning.count, 1);
        EXPECT_EQ(warning.text, QString::fromUtf8(c.warning));
        EXPECT_EQ(prompt.count, 0) << prompt.text.toStdString();
        EXPECT_EQ(getConfigData(), configBefore);
    }
    EXPECT_EQ(log.count(QStringLiteral("Restart Button Pressed.")), 0);
    EXPECT_EQ(controller->serviceState(), QProcess::Running);
    EXPECT_EQ(starts().size(), 1);

    bhtest::ModalResponder responder;
    bhtest::ModalResponder::Seen prompt;
    responder.push(responder.pressOnMessageBox(QMessageBox::No, &prompt));
    address->setText(QStringLiteral("10.1.2.3"));
    port->setText(QStringLiteral("9100"));
    pressSave(pane);
    EXPECT_EQ(prompt.count, 1);
    EXPECT_EQ(getValue(SERVER_PORT), QStringLiteral("9100"));
}

TEST_F(AppControllerTest, SavingWhileStoppedOrStartingShowsNoPrompt) {
    startController();
    // Still starting right after construction.
    ASSERT_EQ(controller->serviceState(), QProcess::Starting);
    bhtest::ModalResponder responder;
    bhtest::ModalResponder::Seen prompt;
    responder.push(responder.pressOnMessageBox(QMessageBox::No, &prompt));
    pressSave(controller->getSettingsPane());
    EXPECT_EQ(log.count(QStringLiteral("AppController got the message")), 1);

    ASSERT_TRUE(runningWithStarts(1));
    controller->stopActionSelected();
    ASSERT_TRUE(stopped());
    pressSave(controller->getSettingsPane());
    EXPECT_EQ(log.count(QStringLiteral("AppController got the message")), 2);
    bhtest::spin(200);
    EXPECT_EQ(prompt.count, 0);
}

TEST_F(AppControllerTest, ShowUrlsFollowsTheAddressOfTheLastStart) {
    storeDefaults();
    setValue(SERVER_ADDRESS, QStringLiteral("0.0.0.0"));
    startController();
    QAction* showUrls = findAction(&menu, QStringLiteral("Show URLs"));
    EXPECT_TRUE(showUrls->isEnabled());
    ASSERT_TRUE(runningWithStarts(1));

    // Saved but not yet started: the entry keeps following the running service.
    setValue(SERVER_ADDRESS, QStringLiteral("192.168.7.7"));
    EXPECT_TRUE(showUrls->isEnabled());
    controller->restartActionSelected();
    ASSERT_TRUE(runningWithStarts(2));
    EXPECT_FALSE(showUrls->isEnabled());
    EXPECT_EQ(showUrls->toolTip(), QStringLiteral("Disabled when configured to localhost (127.0.0.1)"));
}

// The URL list and Preferences show what the service really gets: the URL list the scheme and port the
// running service was started with, also after a Save that is not applied yet; Preferences the port the
// next start uses, which for a stored text that is no port is the default port, and it says so.
TEST_F(AppControllerTest, UrlListAndPreferencesShowThePortTheServiceIsGiven) {
    storeDefaults();
    setValue(ENABLE_SSL, QStringLiteral("1"));
    setValue(SERVER_PORT, QStringLiteral("99999"));
    startController();
    UrlDialog urls;
    connectUrlDialogToService(controller.get(), &urls);
    ASSERT_TRUE(runningWithStarts(1));
    const QString host = QHostInfo::localHostName().toLower();
    auto shown = [&] { return bhtest::visibleUrl(urls.shownLinks().at(0)); };
    EXPECT_TRUE(argumentsOf(starts().at(0)).at(1).contains(QStringLiteral("\"port\": 9005")));
    EXPECT_EQ(shown(), QStringLiteral("https://%1:9005/").arg(host));

    SettingsPane* pane = controller->getSettingsPane();
    auto* port = pane->findChild<QLineEdit*>(QStringLiteral("serverPort"));
    auto* note = pane->findChild<QLabel*>(QStringLiteral("serverPortNote"));
    findAction(&menu, QStringLiteral("Preferences"))->trigger();
    EXPECT_EQ(port->text(), QStringLiteral("9005"));
    EXPECT_NE(note, nullptr);
    if (note) {
        EXPECT_TRUE(note->isVisible());
        EXPECT_EQ(note->text(),
                  QStringLiteral("The stored port \"99999\" is no port from 1 to 65535; the service "
                                 "is started with port 9005."));
    }

    // Saved, and No to the restart: the service and its links stay as they were.
    bhtest::ModalResponder responder;
    bhtest::ModalResponder::Seen prompt;
    responder.push(responder.pressOnMessageBox(QMessageBox::No, &prompt));
    pane->findChild<QCheckBox*>(QStringLiteral("enableSSL"))->setChecked(false);
    port->setText(QStringLiteral("9100"));
    pressSave(pane);
    EXPECT_EQ(prompt.count, 1);
    EXPECT_EQ(shown(), QStringLiteral("https://%1:9005/").arg(host));

    findAction(&menu, QStringLiteral("Preferences"))->trigger();
    EXPECT_EQ(port->text(), QStringLiteral("9100"));
    if (note) {
        EXPECT_FALSE(note->isVisible());
    }
    pane->hide();

    controller->restartActionSelected();
    ASSERT_TRUE(runningWithStarts(2)) << logText();
    EXPECT_EQ(shown(), QStringLiteral("http://%1:9100/").arg(host));
}

// Open goes where the service listens: the scheme, address and port it was started with.
TEST_F(AppControllerTest, OpenAsksTheDesktopForTheGuiPageOfTheStartedService) {
    UrlCatcher catcher;
    startController();
    ASSERT_TRUE(runningWithStarts(1));

    struct Case {
        const char* ssl;
        const char* address;
        const char* port;
        const char* url;
    };
    int started = 1;
    for (const Case& c : {Case{"0", "0.0.0.0", "9005", "http://127.0.0.1:9005/gui/bridgehouse"},
                          Case{"1", "192.168.1.2", "4443", "https://192.168.1.2:4443/gui/bridgehouse"},
                          Case{"true", "10.0.0.1", "80", "http://10.0.0.1:80/gui/bridgehouse"},
                          Case{"0", "10.0.0.1", "70000", "http://10.0.0.1:9005/gui/bridgehouse"}}) {
        setValue(ENABLE_SSL, c.ssl);
        setValue(SERVER_ADDRESS, c.address);
        setValue(SERVER_PORT, c.port);
        controller->restartActionSelected();
        ASSERT_TRUE(runningWithStarts(++started)) << c.url << logText();
        EXPECT_EQ(catcher.openFrom(&menu), QString::fromUtf8(c.url));
    }
}

// Settings saved but not applied (No to the restart) change nothing of where Open goes; the restart does.
// A stored port text that is no port gives the page of the default port the service was started with.
TEST_F(AppControllerTest, OpenKeepsToTheRunningServiceUntilTheSavedSettingsAreApplied) {
    UrlCatcher catcher;
    storeDefaults();
    setValue(SERVER_PORT, QStringLiteral("99999"));
    startController();
    ASSERT_TRUE(runningWithStarts(1));
    EXPECT_EQ(catcher.openFrom(&menu), QStringLiteral("http://127.0.0.1:9005/gui/bridgehouse"));

    SettingsPane* pane = controller->getSettingsPane();
    findAction(&menu, QStringLiteral("Preferences"))->trigger();
    pane->findChild<QLineEdit*>(QStringLiteral("serverAddress"))->setText(QStringLiteral("10.1.2.3"));
    pane->findChild<QLineEdit*>(QStringLiteral("serverPort"))->setText(QStringLiteral("9100"));
    pane->findChild<QCheckBox*>(QStringLiteral("enableSSL"))->setChecked(true);
    bhtest::ModalResponder responder;
    bhtest::ModalResponder::Seen prompt;
    responder.push(responder.pressOnMessageBox(QMessageBox::No, &prompt));
    pressSave(pane);
    ASSERT_EQ(prompt.count, 1);
    ASSERT_EQ(getValue(SERVER_PORT), QStringLiteral("9100"));
    EXPECT_EQ(catcher.openFrom(&menu), QStringLiteral("http://127.0.0.1:9005/gui/bridgehouse"));

    controller->restartActionSelected();
    ASSERT_TRUE(runningWithStarts(2)) << logText();
    EXPECT_EQ(catcher.openFrom(&menu), QStringLiteral("https://10.1.2.3:9100/gui/bridgehouse"));
}

TEST_F(AppControllerTest, PreferencesShowsTheDialogWithTheStoredValues) {
    startController();
    SettingsPane* pane = controller->getSettingsPane();
    EXPECT_EQ(pane->windowTitle(), QStringLiteral("Bridgehouse Settings"));
    EXPECT_FALSE(pane->isVisible());
    setValue(SERVER_ADDRESS, QStringLiteral("10.9.8.7"));
    findAction(&menu, QStringLiteral("Preferences"))->trigger();
    EXPECT_TRUE(pane->isVisible());
    EXPECT_EQ(pane->findChild<QLineEdit*>(QStringLiteral("serverAddress"))->text(),
              QStringLiteral("10.9.8.7"));
    pane->hide();
}

} // namespace

#include "AppControllerTest.moc"
