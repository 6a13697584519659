// Bridgehouse: runs the service in the background and offers its controls in the menu bar (tray).

#include "AppController.h"
#include "MenuWindow.h"
#include "QNetworkInterfaceList.h"
#include "QuitOnSignal.h"
#include "RunGuard.h"
#include "TaskbarMenu.h"
#include "UrlDialog.h"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <memory>

namespace {
// Fixed for every build, so all builds of the application exclude each other.
constexpr char kApplicationKey[] = "5f0c2a8e-3d71-4b96-a1e4-9c2d7b08e615";
constexpr int kAnotherInstanceRuns = -48;
constexpr int kInterfacePollMs = 200;
// A start while the last instance is quitting waits for it: it holds the guard until its service has
// ended, which takes at most the stop's time-out and the kill after it.
constexpr std::chrono::milliseconds kQuittingInstanceWait{AppController::kStopTimeoutMs +
                                                          AppController::kKillWaitMs + 3000};

// The guard's keys name the user, so one user's instance never blocks another's. A test may give its own
// key so that it never meets an instance the user runs.
QString instanceKey() {
    const QByteArray testKey = qgetenv("BRIDGEHOUSE_INSTANCE_KEY");
    const QString key = testKey.isEmpty() ? QString::fromLatin1(kApplicationKey) : QString::fromUtf8(testKey);
    return key + QStringLiteral("-uid") + QString::number(::getuid());
}
} // namespace

int main(int argc, char* argv[]) {
    Q_INIT_RESOURCE(bridgehouse);

    RunGuard guard(instanceKey());
    if (!guard.tryToRun(kQuittingInstanceWait)) return kAnotherInstanceRuns;

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QStringLiteral("Corvanta"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("corvanta.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Bridgehouse"));
    QuitOnSignal quitOnSignal;

    QIcon trayImage(QStringLiteral(":/resources/CorvDots-Mac.png"));
    trayImage.setIsMask(true);

    // Everything below lives until the event loop has ended; it is destroyed in reverse order of creation,
    // before the application object it needs.
    auto menu = std::make_unique<TaskbarMenu>(nullptr);
    auto trayIcon = std::make_unique<QSystemTrayIcon>();
    std::unique_ptr<MenuWindow> menuWindow;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        menu->attachToTrayIcon(trayIcon.get());
        trayIcon->setIcon(trayImage);
        trayIcon->show();
    } else {
        menuWindow = std::make_unique<MenuWindow>(menu.get(),
                                                  QIcon(QStringLiteral(":/resources/Bridgehouse_icon.png")));
        menuWindow->show();
    }

    auto interfaceList = std::make_unique<QNetworkInterfaceList>();
    auto pollTimer = std::make_unique<QTimer>();
    QObject::connect(pollTimer.get(), &QTimer::timeout, interfaceList.get(),
                     &QNetworkInterfaceList::qtUpdate);

    auto urlDialog = std::make_unique<UrlDialog>(nullptr);
    connectUrlDialogToNetworkList(interfaceList.get(), urlDialog.get());
    QObject::connect(menu.get(), &TaskbarMenu::showUrlsActionSelected, urlDialog.get(), &QWidget::show);
    QObject::connect(menu.get(), &TaskbarMenu::showUrlsActionSelected, urlDialog.get(), &QWidget::raise);

    auto controller = std::make_unique<AppController>(menu.get());
    // The links follow the service as started, so a Save that is not applied yet leaves them as they are.
    connectUrlDialogToService(controller.get(), urlDialog.get());

    pollTimer->start(kInterfacePollMs);

    const int result = app.exec();
    // Ending from here on: a new instance started meanwhile waits for this one instead of giving up, and
    // nothing of this one stays on screen while its service stops.
    guard.markQuitting();
    pollTimer->stop();
    trayIcon->hide();
    if (menuWindow) menuWindow->hide();
    controller.reset();
    Q_CLEANUP_RESOURCE(bridgehouse);
    return result;
}
