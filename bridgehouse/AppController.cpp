#include "AppController.h"

#include "AppSettings.h"
#include "SettingsPane.h"
#include "TaskbarMenu.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace {
constexpr int kCrashRestartDelayMs = 2000;
} // namespace

AppController::AppController(TaskbarMenu* menu_, const QString& serviceProgram)
    : QObject(nullptr), menu(menu_),
      serviceProgramPath(serviceProgram.isEmpty() ? defaultServiceProgramPath() : serviceProgram) {
    settingsPane = new SettingsPane(nullptr);
    settingsPane->setWindowFlags(Qt::Dialog);
    settingsPane->setWindowTitle(QStringLiteral("Bridgehouse Settings"));

    connect(settingsPane, &SettingsPane::sig_settingsUpdated, this, &AppController::_slot_settingsUpdated);
    connect(menu, &TaskbarMenu::settingsActionSelected, this, &AppController::settingsActionSelected);
    connect(menu, &TaskbarMenu::openActionSelected, this, &AppController::openActionSelected);
    connect(menu, &TaskbarMenu::startActionSelected, this, &AppController::startActionSelected);
    connect(menu, &TaskbarMenu::stopActionSelected, this, &AppController::stopActionSelected);
    connect(menu, &TaskbarMenu::restartActionSelected, this, &AppController::restartActionSelected);

    process = new QProcess(nullptr);
    process->setProcessChannelMode(QProcess::MergedChannels);
    // The service's output is never read; sending it nowhere keeps it from piling up in a pipe buffer.
    process->setStandardOutputFile(QProcess::nullDevice());
    // The service must not outlive the application, also when the application is killed or crashes: it would
    // hold the port, and the next instance's service could not bind it. Runs in the child before exec.
    const pid_t application = ::getpid();
    process->setChildProcessModifier([application] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != application) ::_exit(127);
    });
    connect(process, &QProcess::stateChanged, this, &AppController::processStateChanged);

    stopTimer = new QTimer(this);
    stopTimer->setSingleShot(true);
    connect(stopTimer, &QTimer::timeout, this, &AppController::_slot_stopTimedOut);

    crashRestartTimer = new QTimer(this);
    crashRestartTimer->setSingleShot(true);
    crashRestartTimer->setInterval(kCrashRestartDelayMs);
    connect(crashRestartTimer, &QTimer::timeout, this, &AppController::startActionSelected);

    startActionSelected();
}

AppController::~AppController() {
    crashRestartTimer->stop();
    startAfterStop = false;
    if (process) {
        _detachCrashHandler();
        disconnect(process, nullptr, this, nullptr);
        // The service stops in order, as on Stop; only one that does not is killed. A stop already under
        // way gets only the rest of its time, so that quitting never takes longer than one stop.
        if (process->state() != QProcess::NotRunning) {
            int waitMs = kStopTimeoutMs;
            if (!stopping)
                process->terminate();
            else
                waitMs = stopTimer->isActive() ? stopTimer->remainingTime() : 0;
            if (!process->waitForFinished(waitMs)) {
                process->kill();
                process->waitForFinished(kKillWaitMs);
            }
        }
        delete process;
    }
    delete settingsPane;
}

QString AppController::defaultServiceProgramPath() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/helixd_service");
}

SettingsPane* AppController::getSettingsPane() {
    return settingsPane;
}

QProcess::ProcessState AppController::serviceState() const {
    return process->state();
}

bool AppController::serviceStopping() const {
    return stopping;
}

QStringList AppController::serviceArguments() const {
    return processArguments;
}

QString AppController::serviceScheme() const {
    return startedScheme;
}

quint16 AppController::servicePort() const {
    return startedPort;
}

void AppController::settingsActionSelected() {
    qDebug() << "Settings Button Pressed.";
    settingsPane->Refresh();
    settingsPane->show();
    settingsPane->activateWindow();
    settingsPane->raise();
}

QUrl AppController::guiUrl(const QString& path) const {
    QString scheme = startedScheme;
    QString host = startedAddress;
    quint16 port = startedPort;
    if (scheme.isEmpty()) {
        const AppSettings::ConfigStore_t config = AppSettings::getConfigStore();
        scheme = AppSettings::serverScheme(config);
        host = QString::fromStdString(config.httpServer.address);
        port = config.httpServer.port;
    }
    // A service bound to every address answers on the loopback one.
    if (host == QStringLiteral("0.0.0.0")) host = QStringLiteral("127.0.0.1");
    QUrl url;
    url.setScheme(scheme);
    url.setHost(host, QUrl::DecodedMode);
    url.setPort(port);
    url.setPath(QStringLiteral("/gui/") + path, QUrl::DecodedMode);
    return url;
}

void AppController::openActionSelected(QString path) {
    qDebug() << "Open Button Pressed.";
    QDesktopServices::openUrl(guiUrl(path));
}

void AppController::_attachCrashHandler() {
    connect(process, &QProcess::errorOccurred, this, &AppController::processError, Qt::UniqueConnection);
}

void AppController::_detachCrashHandler() {
    disconnect(process, &QProcess::errorOccurred, this, &AppController::processError);
}

void AppController::startActionSelected() {
    qDebug() << "Start Button Pressed.";
    if (!processLock.tryLock()) {
        qDebug() << "Still processing previous start request, no action taken.";
        return;
    }
    // A start by the user stands in for the one a crash scheduled.
    _cancelPendingStart();
    if (stopping) {
        startAfterStop = true;
        qDebug() << "The service is stopping; it will be started once it has stopped.";
        processLock.unlock();
        return;
    }
    // Also for the start that the end of a stop has scheduled and not run yet.
    startAfterStop = false;
    if (process->state() != QProcess::NotRunning) {
        qDebug() << "Not starting process, it's already started";
    } else {
        _startProcess();
        qDebug() << "Started Process!";
    }
    processLock.unlock();
    _detachCrashHandler();
    _attachCrashHandler();
}

void AppController::stopActionSelected() {
    qDebug() << "Stop Button Pressed.";
    if (!processLock.tryLock()) {
        qDebug() << "Still processing previous stop request, no action taken.";
        return;
    }
    // A service that crashed is not running, but is due to be started again: Stop ends that too, and a
    // start chosen during a stop under way.
    _cancelPendingStart();
    startAfterStop = false;
    if (stopping) {
        qDebug() << "The service is already stopping; it stays stopped.";
    } else if (process->state() != QProcess::NotRunning) {
        _detachCrashHandler();
        _stopProcess();
        qDebug() << "Stopped Process!";
    } else {
        qDebug() << "Not stopping process, it's already stopped";
    }
    processLock.unlock();
}

void AppController::restartActionSelected() {
    qDebug() << "Restart Button Pressed.";
    if (!processLock.tryLock()) {
        qDebug() << "Still processing previous restart request, no action taken.";
        return;
    }
    _cancelPendingStart();
    // The new service starts once the old one has ended (processStateChanged), unless a later choice
    // made during the stop says otherwise.
    if (stopping) {
        startAfterStop = true;
        qDebug() << "The service is stopping; it will be started once it has stopped.";
        processLock.unlock();
        return;
    }
    if (process->state() != QProcess::NotRunning) {
        _detachCrashHandler();
        startAfterStop = true;
        _stopProcess();
        qDebug() << "Stopped Process!";
        processLock.unlock();
        return;
    }
    startAfterStop = false;
    _startProcess();
    qDebug() << "Started Process!";
    processLock.unlock();
    _attachCrashHandler();
}

void AppController::_stopProcess() {
    stopping = true;
    process->terminate();
    stopTimer->start(kStopTimeoutMs);
    _showState(process->state());
}

void AppController::_cancelPendingStart() {
    if (!crashRestartTimer->isActive()) return;
    crashRestartTimer->stop();
    qDebug() << "Cancelled the automatic start after the crash.";
}

void AppController::_slot_stopTimedOut() {
    if (process->state() == QProcess::NotRunning) return;
    qDebug() << "The service did not stop in time; killing it.";
    process->kill();
}

void AppController::_slot_startAfterStop() {
    // A choice made after the end (Start, Stop or Restart) has already taken its place.
    if (!startAfterStop) return;
    startAfterStop = false;
    if (process->state() != QProcess::NotRunning) return;
    _startProcess();
    qDebug() << "Started Process!";
    _attachCrashHandler();
}

void AppController::_startProcess() {
    _updateMenu();
    _buildAndSetProcessArguments();
    qDebug() << "Starting process:" << serviceProgramPath;
    qDebug() << "Arguments:" << processArguments;
    emit sig_serviceStarting(startedScheme, startedPort);
    process->start(serviceProgramPath, processArguments, QIODevice::ReadWrite);
}

void AppController::_buildAndSetProcessArguments() {
    processArguments.clear();
    // One read of the store gives both the arguments and what is shown of them: the settings may be saved
    // again while this service runs, and the stored port text may be one the service is not given.
    const AppSettings::ConfigStore_t config = AppSettings::getConfigStore();
    startedScheme = AppSettings::serverScheme(config);
    startedAddress = QString::fromStdString(config.httpServer.address);
    startedPort = config.httpServer.port;
    const QString configData = AppSettings::configData(config);
    if (!configData.isEmpty()) {
        processArguments << QStringLiteral("--config-data") << configData;
    }
    const QStringList files =
        AppSettings::getValue(AppSettings::CONFIG_FILE).split(QLatin1Char(';'), Qt::KeepEmptyParts);
    for (const QString& file : files) {
        if (!file.isEmpty()) processArguments << QStringLiteral("--config-file") << file;
    }
}

void AppController::_updateMenu() {
    menu->setURLsEnabled(AppSettings::getValue(AppSettings::SERVER_ADDRESS) == QStringLiteral("0.0.0.0"));
}

void AppController::processError(QProcess::ProcessError error) {
    if (error != QProcess::Crashed) return;
    qDebug() << "Process crashed!";
    crashRestartTimer->start();
}

void AppController::processStateChanged(QProcess::ProcessState newState) {
    qDebug() << "Service state changed: " << newState;
    if (newState == QProcess::NotRunning) {
        stopTimer->stop();
        if (stopping) {
            stopping = false;
            // The start goes on outside the process object's own signal emission.
            if (startAfterStop) QTimer::singleShot(0, this, &AppController::_slot_startAfterStop);
        }
    }
    _showState(newState);
}

void AppController::_showState(QProcess::ProcessState state) {
    if (stopping && state != QProcess::NotRunning)
        menu->setServiceStopping();
    else
        menu->setServiceStatus(state);
}

void AppController::_slot_settingsUpdated(bool stored) {
    qDebug() << "AppController got the message";
    // A service on its way down is not offered a restart: the next start, chosen or not yet, reads the
    // saved settings anyway.
    if (!stored || stopping || process->state() != QProcess::Running) return;
    const auto answer =
        QMessageBox::warning(nullptr, tr("Bridgehouse"),
                             tr("Bridgehouse is currently running! \nWould you like to restart and apply the "
                                "new settings?"),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer == QMessageBox::Yes) restartActionSelected();
}
