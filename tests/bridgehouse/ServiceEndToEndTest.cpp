// The controller and menu of Bridgehouse with the real helixd_service: the menu shows "Running" for a
// service that serves; a service that cannot serve ends, the menu shows it stopped and it is not started
// again; Stop and Restart let the service stop in order; the URL list shows the port the service serves.

#include "AppController.h"
#include "AppSettings.h"
#include "BridgehouseTestSupport.h"
#include "SettingsPane.h"
#include "TaskbarMenu.h"
#include "UrlDialog.h"
#include "free_port/FreePort.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace AppSettings;
using bhtest::findAction;

quint16 freePort() { return testports::freePort(); }

class ServiceEndToEndTest : public ::testing::Test {
protected:
    bhtest::ScopedSettingsStore store;
    bhtest::LogCapture log;
    QTemporaryDir home;
    QByteArray savedHome = qgetenv("HOME");
    TaskbarMenu menu;
    std::unique_ptr<AppController> controller;
    quint16 port = freePort();

    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        ASSERT_NE(port, 0);
        // The service keeps its configuration and log folders in the home folder it is started with.
        qputenv("HOME", home.path().toUtf8());
        storeDefaults();
        setValue(SERVER_ADDRESS, QStringLiteral("127.0.0.1"));
        setValue(SERVER_PORT, QString::number(port));
    }
    void TearDown() override {
        controller.reset();
        qputenv("HOME", savedHome);
    }

    void startController() {
        controller = std::make_unique<AppController>(&menu, QStringLiteral(HELIXD_SERVICE_PATH));
    }

    QString statusTitle() { return menu.actions().at(0)->menu()->title(); }
    std::string logText() const { return log.lines().join('\n').toStdString(); }
    QString serviceLog() const {
        QFile file(home.filePath(QStringLiteral(".corvanta/Helixd/log/helixd.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Whether the service's version endpoint answers 200 on the port.
    bool answers() const { return answersOn(port); }
    static bool answersOn(quint16 servicePort) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, servicePort);
        if (!socket.waitForConnected(2000)) return false;
        socket.write("GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray reply;
        while (socket.waitForReadyRead(5000))
            reply += socket.readAll();
        reply += socket.readAll();
        return reply.startsWith("HTTP/1.1 200");
    }

    bool runningAndAnswering() {
        return bhtest::waitUntil(
            [&] { return controller->serviceState() == QProcess::Running && answers(); }, 60000);
    }
    // Each of the service's runs so far wrote its stop lines after its start, the last run included: it
    // was asked to stop, not killed.
    void expectEveryRunStoppedInOrder(int runs) {
        const QString text = serviceLog();
        EXPECT_EQ(text.count(QStringLiteral("Helixd Web Server Started, waiting for interrupt.")), runs)
            << text.toStdString();
        EXPECT_EQ(text.count(QStringLiteral("Shutting down Helixd Service.")), runs);
        EXPECT_EQ(text.count(QStringLiteral("Shutdown completed, exiting.")), runs);
        EXPECT_GT(text.lastIndexOf(QStringLiteral("Shutdown completed, exiting.")),
                  text.lastIndexOf(QStringLiteral("Helixd Web Server Started")));
    }

    bool stopped() {
        return bhtest::waitUntil([&] { return controller->serviceState() == QProcess::NotRunning; }, 60000);
    }
};

TEST_F(ServiceEndToEndTest, GoodConfigurationRunsAndServesItsPort) {
    startController();
    ASSERT_TRUE(runningAndAnswering()) << logText();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Running"));
}

struct UnservableCase {
    const char* name;
    bool portTaken;
    bool missingCertificate;
    const char* cause; // in the service's log
};

void PrintTo(const UnservableCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceThatCannotServe : public ServiceEndToEndTest,
                               public ::testing::WithParamInterface<UnservableCase> {};

// The service ends by itself (status 1); that is no crash, so it is not started again.
TEST_P(ServiceThatCannotServe, EndsAndShowsStoppedWithoutAnotherStart) {
    const auto& c = GetParam();
    QTcpServer holder;
    if (c.portTaken) ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, port));
    if (c.missingCertificate) {
        setValue(ENABLE_SSL, QStringLiteral("1"));
        setValue(SSL_CERT_PATH, home.filePath(QStringLiteral("none.crt")));
        setValue(SSL_KEY_PATH, home.filePath(QStringLiteral("none.key")));
    }
    startController();
    ASSERT_TRUE(bhtest::waitUntil([&] { return serviceLog().contains(QStringLiteral("Shutdown completed")); },
                                  60000))
        << serviceLog().toStdString();
    ASSERT_TRUE(stopped()) << logText();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
    EXPECT_TRUE(serviceLog().contains(QStringLiteral("No web server is running")));
    EXPECT_TRUE(serviceLog().contains(QString::fromUtf8(c.cause))) << serviceLog().toStdString();

    // A crash would be followed by a start after 2 s.
    bhtest::spin(2600);
    EXPECT_EQ(log.count(QStringLiteral("Started Process!")), 1) << logText();
    EXPECT_EQ(log.count(QStringLiteral("Process crashed!")), 0);
    EXPECT_EQ(controller->serviceState(), QProcess::NotRunning);
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceThatCannotServe,
                         ::testing::Values(UnservableCase{"TakenPort", true, false, "Address already in use"},
                                           UnservableCase{"MissingCertificate", false, true,
                                                          "none.crt and key"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop and Restart ask the service to end, and it stops in order: its log ends with its shutdown lines
// each time, and the restarted service serves again.
TEST_F(ServiceEndToEndTest, StopAndRestartLetTheServiceStopInOrder) {
    startController();
    ASSERT_TRUE(runningAndAnswering()) << logText();

    findAction(&menu, QStringLiteral("Stop"))->trigger();
    ASSERT_TRUE(stopped()) << logText();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
    expectEveryRunStoppedInOrder(1);

    findAction(&menu, QStringLiteral("Start"))->trigger();
    ASSERT_TRUE(runningAndAnswering()) << logText();
    findAction(&menu, QStringLiteral("Restart"))->trigger();
    ASSERT_TRUE(bhtest::waitUntil([&] { return log.count(QStringLiteral("Started Process!")) == 3; }, 60000))
        << logText();
    ASSERT_TRUE(runningAndAnswering()) << logText();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Running"));
    // The running service's lines reach the file with its periodic flush.
    ASSERT_TRUE(bhtest::waitUntil(
        [&] { return serviceLog().count(QStringLiteral("Helixd Web Server Started")) == 3; }, 60000))
        << serviceLog().toStdString();
    // The second service stopped in order before the third started.
    const QString text = serviceLog();
    EXPECT_EQ(text.count(QStringLiteral("Shutdown completed, exiting.")), 2) << text.toStdString();
    EXPECT_LT(text.lastIndexOf(QStringLiteral("Shutdown completed, exiting.")),
              text.lastIndexOf(QStringLiteral("Starting Helixd Service")));

    findAction(&menu, QStringLiteral("Stop"))->trigger();
    ASSERT_TRUE(stopped()) << logText();
    expectEveryRunStoppedInOrder(3);
    EXPECT_EQ(log.count(QStringLiteral("The service did not stop in time; killing it.")), 0);
}

// The service takes its time to stop in order; what the user chooses meanwhile is not lost. Stop during a
// Restart leaves it stopped; Start during a Stop brings it back once the old one has ended.
TEST_F(ServiceEndToEndTest, ChoicesWhileTheServiceStopsTakeEffectWhenItHasEnded) {
    startController();
    ASSERT_TRUE(runningAndAnswering()) << logText();

    findAction(&menu, QStringLiteral("Restart"))->trigger();
    findAction(&menu, QStringLiteral("Stop"))->trigger();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopping"));
    ASSERT_TRUE(stopped()) << logText();
    // A start that the end of the stop would run is queued by then.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(controller->serviceState(), QProcess::NotRunning) << logText();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopped"));
    EXPECT_EQ(log.count(QStringLiteral("Started Process!")), 1);
    EXPECT_FALSE(answers());
    expectEveryRunStoppedInOrder(1);

    findAction(&menu, QStringLiteral("Start"))->trigger();
    ASSERT_TRUE(runningAndAnswering()) << logText();
    findAction(&menu, QStringLiteral("Stop"))->trigger();
    findAction(&menu, QStringLiteral("Start"))->trigger();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Stopping"));
    ASSERT_TRUE(bhtest::waitUntil([&] { return log.count(QStringLiteral("Started Process!")) == 3; }, 60000))
        << logText();
    ASSERT_TRUE(runningAndAnswering()) << logText();
    EXPECT_EQ(statusTitle(), QStringLiteral("Helixd Service Running"));
    EXPECT_EQ(log.count(QStringLiteral("The service did not stop in time; killing it.")), 0);
}

// The URL list shows the port the running service serves: a Save that is not applied yet leaves it as it
// is, and the restart that applies it moves it.
TEST_F(ServiceEndToEndTest, UrlListShowsThePortTheRunningServiceServes) {
    startController();
    UrlDialog urls;
    connectUrlDialogToService(controller.get(), &urls);
    ASSERT_TRUE(runningAndAnswering()) << logText();
    const QString host = QHostInfo::localHostName().toLower();
    auto shown = [&] { return bhtest::visibleUrl(urls.shownLinks().at(0)); };
    const quint16 first = port;
    EXPECT_EQ(shown(), QStringLiteral("http://%1:%2/").arg(host).arg(first));

    const quint16 second = freePort();
    ASSERT_NE(second, 0);
    SettingsPane* pane = controller->getSettingsPane();
    bhtest::ModalResponder responder;
    bhtest::ModalResponder::Seen prompt;
    responder.push(responder.pressOnMessageBox(QMessageBox::No, &prompt));
    pane->findChild<QLineEdit*>(QStringLiteral("serverPort"))->setText(QString::number(second));
    pane->findChild<QDialogButtonBox*>(QStringLiteral("dialogControls"))
        ->button(QDialogButtonBox::Save)
        ->click();
    EXPECT_EQ(prompt.count, 1);
    EXPECT_EQ(getValue(SERVER_PORT), QString::number(second));
    EXPECT_EQ(shown(), QStringLiteral("http://%1:%2/").arg(host).arg(first));
    EXPECT_TRUE(answersOn(first));

    findAction(&menu, QStringLiteral("Restart"))->trigger();
    port = second;
    ASSERT_TRUE(runningAndAnswering()) << logText();
    EXPECT_EQ(shown(), QStringLiteral("http://%1:%2/").arg(host).arg(second));
    EXPECT_FALSE(answersOn(first));
}

} // namespace
