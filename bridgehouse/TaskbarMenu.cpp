/*
 * Builds the tray icon's menu and keeps its status entry in step with the service. The constructor
 * makes every entry a child of the menu and turns each one into a signal of the menu, except Quit,
 * which ends the event loop itself. attachToTrayIcon has to be called once for the menu to appear
 * at all. After that, the controller calls setServiceStatus, setServiceStopping and setURLsEnabled
 * to change the status title, its icon and whether Show URLs can be chosen.
 */
#include "TaskbarMenu.h"

#include <QCoreApplication>
#include <QCursor>
#include <QSystemTrayIcon>

TaskbarMenu::TaskbarMenu(QWidget* parent)
    : QMenu(parent), stoppedIcon(QStringLiteral(":/resources/reddot.png")),
      runningIcon(QStringLiteral(":/resources/greendot.png")) {
    // A disabled entry says why in its tooltip; menus show none unless asked to.
    setToolTipsVisible(true);
    // The title "Stopped" and the red icon stay only until the first setServiceStatus call
    // replaces them.
    statusMenu = new QMenu(tr("Stopped"), this);
    startAction = new QAction(tr("Start"), this);
    stopAction = new QAction(tr("Stop"), this);
    restartAction = new QAction(tr("Restart"), this);
    openAction = new QAction(tr("Open Bridgehouse"), this);
    preferencesAction = new QAction(tr("Preferences"), this);
    showUrlsAction = new QAction(tr("Show URLs"), this);
    quitAction = new QAction(tr("Quit Bridgehouse"), this);

    statusMenu->setIcon(stoppedIcon);
    statusMenu->addAction(startAction);
    statusMenu->addAction(stopAction);
    statusMenu->addAction(restartAction);
    addMenu(statusMenu);
    addSeparator();
    openAction->setIcon(QIcon(QStringLiteral(":/resources/Bridgehouse_icon.png")));
    addAction(openAction);
    addSeparator();
    addAction(preferencesAction);
    addSeparator();
    addAction(showUrlsAction);
    addSeparator();
    addAction(quitAction);

    // Quit goes straight to the application's quit instead of through a menu signal, so no
    // controller slot has to be connected for the menu to end the program.
    connect(quitAction, &QAction::triggered, QCoreApplication::instance(), &QCoreApplication::quit);
    connect(openAction, &QAction::triggered, this, &TaskbarMenu::openBridgehouseActionSelected);
    connect(preferencesAction, &QAction::triggered, this, &TaskbarMenu::settingsActionSelected);
    connect(showUrlsAction, &QAction::triggered, this, &TaskbarMenu::showUrlsActionSelected);
    connect(startAction, &QAction::triggered, this, &TaskbarMenu::startActionSelected);
    connect(stopAction, &QAction::triggered, this, &TaskbarMenu::stopActionSelected);
    connect(restartAction, &QAction::triggered, this, &TaskbarMenu::restartActionSelected);
}

void TaskbarMenu::attachToTrayIcon(QSystemTrayIcon* icon) {
    icon->setContextMenu(this);
    connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A right click already opens the context menu; this also opens it on a plain left click,
        // at the pointer's current position.
        if (reason == QSystemTrayIcon::Trigger) popup(QCursor::pos());
    });
}

void TaskbarMenu::openBridgehouseActionSelected() {
    // The "bridgehouse" path is fixed here, so this slot can be connected to anything that needs
    // no argument.
    emit openActionSelected(QStringLiteral("bridgehouse"));
}

void TaskbarMenu::setURLsEnabled(bool enabled) {
    showUrlsAction->setEnabled(enabled);
    // The tooltip is cleared when the entry is enabled, so the reason shows only while it applies;
    // it is visible only because the constructor turned tooltips on.
    showUrlsAction->setToolTip(enabled ? QString() : tr("Disabled when configured to localhost (127.0.0.1)"));
}

void TaskbarMenu::setServiceStatus(QProcess::ProcessState state) {
    switch (state) {
    case QProcess::NotRunning:
        statusMenu->setTitle(tr("Helixd Service Stopped"));
        statusMenu->setIcon(stoppedIcon);
        break;
    // Starting keeps the red icon: green is shown only once the process has reached Running.
    case QProcess::Starting:
        statusMenu->setTitle(tr("Helixd Service Starting"));
        statusMenu->setIcon(stoppedIcon);
        break;
    case QProcess::Running:
        statusMenu->setTitle(tr("Helixd Service Running"));
        statusMenu->setIcon(runningIcon);
        break;
    }
}

void TaskbarMenu::setServiceStopping() {
    statusMenu->setTitle(tr("Helixd Service Stopping"));
    statusMenu->setIcon(stoppedIcon);
}
