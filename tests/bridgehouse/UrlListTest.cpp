/*
 * Tests the keyed difference engine on plain items, and then the URL dialog that is built on it. A
 * Recorder turns each added, removed and changed callback into a short text event, so a table of
 * snapshots can be checked one step at a time. The dialog tests build links from addresses and
 * interfaces, read back their visible URLs, and check which address entries qualify and which log
 * lines they leave. The network tests move the process into a private network namespace and shape
 * a veth pair with the ip tool. After each change they call list.qtUpdate() and read the dialog's
 * links, whose first entry is the host link.
 */
#include "AppSettings.h"
#include "BridgehouseTestSupport.h"
#include "DifferentialDelegate.h"
#include "QNetworkInterfaceList.h"
#include "UrlDialog.h"

#include <QHostInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace AppSettings;

// ---- the difference engine on plain elements ----

struct Item {
    int key;
    std::string value;
    bool operator==(const Item&) const = default;
};

// Each event is a sign, the key and the value. A change is written as ~key old>new, so key 2 going
// from b to B gives ~2b>B.
class Recorder : public MapDifferentiatorSelfDelegate<std::vector<Item>, int> {
public:
    // The snapshot lambda copies *current at every update, so the vector it points to must outlive
    // the recorder. The key lambda decides whether a differing item counts as a change or as a
    // removal plus an addition.
    explicit Recorder(std::vector<Item>* current)
        : MapDifferentiatorSelfDelegate([current] { return *current; }, [](const Item& i) { return i.key; }) {
    }
    void added(const Item& i) override { events.push_back("+" + std::to_string(i.key) + i.value); }
    void removed(const Item& i) override { events.push_back("-" + std::to_string(i.key) + i.value); }
    void changed(const Item& n, const Item& o) override {
        events.push_back("~" + std::to_string(n.key) + o.value + ">" + n.value);
    }
    std::vector<std::string> events;
};

TEST(DifferentialTest, ReportsAddedRemovedAndChangedInKeyOrder) {
    struct Step {
        std::vector<Item> current;
        std::vector<std::string> expected;
    };
    // Step 0 is given out of order yet is reported as +1a +2b +3c. Step 1 only reorders the same
    // items and reports nothing. Step 2 interleaves a change, a removal and an addition by
    // ascending key.
    const std::vector<Step> steps = {
        {{{3, "c"}, {1, "a"}, {2, "b"}}, {"+1a", "+2b", "+3c"}},
        {{{1, "a"}, {2, "b"}, {3, "c"}}, {}},
        {{{2, "B"}, {4, "d"}, {1, "a"}}, {"~2b>B", "-3c", "+4d"}},
        {{{0, "z"}, {4, "d"}}, {"+0z", "-1a", "-2B"}},
        {{}, {"-0z", "-4d"}},
        {{{7, "x"}}, {"+7x"}},
    };
    // Declared before the recorder, so it is destroyed after it and stays valid for the recorder's
    // whole life.
    std::vector<Item> current;
    Recorder recorder(&current);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        current = steps[i].current;
        // Cleared on every step, so each expectation sees only the events of that one update.
        recorder.events.clear();
        recorder.update();
        EXPECT_EQ(recorder.events, steps[i].expected) << "step " << i;
    }
}

// ---- links and what qualifies for one ----

class UrlDialogTest : public ::testing::Test {
protected:
    bhtest::ScopedSettingsStore store;
    // Collects log lines, which the tests count by their exact text or print through lines() when
    // an expectation fails.
    bhtest::LogCapture log;
    // Defaults are stored before each test, so a test that sets neither ENABLE_SSL nor SERVER_PORT
    // sees http and 9005 in its links.
    void SetUp() override { storeDefaults(); }
};

using bhtest::visibleUrl;

TEST_F(UrlDialogTest, LinkShowsItsUrlWithTheGivenSchemeAndPort) {
    QWidget parent;
    struct Case {
        const char* scheme;
        quint16 port;
        const char* url;
    };
    // Port 65535, the top of the quint16 range, still appears unchanged in the URL.
    for (const Case& c :
         {Case{"http", 9005, "http://10.0.0.2:9005/"}, Case{"https", 8443, "https://10.0.0.2:8443/"},
          Case{"http", 65535, "http://10.0.0.2:65535/"}}) {
        QLabel* label =
            linkFromAddress(&parent, QStringLiteral("10.0.0.2"), QString::fromLatin1(c.scheme), c.port);
        // The href and the shown text carry the same URL, with a slash after the port.
        EXPECT_EQ(label->text(), QStringLiteral("<a href=\"%1\">%1</a>").arg(c.url));
        EXPECT_TRUE(label->openExternalLinks());
        EXPECT_EQ(label->parentWidget(), &parent);
    }

    // An IPv6 address is put in brackets before the port, as URL syntax requires.
    QNetworkAddressEntry v6;
    v6.setIp(QHostAddress(QStringLiteral("2001:db8::7")));
    EXPECT_EQ(visibleUrl(linkFromInterface(&parent, v6, QStringLiteral("http"), 9005)),
              QStringLiteral("http://[2001:db8::7]:9005/"));

    QLabel* old = linkFromAddress(&parent, QStringLiteral("myhost"), QStringLiteral("http"), 9005);
    // The label that updateHyperlink returns keeps the parent and the host but takes the new
    // scheme and port.
    QLabel* updated = updateHyperlink(old, QStringLiteral("https"), 4443);
    EXPECT_EQ(visibleUrl(updated), QStringLiteral("https://myhost:4443/"));
    EXPECT_EQ(updated->parentWidget(), &parent);
}

// Until the service's scheme and port are known, the links carry those the stored settings give it: the
// default port for a stored text that is no port.
TEST_F(UrlDialogTest, NewDialogUsesTheSchemeAndPortTheServiceIsGiven) {
    struct Case {
        const char* ssl;
        const char* port;
        const char* url;
    };
    // 99999 lies beyond any 16-bit port, so with SSL on the link becomes https at 9005. An empty
    // port also gives 9005.
    for (const Case& c : {Case{"0", "9005", "http://%1:9005/"}, Case{"1", "8443", "https://%1:8443/"},
                          Case{"1", "99999", "https://%1:9005/"}, Case{"0", "", "http://%1:9005/"}}) {
        setValue(ENABLE_SSL, c.ssl);
        setValue(SERVER_PORT, c.port);
        // A new dialog for each case picks up the settings that case just stored.
        UrlDialog dialog;
        // Link 0 is the host link, which carries the lowercased local host name.
        EXPECT_EQ(visibleUrl(dialog.shownLinks().at(0)),
                  QString::fromLatin1(c.url).arg(QHostInfo::localHostName().toLower()))
            << c.port;
    }
}

// The host name is shown as text: markup in it neither renders nor breaks the link, and a relink keeps it.
TEST_F(UrlDialogTest, HostNameIsEscapedInTheLink) {
    QWidget parent;
    // The quote, the angle brackets and the ampersand each have to be escaped, both in the href
    // and in the text.
    const QString host = QStringLiteral("lab<b>\"x&y");
    const QString url = QStringLiteral("http://") + host + QStringLiteral(":9005/");
    QLabel* label = linkFromAddress(&parent, host, QStringLiteral("http"), 9005);
    EXPECT_EQ(label->text(), QStringLiteral("<a href=\"%1\">%1</a>").arg(url.toHtmlEscaped()));
    QTextDocument shown;
    // Rendering the label's HTML back to plain text must give the raw URL, which shows the
    // escaping is undone exactly once.
    shown.setHtml(label->text());
    EXPECT_EQ(shown.toPlainText(), url);

    // The relinked label must render the same host, not a twice-escaped one.
    QLabel* updated = updateHyperlink(label, QStringLiteral("http"), 4443);
    QTextDocument relinked;
    relinked.setHtml(updated->text());
    EXPECT_EQ(relinked.toPlainText(), QStringLiteral("http://") + host + QStringLiteral(":4443/"));
}

TEST_F(UrlDialogTest, OnlyIPv4AddressesOutsideLinkLocalQualify) {
    UrlDialog dialog;
    struct Case {
        const char* address;
        bool shown;
        const char* log;
    };
    // Link-local IPv4 (169.254) and link-local IPv6 (fe80::) share one message. Any other IPv6
    // address, ::1 included, gets the IPv6 message. The IPv4 addresses that qualify have no log
    // line checked.
    for (const Case& c : {Case{"192.168.1.5", true, nullptr}, Case{"10.0.0.1", true, nullptr},
                          Case{"169.254.3.4", false, "disregarding link-local-address: "},
                          Case{"fe80::1", false, "disregarding link-local-address: "},
                          Case{"2001:db8::1", false, "disregarding ipv6-address: "},
                          Case{"::1", false, "disregarding ipv6-address: "}}) {
        QNetworkAddressEntry entry;
        entry.setIp(QHostAddress(QString::fromLatin1(c.address)));
        // Cleared for each case, so a count of 1 belongs to that address alone.
        log.clear();
        EXPECT_EQ(dialog.isShowable(entry), c.shown) << c.address;
        if (c.log) {
            // The expected line is the prefix followed by the address in double quotes, and it
            // must appear exactly once.
            EXPECT_EQ(log.count(QStringLiteral("%1 \"%2\"").arg(c.log, c.address)), 1)
                << log.lines().join('\n').toStdString();
        }
    }
}

TEST_F(UrlDialogTest, LoopbackNeverQualifiesAndItsRemovalFindsNothing) {
    UrlDialog dialog;
    // Uses the real lo interface of the machine that runs the test.
    const QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    ASSERT_TRUE(lo.isValid());
    EXPECT_FALSE(dialog.isShowable(lo));
    QNetworkAddressEntry entry;
    entry.setIp(QHostAddress(QStringLiteral("127.0.0.1")));
    // Adding a loopback entry leaves only the host link. Removing that entry afterwards logs that
    // nothing was found to remove.
    dialog.added({lo, entry});
    EXPECT_EQ(dialog.shownLinks().size(), 1);
    dialog.removed({lo, entry});
    EXPECT_EQ(log.count(QStringLiteral("  Removal on NOTHING.")), 1);
}

TEST_F(UrlDialogTest, HostLinkComesFirstAndOkHidesTheDialog) {
    UrlDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("URL List"));
    const QList<QLabel*> links = dialog.shownLinks();
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(visibleUrl(links.at(0)),
              QStringLiteral("http://%1:9005/").arg(QHostInfo::localHostName().toLower()));
    dialog.show();
    // The button is looked up by its object name, okButton.
    QPushButton* ok = dialog.findChild<QPushButton*>(QStringLiteral("okButton"));
    ASSERT_NE(ok, nullptr);
    ok->click();
    EXPECT_FALSE(dialog.isVisible());
}

// ---- following a real network, inside a private network namespace of this test ----

class UrlListNetworkTest : public UrlDialogTest {
protected:
    void SetUp() override {
        UrlDialogTest::SetUp();
        // unshare(CLONE_NEWNET) gives the process a network namespace of its own. Without one the
        // test is skipped, or it fails when the CI environment variable is set.
        if (::unshare(CLONE_NEWNET) != 0) {
            const std::string reason = std::string("no private network namespace: ") + std::strerror(errno);
            if (std::getenv("CI")) FAIL() << reason;
            GTEST_SKIP() << reason;
        }
        // Nothing is sent over these interfaces; their addresses still come from the loopback range.
        ip("link add bh0 type veth peer name bh1");
        // bh0 starts with one /24 address, so the dialog has one address link before any test
        // runs.
        ip("addr add 127.51.100.5/24 dev bh0");
        ip("link set bh0 up");
        ip("link set bh1 up");
        // Links are followed only after both ends are up and bh0 reports running.
        waitForCarrier();
        connectUrlDialogToNetworkList(&list, &dialog);
    }

    // A veth end reports running only once the kernel has seen the carrier of both ends.
    void waitForCarrier() {
        // Polls for up to 10000 ms. A timeout records a failure but lets the test go on.
        EXPECT_TRUE(bhtest::waitUntil(
            [] {
                return QNetworkInterface::interfaceFromName(QStringLiteral("bh0"))
                    .flags()
                    .testFlag(QNetworkInterface::IsRunning);
            },
            10000));
    }

    void ip(const QString& arguments) {
        QProcess p;
        // Arguments are split on single spaces, so no argument may contain one. If ip cannot
        // start, waitForFinished returns false.
        p.start(QStringLiteral("ip"), arguments.split(' '));
        ASSERT_TRUE(p.waitForFinished(10000)) << arguments.toStdString();
        ASSERT_EQ(p.exitCode(), 0) << arguments.toStdString() << ": "
                                   << p.readAllStandardError().toStdString();
    }

    // The links below the host link, as URLs in the order they stand.
    QStringList addressLinks() {
        QStringList urls;
        const QList<QLabel*> links = dialog.shownLinks();
        // Starts at 1 to skip the host link.
        for (qsizetype i = 1; i < links.size(); ++i)
            urls << visibleUrl(links.at(i));
        return urls;
    }

    // Returns the label that shows exactly that URL, or nullptr, so a test can compare label
    // identity across updates.
    QLabel* linkOf(const QString& url) {
        for (QLabel* label : dialog.shownLinks())
            if (visibleUrl(label) == url) return label;
        return nullptr;
    }

    // Both members exist before SetUp runs, and SetUp then connects the dialog to the list.
    QNetworkInterfaceList list;
    UrlDialog dialog;
};

TEST_F(UrlListNetworkTest, LinksFollowAddressesAndInterfaceStateOfTheMachine) {
    // Each address has a subnet of its own: deleting the first address of a subnet would take the
    // others of that subnet with it.
    ip("addr del 127.51.100.5/24 dev bh0");
    ip("addr add 127.51.100.5/26 dev bh0");
    // Each qtUpdate takes the machine's interfaces as they stand now, and the dialog's links
    // follow them.
    list.qtUpdate();
    EXPECT_EQ(addressLinks(), QStringList({"http://127.51.100.5:9005/"}));

    // New addresses are appended (in key order among themselves), a vanished one removed.
    ip("addr add 127.51.100.70/26 dev bh0");
    ip("addr add 127.51.100.130/26 dev bh0");
    list.qtUpdate();
    // .5, which is already shown, stays first. Among the new links .130 stands before .70, so key
    // order is not the numeric order of the last byte.
    EXPECT_EQ(addressLinks(), QStringList({"http://127.51.100.5:9005/", "http://127.51.100.130:9005/",
                                           "http://127.51.100.70:9005/"}));
    ip("addr del 127.51.100.5/26 dev bh0");
    list.qtUpdate();
    EXPECT_EQ(addressLinks(), QStringList({"http://127.51.100.130:9005/", "http://127.51.100.70:9005/"}));

    // A netmask change is a change of the element that leaves its link as it was.
    QLabel* before = linkOf("http://127.51.100.70:9005/");
    ASSERT_NE(before, nullptr);
    log.clear();
    ip("addr del 127.51.100.70/26 dev bh0");
    // Deleting and re-adding the address before one update lets the list see the same address with
    // a new netmask.
    ip("addr add 127.51.100.70/27 dev bh0");
    list.qtUpdate();
    EXPECT_GE(log.count(QStringLiteral("UrlDialog::changed(?)")), 1);
    // The same QLabel object survives the change.
    EXPECT_EQ(linkOf("http://127.51.100.70:9005/"), before);
    EXPECT_EQ(addressLinks().size(), 2);

    // Down: every link of the interface goes; up again: they come back.
    ip("link set bh0 down");
    list.qtUpdate();
    EXPECT_EQ(addressLinks(), QStringList());
    ip("link set bh0 up");
    // As in SetUp, the test waits until bh0 runs again before updating.
    waitForCarrier();
    list.qtUpdate();
    // The links come back in the same order as before bh0 went down.
    EXPECT_EQ(addressLinks(), QStringList({"http://127.51.100.130:9005/", "http://127.51.100.70:9005/"}));

    // Loopback gets no link, and its removal finds nothing.
    ip("link set lo up");
    list.qtUpdate();
    ip("link set lo down");
    log.clear();
    list.qtUpdate();
    EXPECT_EQ(addressLinks().size(), 2);
    // The list sees lo's removal, but the dialog finds no link to remove, so the two address links
    // stay.
    EXPECT_GE(log.count(QStringLiteral("  Removal on NOTHING.")), 1) << log.lines().join('\n').toStdString();
}

TEST_F(UrlListNetworkTest, NewSchemeAndPortRebuildEveryLinkWithTheHostLinkFirstThenInKeyOrder) {
    list.qtUpdate();
    ip("addr add 127.51.100.2/24 dev bh0");
    list.qtUpdate();
    // .2 was added later, so it follows .5.
    EXPECT_EQ(addressLinks(), QStringList({"http://127.51.100.5:9005/", "http://127.51.100.2:9005/"}));

    // A new scheme and port rebuild every link: the host link first, then the addresses by key, so
    // .2 now precedes .5.
    dialog.updateSchemeAndPort(QStringLiteral("https"), 8443);
    const QList<QLabel*> links = dialog.shownLinks();
    ASSERT_EQ(links.size(), 3);
    EXPECT_EQ(visibleUrl(links.at(0)),
              QStringLiteral("https://%1:8443/").arg(QHostInfo::localHostName().toLower()));
    EXPECT_EQ(addressLinks(), QStringList({"https://127.51.100.2:8443/", "https://127.51.100.5:8443/"}));
}

TEST_F(UrlListNetworkTest, AnAddressReportedTwiceKeepsOneLink) {
    const QNetworkInterface bh0 = QNetworkInterface::interfaceFromName(QStringLiteral("bh0"));
    ASSERT_FALSE(bh0.addressEntries().isEmpty());
    QNetworkAddressEntry v4;
    for (const QNetworkAddressEntry& entry : bh0.addressEntries())
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) v4 = entry;
    dialog.added({bh0, v4});
    // The second identical addition must not add a second link.
    dialog.added({bh0, v4});
    EXPECT_EQ(addressLinks(), QStringList({"http://127.51.100.5:9005/"}));
    // A single removal clears the address's only link.
    dialog.removed({bh0, v4});
    EXPECT_EQ(addressLinks(), QStringList());
}

} // namespace
