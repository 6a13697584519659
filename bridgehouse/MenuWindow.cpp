/*
 * Builds a window holding a single tool button that carries the given menu, and ends the
 * application when the window is closed.
 */
#include "MenuWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

MenuWindow::MenuWindow(QMenu* menu, const QIcon& icon, QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Bridgehouse"));
    setWindowIcon(icon);
    auto* button = new QToolButton(this);
    button->setObjectName(QStringLiteral("menuButton"));
    button->setText(tr("Bridgehouse"));
    button->setIcon(icon);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A click opens the menu at once rather than needing a separate arrow.
    button->setPopupMode(QToolButton::InstantPopup);
    button->setMenu(menu);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(button);
}

void MenuWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    QCoreApplication::quit();
}
