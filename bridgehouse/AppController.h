#pragma once
// Runs the service as a child process with the stored settings, starts it again after a crash, shows its
// state in the menu, opens its web GUI and owns the settings dialog. Nothing here waits for the child:
// a stop asks the service to end (SIGTERM), so that it stops in order, and kills it only when it has not
// ended after a time-out; a restart starts the new service once the old one has ended. While a stop is
// under way the menu says so, and Start, Stop and Restart only choose what follows its end: a start or
// none, the last choice winning. A crash is followed by a start 2 s later, which Start, Stop, Restart and
// the controller's end cancel.

#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QUrl>

class QTimer;
class SettingsPane;
class TaskbarMenu;

class AppController : public QObject {
    Q_OBJECT

public:
    // serviceProgram: the service executable; empty means defaultServiceProgramPath().
    explicit AppController(TaskbarMenu* menu, const QString& serviceProgram = QString());
    ~AppController() override;

    SettingsPane* getSettingsPane();

    // The service executable beside the application's own executable.
    static QString defaultServiceProgramPath();
    // How long the service gets to stop in order before it is killed, and then how long the kill may
    // take: the service's orderly stop waits 2 s per web server before it stops them and the device manager
    // (a web server whose clients leave replies unread, or whose handlers hang, takes up to 3 s more).
    static constexpr int kStopTimeoutMs = 10000;
    static constexpr int kKillWaitMs = 2000;
    // A page of the service's web GUI, at the scheme, address and port the service was last started with
    // (before the first start, those the next start will use), so that it is where the service listens.
    QUrl guiUrl(const QString& path) const;

    QProcess::ProcessState serviceState() const;
    // The service has been asked to end and has not ended yet.
    bool serviceStopping() const;
    QStringList serviceArguments() const;
    // The scheme and port the service was last started with (the ones its arguments gave it).
    QString serviceScheme() const;
    quint16 servicePort() const;

signals:
    // Just before each start of the service, with the scheme and port it is given.
    void sig_serviceStarting(const QString& scheme, quint16 port);

public slots:
    void settingsActionSelected();
    void openActionSelected(QString path);
    void startActionSelected();
    void stopActionSelected();
    void restartActionSelected();

private slots:
    void processStateChanged(QProcess::ProcessState newState);
    void processError(QProcess::ProcessError error);
    // stored: whether the Save stored the settings; a refused one has nothing to apply.
    void _slot_settingsUpdated(bool stored);
    void _slot_startAfterStop();
    void _slot_stopTimedOut();

private:
    void _startProcess();
    void _buildAndSetProcessArguments();
    void _updateMenu();
    void _attachCrashHandler();
    void _detachCrashHandler();
    // SIGTERM now, SIGKILL when the service still runs after the stop time-out.
    void _stopProcess();
    void _showState(QProcess::ProcessState state);
    // Drops the start that a crash scheduled, if one is pending.
    void _cancelPendingStart();

    TaskbarMenu* menu;
    SettingsPane* settingsPane;
    QMutex processLock;
    QProcess* process;
    QStringList processArguments;
    QString serviceProgramPath;
    // What the service was last started with; the scheme is empty before the first start.
    QString startedScheme;
    QString startedAddress;
    quint16 startedPort = 0;
    // From the stop request until the service has ended.
    bool stopping = false;
    // The user's last choice while stopping: start the service again once it has ended.
    bool startAfterStop = false;
    QTimer* stopTimer;
    // Runs the start that follows a crash; single-shot, so at most one start is ever pending.
    QTimer* crashRestartTimer;
};
