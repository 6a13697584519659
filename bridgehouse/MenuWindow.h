#pragma once
// Where the desktop has no tray host, the menu of the tray icon is offered in this small window instead.
// Closing it ends the application, since nothing else would be left to reach the menu.

#include <QWidget>

class QMenu;

class MenuWindow : public QWidget {
    Q_OBJECT

public:
    MenuWindow(QMenu* menu, const QIcon& icon, QWidget* parent = nullptr);

protected:
    void closeEvent(QCloseEvent* event) override;
};
