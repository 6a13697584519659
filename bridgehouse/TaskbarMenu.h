#pragma once
// The menu of the menu-bar (tray) icon: service status with Start/Stop/Restart, Open, Preferences,
// Show URLs and Quit. It only emits signals; the controller decides what each entry does.

#include <QIcon>
#include <QMenu>
#include <QProcess>

class QSystemTrayIcon;

class TaskbarMenu : public QMenu {
    Q_OBJECT

public:
    explicit TaskbarMenu(QWidget* parent = nullptr);

    void setServiceStatus(QProcess::ProcessState state);
    // The service has been asked to end and has not ended yet; the next setServiceStatus replaces this.
    void setServiceStopping();
    // Makes this the icon's menu, opened by a right click and, as Linux trays expect, by a left click too.
    void attachToTrayIcon(QSystemTrayIcon* icon);

signals:
    void openActionSelected(QString path);
    void settingsActionSelected();
    void showUrlsActionSelected();
    void startActionSelected();
    void stopActionSelected();
    void restartActionSelected();

public slots:
    void openBridgehouseActionSelected();
    void setURLsEnabled(bool enabled);

private:
    QMenu* statusMenu;
    QAction* startAction;
    QAction* stopAction;
    QAction* restartAction;
    QAction* openAction;
    QAction* preferencesAction;
    QAction* showUrlsAction;
    QAction* quitAction;
    QIcon stoppedIcon;
    QIcon runningIcon;
};
