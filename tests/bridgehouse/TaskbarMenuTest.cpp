/*
 * Checks the tray menu: its compiled-in images, the order and text of its entries, the signal each
 * entry emits, the status submenu's title and icon for each service state, the disabled Show URLs
 * entry and its tooltip, and the two ways it is opened. The menu comes either from a tray icon's
 * activation or from a window's tool button. SetUp prepares the application and registers the
 * resources before any test builds a menu, so icons load from the resource paths.
 */
#include "TaskbarMenu.h"
#include "BridgehouseTestSupport.h"
#include "MenuWindow.h"

#include <QHelpEvent>
#include <QPixmap>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QToolTip>

#include <gtest/gtest.h>

// Q_INIT_RESOURCE cannot be used inside a namespace, so the call sits in this file-level function
// outside the anonymous namespace.
static void registerResources() {
    Q_INIT_RESOURCE(bridgehouse);
}

namespace {

class TaskbarMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        bhtest::application();
        registerResources();
    }
    TaskbarMenu* makeMenu() {
        menu = std::make_unique<TaskbarMenu>(nullptr);
        return menu.get();
    }
    // The status submenu is the menu of the first entry, as the order test shows.
    QMenu* statusMenu() { return menu->actions().at(0)->menu(); }
    QAction* action(const QString& text) { return bhtest::findAction(menu.get(), text); }
    std::unique_ptr<TaskbarMenu> menu;
};

TEST_F(TaskbarMenuTest, ImagesAreCompiledIn) {
    struct Case {
        const char* path;
        int side;
    };
    for (const Case& c :
         {Case{":/resources/CorvDots-Mac.png", 100}, Case{":/resources/reddot.png", 1024},
          Case{":/resources/greendot.png", 480}, Case{":/resources/Bridgehouse_icon.png", 128}}) {
        // The exact square size shows each image loaded from the resources; a missing one gives a
        // null pixmap of size 0 by 0.
        const QPixmap image(QString::fromLatin1(c.path));
        EXPECT_EQ(image.size(), QSize(c.side, c.side)) << c.path;
    }
}

TEST_F(TaskbarMenuTest, EntriesStandInOrderWithTheStatusSubmenuFirst) {
    makeMenu();
    QStringList entries;
    for (QAction* a : menu->actions())
        entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(entries, QStringList({"Stopped", "-", "Open Bridgehouse", "-", "Preferences", "-", "Show URLs",
                                    "-", "Quit Bridgehouse"}));
    QStringList status;
    for (QAction* a : statusMenu()->actions())
        status << a->text();
    EXPECT_EQ(status, QStringList({"Start", "Stop", "Restart"}));
    EXPECT_FALSE(action("Open Bridgehouse")->icon().pixmap(16).isNull());
    EXPECT_FALSE(statusMenu()->icon().pixmap(16).isNull());
}

TEST_F(TaskbarMenuTest, EachEntryEmitsItsSignalAndOpenAsksForTheBridgehousePage) {
    makeMenu();
    QSignalSpy open(menu.get(), &TaskbarMenu::openActionSelected);
    QSignalSpy settings(menu.get(), &TaskbarMenu::settingsActionSelected);
    QSignalSpy urls(menu.get(), &TaskbarMenu::showUrlsActionSelected);
    QSignalSpy start(menu.get(), &TaskbarMenu::startActionSelected);
    QSignalSpy stop(menu.get(), &TaskbarMenu::stopActionSelected);
    QSignalSpy restart(menu.get(), &TaskbarMenu::restartActionSelected);

    struct Case {
        const char* entry;
        QSignalSpy* spy;
    };
    const Case cases[] = {{"Open Bridgehouse", &open},
                          {"Preferences", &settings},
                          {"Show URLs", &urls},
                          {"Start", &start},
                          {"Stop", &stop},
                          {"Restart", &restart}};
    // Each entry must fire its own spy once and leave the others at zero; clearing after each
    // round keeps the counts per entry.
    for (const Case& c : cases) {
        action(QString::fromLatin1(c.entry))->trigger();
        for (const Case& other : cases)
            EXPECT_EQ(other.spy->count(), other.spy == c.spy ? 1 : 0) << c.entry << " -> " << other.entry;
        c.spy->clear();
    }
    action("Open Bridgehouse")->trigger();
    ASSERT_EQ(open.count(), 1);
    // The open signal carries the page name "bridgehouse" as its first argument.
    EXPECT_EQ(open.at(0).at(0).toString(), QStringLiteral("bridgehouse"));
}

TEST_F(TaskbarMenuTest, QuitEndsTheEventLoop) {
    makeMenu();
    // The zero-delay timer fires once exec has started the loop, so Quit ends a loop that is
    // running.
    QTimer::singleShot(0, [this] { action("Quit Bridgehouse")->trigger(); });
    // After ten seconds the loop is ended with 99, so a Quit that does nothing fails the test
    // instead of hanging it.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST_F(TaskbarMenuTest, StatusShowsTheServiceStateWithGreenOnlyForRunning) {
    makeMenu();
    EXPECT_EQ(statusMenu()->title(), QStringLiteral("Stopped"));
    // The cacheKey identifies the icon, so equal keys mean the same icon is still in place.
    const qint64 initialIcon = statusMenu()->icon().cacheKey();

    menu->setServiceStatus(QProcess::Starting);
    EXPECT_EQ(statusMenu()->title(), QStringLiteral("Helixd Service Starting"));
    EXPECT_EQ(statusMenu()->icon().cacheKey(), initialIcon);

    menu->setServiceStatus(QProcess::Running);
    EXPECT_EQ(statusMenu()->title(), QStringLiteral("Helixd Service Running"));
    const qint64 runningIcon = statusMenu()->icon().cacheKey();
    EXPECT_NE(runningIcon, initialIcon);

    // QProcess::ProcessState has no value 7, so the title and the green icon are left as they
    // were.
    menu->setServiceStatus(static_cast<QProcess::ProcessState>(7));
    EXPECT_EQ(statusMenu()->title(), QStringLiteral("Helixd Service Running"));
    EXPECT_EQ(statusMenu()->icon().cacheKey(), runningIcon);

    menu->setServiceStopping();
    EXPECT_EQ(statusMenu()->title(), QStringLiteral("Helixd Service Stopping"));
    EXPECT_EQ(statusMenu()->icon().cacheKey(), initialIcon);

    menu->setServiceStatus(QProcess::NotRunning);
    EXPECT_EQ(statusMenu()->title(), QStringLiteral("Helixd Service Stopped"));
    EXPECT_EQ(statusMenu()->icon().cacheKey(), initialIcon);

    // The three status actions stay enabled after every state change above.
    for (const char* entry : {"Start", "Stop", "Restart"})
        EXPECT_TRUE(action(QString::fromLatin1(entry))->isEnabled()) << entry;
}

TEST_F(TaskbarMenuTest, ShowUrlsIsDisabledWithItsReason) {
    makeMenu();
    const QString reason = QStringLiteral("Disabled when configured to localhost (127.0.0.1)");
    menu->setURLsEnabled(false);
    EXPECT_FALSE(action("Show URLs")->isEnabled());
    EXPECT_EQ(action("Show URLs")->toolTip(), reason);
    menu->setURLsEnabled(true);
    EXPECT_TRUE(action("Show URLs")->isEnabled());
    // When enabled the tooltip is something other than the reason.
    EXPECT_NE(action("Show URLs")->toolTip(), reason);
}

// The reason shows when the pointer rests on the disabled entry: a menu shows no tooltips unless asked to.
TEST_F(TaskbarMenuTest, DisabledShowUrlsShowsItsReasonAsATooltip) {
    makeMenu();
    menu->setURLsEnabled(false);
    menu->popup(QPoint(0, 0));
    ASSERT_TRUE(bhtest::waitUntil([&] { return menu->isVisible(); }));
    const QPoint at = menu->actionGeometry(action("Show URLs")).center();
    // The help event is sent synchronously at the centre of the disabled entry, as a resting
    // pointer would trigger it.
    QHelpEvent hover(QEvent::ToolTip, at, menu->mapToGlobal(at));
    QCoreApplication::sendEvent(menu.get(), &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Disabled when configured to localhost (127.0.0.1)"));
    QToolTip::hideText();
    menu->hide();
}

// On Linux trays a left click is how users open the menu; the right click opens the same one.
TEST_F(TaskbarMenuTest, TrayIconOpensTheMenuOnALeftClick) {
    makeMenu();
    QSystemTrayIcon icon;
    menu->attachToTrayIcon(&icon);
    EXPECT_EQ(icon.contextMenu(), menu.get());
    // A double click does not open the menu; only Trigger, the left click, pops it up.
    emit icon.activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(menu->isVisible());
    emit icon.activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(bhtest::waitUntil([&] { return menu->isVisible(); }));
    menu->hide();
}

TEST_F(TaskbarMenuTest, WithoutATrayTheMenuIsOfferedInAWindowWhoseClosingQuits) {
    makeMenu();
    // The window puts the menu on its "menuButton" tool button.
    MenuWindow window(menu.get(), QIcon(QStringLiteral(":/resources/Bridgehouse_icon.png")));
    auto* button = window.findChild<QToolButton*>(QStringLiteral("menuButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->menu(), menu.get());
    window.show();
    // Closing the window must end the loop with 0; the ten-second timer exits with 99 if it does
    // not.
    QTimer::singleShot(0, [&window] { window.close(); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

} // namespace
