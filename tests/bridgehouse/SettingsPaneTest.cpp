/*
 * Exercises the settings dialog through its widgets, found by object name, against the settings
 * store the fixture holds. Tests type or set text, click the Save, Cancel and Restore Defaults
 * buttons, then compare the six form fields with the six stored keys through the Form struct. Each
 * modal the pane opens, whether a message box or a file dialog, is answered by a function pushed
 * on the responder before the click that opens it, in the order the modals appear.
 * sig_settingsUpdated is counted with QSignalSpy, and its first argument tells whether a Save
 * stored anything.
 */
#include "SettingsPane.h"
#include "AppSettings.h"
#include "BridgehouseTestSupport.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace AppSettings;

// Members are built in declaration order and destroyed in reverse, so the pane is destroyed before
// the log capture and the settings store it was built with.
class SettingsPaneTest : public ::testing::Test {
protected:
    bhtest::ScopedSettingsStore store;
    bhtest::LogCapture log;
    std::unique_ptr<SettingsPane> pane;
    bhtest::ModalResponder responder;

    // The pane loads the store when it is built, so a test sets the values it needs before calling
    // this; calling it again destroys the previous pane.
    void makePane() { pane = std::make_unique<SettingsPane>(nullptr); }

    // Returns null when no child has that object name, and the callers dereference the result
    // directly.
    QLineEdit* field(const char* name) { return pane->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    QCheckBox* sslBox() { return pane->findChild<QCheckBox*>(QStringLiteral("enableSSL")); }
    QPushButton* button(const char* name) { return pane->findChild<QPushButton*>(QString::fromLatin1(name)); }
    QPushButton* boxButton(QDialogButtonBox::StandardButton which) {
        return pane->findChild<QDialogButtonBox*>(QStringLiteral("dialogControls"))->button(which);
    }

    // The defaulted == (C++20) compares all six members, so one EXPECT_EQ checks the whole form
    // and gtest prints both sides when they differ.
    struct Form {
        QString configFile, address, port;
        bool ssl;
        QString cert, key;
        bool operator==(const Form&) const = default;
    };
    Form form() {
        return {field("configFile")->text(), field("serverAddress")->text(), field("serverPort")->text(),
                sslBox()->isChecked(),       field("sslCert")->text(),       field("sslKey")->text()};
    }
    // Only the exact text "1" reads as a checked box; any other stored text, including an empty
    // one, reads as false.
    static Form stored() {
        return {getValue(CONFIG_FILE),       getValue(SERVER_ADDRESS), getValue(SERVER_PORT),
                getValue(ENABLE_SSL) == "1", getValue(SSL_CERT_PATH),  getValue(SSL_KEY_PATH)};
    }

    // Types into a field the way a user does, so its validator and length limit apply.
    void type(const char* name, const QString& text) {
        QLineEdit* edit = field(name);
        // Clearing first makes the typed text replace the old value instead of being added to it.
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    // Chooses files in the file dialog that opens next, as a user typing their names would; no names
    // cancels it.
    static bhtest::ModalResponder::Answer chooseFiles(QStringList names, QString* caption = nullptr);
};

// The returned function gets the modal widget that opened; it is not run here.
bhtest::ModalResponder::Answer SettingsPaneTest::chooseFiles(QStringList names, QString* caption) {
    return [names, caption](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        // An ASSERT in a lambda returning void leaves only the lambda, not the test; the failure
        // is still recorded, and the class name shows what opened instead.
        ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
        if (caption) *caption = dialog->windowTitle();
        // An empty list rejects the dialog, which the pane sees as a cancelled choice.
        if (names.isEmpty()) {
            dialog->reject();
            return;
        }
        QStringList quoted;
        for (const QString& name : names)
            quoted << QLatin1Char('"') + name + QLatin1Char('"');
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        // A single name goes in bare, while several are each put in double quotes and joined by
        // spaces; for names a and b the edit reads "a" "b".
        edit->setText(names.size() == 1 ? names.at(0) : quoted.join(QLatin1Char(' ')));
        static_cast<QDialog*>(dialog)->accept();
    };
}

// On an empty store the first load writes the defaults, sets HAS_SET to "1", logs the message
// once, and shows the same values in the form.
TEST_F(SettingsPaneTest, FirstLoadOnAnEmptyStoreStoresTheDefaultsAndShowsThem) {
    makePane();
    EXPECT_EQ(getValue(HAS_SET), QStringLiteral("1"));
    EXPECT_EQ(stored(), (Form{"", "127.0.0.1", "9005", false, "", ""}));
    EXPECT_EQ(form(), stored());
    EXPECT_EQ(log.count(QStringLiteral("Settings have not been previously saved, storing default values")),
              1);
    EXPECT_EQ(pane->objectName(), QStringLiteral("SettingsPane"));
    EXPECT_TRUE(pane->isModal());
}

TEST_F(SettingsPaneTest, HasSetOtherThanOneMakesTheNextLoadOverwriteEveryKey) {
    // Each value that is not exactly "1" must trigger the overwrite, even though the address and
    // port were set just before the pane is built.
    for (const char* hasSet : {"0", "", "yes"}) {
        setValue(HAS_SET, QString::fromUtf8(hasSet));
        setValue(SERVER_ADDRESS, QStringLiteral("10.0.0.9"));
        setValue(SERVER_PORT, QStringLiteral("4000"));
        makePane();
        EXPECT_EQ(getValue(HAS_SET), QStringLiteral("1")) << hasSet;
        EXPECT_EQ(form(), (Form{"", "127.0.0.1", "9005", false, "", ""})) << hasSet;
    }
    // With "1" the stored values stand.
    setValue(SERVER_PORT, QStringLiteral("4000"));
    // The last load left HAS_SET at "1", so Refresh reads the store back into the form without
    // writing the defaults.
    pane->Refresh();
    EXPECT_EQ(field("serverPort")->text(), QStringLiteral("4000"));
}

TEST_F(SettingsPaneTest, SaveStoresTheSixFieldsAsTypedAndAnnouncesIt) {
    makePane();
    QSignalSpy updated(pane.get(), &SettingsPane::sig_settingsUpdated);
    type("configFile", "/etc/a.json;/etc/b.json");
    type("serverAddress", "0.0.0.0");
    type("serverPort", "8443");
    sslBox()->setChecked(true);
    type("sslCert", "/k/s.crt");
    type("sslKey", "/k/s.key");
    // The pane is shown first so that being hidden after Save proves the click closed it.
    pane->show();
    boxButton(QDialogButtonBox::Save)->click();
    EXPECT_FALSE(pane->isVisible());
    EXPECT_EQ(stored(), (Form{"/etc/a.json;/etc/b.json", "0.0.0.0", "8443", true, "/k/s.crt", "/k/s.key"}));
    EXPECT_EQ(getValue(ENABLE_SSL), QStringLiteral("1"));
    EXPECT_EQ(updated.count(), 1);

    // With the box unchecked a second Save stores "0", not an empty value, and announces again.
    sslBox()->setChecked(false);
    boxButton(QDialogButtonBox::Save)->click();
    EXPECT_EQ(getValue(ENABLE_SSL), QStringLiteral("0"));
    EXPECT_EQ(updated.count(), 2);
}

TEST_F(SettingsPaneTest, RestoreDefaultsFillsTheFormOnlyAndCancelBringsBackTheStoredValues) {
    // Writing the defaults first sets HAS_SET, so the pane's first load keeps the four values set
    // next instead of overwriting them.
    storeDefaults();
    setValue(SERVER_ADDRESS, QStringLiteral("10.1.1.1"));
    setValue(SERVER_PORT, QStringLiteral("5000"));
    setValue(ENABLE_SSL, QStringLiteral("1"));
    setValue(CONFIG_FILE, QStringLiteral("/x.json"));
    makePane();
    const Form before = stored();
    EXPECT_EQ(form(), before);

    // Restore Defaults only fills the form; the store is untouched until Save.
    boxButton(QDialogButtonBox::RestoreDefaults)->click();
    EXPECT_EQ(form(), (Form{"", "127.0.0.1", "9005", false, "", ""}));
    EXPECT_EQ(stored(), before);

    // Cancel reloads the form from the store, dropping the restored defaults.
    boxButton(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(form(), before);
    EXPECT_EQ(stored(), before);
}

TEST_F(SettingsPaneTest, AddressFieldTakesOnlyDottedIPv4Text) {
    makePane();
    struct Case {
        const char* typed;
        const char* shown;
    };
    for (const Case& c :
         {Case{"192.168.1.20", "192.168.1.20"}, Case{"1.2.3.4.", "1.2.3.4"}, Case{"10.a0.0.1", "10.0.0.1"},
          Case{"256.1.1.1", "25.1.1.1"}, Case{"0.0.0.0", "0.0.0.0"}, Case{"1.2.3", "1.2.3"},
          // No leading zeros: the digit after a leading "0" is refused as it is typed.
          Case{"010.0.0.1", "0.0.0.1"}, Case{"127.0.0.01", "127.0.0.0"}, Case{"10.200.0.255", "10.200.0.255"}}) {
        type("serverAddress", QString::fromUtf8(c.typed));
        EXPECT_EQ(field("serverAddress")->text(), QString::fromUtf8(c.shown)) << c.typed;
    }
}

// The validator accepts these partial texts while typing, so only Save can refuse them.
TEST_F(SettingsPaneTest, IncompleteAddressIsRefusedWithAWarningAndNothingIsStored) {
    makePane();
    const Form before = stored();
    QSignalSpy updated(pane.get(), &SettingsPane::sig_settingsUpdated);
    pane->show();
    for (const char* address : {"1.2.3", "", "10.0.0."}) {
        bhtest::ModalResponder::Seen warning;
        // The warning is modal and would block the click, so its answer is queued before Save is
        // clicked and records what it saw.
        responder.push(responder.pressOnMessageBox(QMessageBox::Ok, &warning));
        type("serverAddress", QString::fromUtf8(address));
        type("serverPort", "9100");
        boxButton(QDialogButtonBox::Save)->click();
        EXPECT_EQ(warning.count, 1) << address;
        EXPECT_EQ(warning.title, QStringLiteral("Error saving settings"));
        EXPECT_EQ(warning.text, QStringLiteral("Server address is invalid; Settings were not saved!"));
        EXPECT_EQ(stored(), before) << address;
        // The dialog stays open with what was typed, so the user can mend it.
        EXPECT_TRUE(pane->isVisible()) << address;
        EXPECT_EQ(field("serverAddress")->text(), QString::fromUtf8(address));
        EXPECT_EQ(field("serverPort")->text(), QStringLiteral("9100"));
    }
    // Every Save is announced, a refused one too, as one that stored nothing.
    EXPECT_EQ(updated.count(), 3);
    for (const QList<QVariant>& arguments : updated)
        EXPECT_FALSE(arguments.at(0).toBool());

    // The port typed in the last refused round is still in the field, so this Save stores both
    // values.
    type("serverAddress", "10.0.0.1");
    boxButton(QDialogButtonBox::Save)->click();
    EXPECT_FALSE(pane->isVisible());
    EXPECT_EQ(getValue(SERVER_ADDRESS), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(getValue(SERVER_PORT), QStringLiteral("9100"));
    ASSERT_EQ(updated.count(), 4);
    EXPECT_TRUE(updated.last().at(0).toBool());
}

// Only the form in which the address is written back is stored: with leading zeros it could be read as
// another address (octal) or not at all, and the service could not bind it. A text loaded from the store or
// pasted stands in the field without the validator's say, so Save checks it again.
TEST_F(SettingsPaneTest, AddressIsStoredOnlyInItsCanonicalForm) {
    makePane();
    QSignalSpy updated(pane.get(), &SettingsPane::sig_settingsUpdated);
    struct Case {
        const char* address;
        bool stored;
    };
    // Counts every Save click so the spy count can be checked after each case, refused or not.
    int saves = 0;
    for (const Case& c : {Case{"010.0.0.1", false}, Case{"127.0.0.01", false}, Case{"1.002.3.4", false},
                          Case{"00.0.0.0", false}, Case{"0.0.0.0", true}, Case{"127.0.0.1", true},
                          Case{"10.20.30.40", true}}) {
        const QString previous = getValue(SERVER_ADDRESS);
        pane->show();
        // setText puts the text in without the validator, unlike type, so Save gets these forms at
        // all.
        field("serverAddress")->setText(QString::fromUtf8(c.address));
        bhtest::ModalResponder::Seen warning;
        // A warning answer is pushed only for the refused cases; the allUsed check at the end
        // shows no queued answer was left over.
        if (!c.stored) responder.push(responder.pressOnMessageBox(QMessageBox::Ok, &warning));
        boxButton(QDialogButtonBox::Save)->click();
        ++saves;
        if (c.stored) {
            EXPECT_EQ(getValue(SERVER_ADDRESS), QString::fromUtf8(c.address));
            EXPECT_FALSE(pane->isVisible()) << c.address;
        } else {
            EXPECT_EQ(warning.count, 1) << c.address;
            // A refused Save keeps the address stored by the last accepted case, or the default
            // for the first cases.
            EXPECT_EQ(getValue(SERVER_ADDRESS), previous) << c.address;
            EXPECT_TRUE(pane->isVisible()) << c.address;
            EXPECT_EQ(field("serverAddress")->text(), QString::fromUtf8(c.address));
        }
        ASSERT_EQ(updated.count(), saves) << c.address;
        EXPECT_EQ(updated.last().at(0).toBool(), c.stored) << c.address;
    }
    EXPECT_TRUE(responder.allUsed());
}

TEST_F(SettingsPaneTest, PortFieldTakesFiveDigitsAndAPortOutsideTheRangeIsRefused) {
    makePane();
    // The sixth digit is dropped, so five digits is the longest text the field takes; letters in
    // "9a0b05" are dropped the same way.
    type("serverPort", "123456");
    EXPECT_EQ(field("serverPort")->text(), QStringLiteral("12345"));
    type("serverPort", "9a0b05");
    EXPECT_EQ(field("serverPort")->text(), QStringLiteral("9005"));

    const Form before = stored();
    QSignalSpy updated(pane.get(), &SettingsPane::sig_settingsUpdated);
    // The validator accepts these texts, but Save refuses each one with a warning and a false
    // signal, while 1024 below is accepted.
    for (const char* port : {"80", "", "102"}) {
        bhtest::ModalResponder::Seen warning;
        responder.push(responder.pressOnMessageBox(QMessageBox::Ok, &warning));
        type("serverPort", QString::fromUtf8(port));
        EXPECT_EQ(field("serverPort")->text(), QString::fromUtf8(port)) << "the validator lets it stand";
        pane->show();
        boxButton(QDialogButtonBox::Save)->click();
        EXPECT_EQ(warning.count, 1) << port;
        EXPECT_EQ(warning.title, QStringLiteral("Error saving settings"));
        EXPECT_EQ(stored(), before) << port;
        EXPECT_TRUE(pane->isVisible()) << port;
        EXPECT_EQ(field("serverPort")->text(), QString::fromUtf8(port));
    }
    EXPECT_EQ(updated.count(), 3);
    for (const QList<QVariant>& arguments : updated)
        EXPECT_FALSE(arguments.at(0).toBool());

    type("serverPort", "1024");
    boxButton(QDialogButtonBox::Save)->click();
    EXPECT_EQ(getValue(SERVER_PORT), QStringLiteral("1024"));
    ASSERT_EQ(updated.count(), 4);
    EXPECT_TRUE(updated.last().at(0).toBool());
}

// A stored port text that is no port from 1 to 65535 (written by hand or by another version) is not what
// the service gets: the form shows the port it does get and says why, and a Save keeps that port.
TEST_F(SettingsPaneTest, StoredTextThatIsNoPortShowsThePortInUseWithANote) {
    storeDefaults();
    makePane();
    auto* note = pane->findChild<QLabel*>(QStringLiteral("serverPortNote"));
    ASSERT_NE(note, nullptr);
    struct Case {
        const char* stored;
        const char* shown;
        bool noted;
    };
    // Zero, empty, letters and numbers above 65535 all show 9005 with the note; "80" is a port in
    // range, so it is shown as stored without a note, even though Save refuses 80.
    for (const Case& c : {Case{"99999", "9005", true}, Case{"70000", "9005", true}, Case{"abc", "9005", true},
                          Case{"", "9005", true}, Case{"0", "9005", true}, Case{"9100", "9100", false},
                          Case{"80", "80", false}}) {
        setValue(SERVER_PORT, QString::fromUtf8(c.stored));
        pane->Refresh();
        EXPECT_EQ(field("serverPort")->text(), QString::fromUtf8(c.shown)) << c.stored;
        EXPECT_EQ(!note->isHidden(), c.noted) << c.stored;
        if (c.noted) {
            EXPECT_EQ(note->text(),
                      QStringLiteral("The stored port \"%1\" is no port from 1 to 65535; the service "
                                     "is started with port 9005.")
                          .arg(QString::fromUtf8(c.stored)));
        }
    }

    setValue(SERVER_PORT, QStringLiteral("99999"));
    pane->Refresh();
    // Restore Defaults puts 9005 in the form as a value of its own, so the note is hidden.
    boxButton(QDialogButtonBox::RestoreDefaults)->click();
    EXPECT_TRUE(note->isHidden());
    // Cancel reloads the stored "99999", and the note comes back with it.
    boxButton(QDialogButtonBox::Cancel)->click();
    EXPECT_FALSE(note->isHidden());

    // Save stores the 9005 that the form shows in place of the stored text, and the next Refresh
    // has nothing to note.
    boxButton(QDialogButtonBox::Save)->click();
    EXPECT_EQ(getValue(SERVER_PORT), QStringLiteral("9005"));
    pane->Refresh();
    EXPECT_TRUE(note->isHidden());
}

// The port note wraps, so it needs more height the narrower it is. Shown (offscreen), the dialog gives it
// and every other row the height it needs: when it opens with the note, when the note appears while it is
// open, and when it is made narrower. Each case leaves a picture in <build>/screenshots for people to
// look at.
TEST_F(SettingsPaneTest, PortNoteAndEveryOtherRowGetTheHeightTheyNeed) {
    struct Case {
        const char* name;
        const char* storedAtShow;
        const char* storedLater;
        int width;
    };
    const Case cases[] = {
        {"opens-with-note", "abc", nullptr, 0},
        {"note-appears-while-open", "9100", "abc", 0},
        {"narrowed", "abc", nullptr, 320},
        {"long-stored-text", "port nine thousand and five, as typed by hand into the file", nullptr, 0},
    };
    // Pictures go to a screenshots folder next to the test binary's folder; mkpath also succeeds
    // when it already exists.
    const QString pictures = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
    ASSERT_TRUE(QDir().mkpath(pictures));

    // What is cut off: a widget lower than it needs, outside the dialog, or overlapping another.
    auto clipped = [&]() -> QString {
        // Looks only at direct children, whose geometry is in the pane's own coordinates, so it
        // can be compared with pane->rect().
        QList<QWidget*> shown;
        for (QWidget* w : pane->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w->isVisible()) shown.append(w);
        for (QWidget* w : shown) {
            const int needed =
                w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->minimumSizeHint().height();
            // Returns the first problem found and an empty string when every shown child fits.
            if (w->height() < needed)
                return QStringLiteral("%1 is %2 high, needs %3")
                    .arg(w->objectName())
                    .arg(w->height())
                    .arg(needed);
            if (!pane->rect().contains(w->geometry())) return w->objectName() + QStringLiteral(" is outside");
            for (QWidget* other : shown)
                if (other != w && other->geometry().intersects(w->geometry()))
                    return w->objectName() + QStringLiteral(" overlaps ") + other->objectName();
        }
        return {};
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the defaults and its own stored port, so one case's text cannot
        // carry into the next.
        storeDefaults();
        setValue(SERVER_PORT, QString::fromUtf8(c.storedAtShow));
        makePane();
        // As the controller shows it.
        pane->setWindowFlags(Qt::Dialog);
        pane->Refresh();
        pane->show();
        // Layout sizes are only settled once the window is exposed, so checks before this could
        // pass on a layout that was never applied.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        if (c.storedLater) {
            setValue(SERVER_PORT, QString::fromUtf8(c.storedLater));
            pane->Refresh();
        }
        // Narrowing to 320 makes the note wrap onto more lines, so it needs more height.
        if (c.width) pane->resize(c.width, pane->height());
        auto* note = pane->findChild<QLabel*>(QStringLiteral("serverPortNote"));
        // Layout updates arrive through posted events, so the check is polled until it holds; on
        // timeout the message repeats the last problem.
        ASSERT_TRUE(bhtest::waitUntil([&] { return note->isVisible() && clipped().isEmpty(); }))
            << clipped().toStdString();
        if (c.width) {
            // The narrowed width must stand; the dialog must not widen itself to make room for the
            // note.
            EXPECT_EQ(pane->width(), c.width);
        }
        EXPECT_TRUE(pane->grab().save(pictures + QStringLiteral("/settings-port-note-%1.png").arg(c.name)));
        // Destroying the pane here lets the next case build a fresh one from its own stored port.
        pane.reset();
    }
}

TEST_F(SettingsPaneTest, ChosenJsonFilesReplaceTheFieldJoinedBySemicolons) {
    QTemporaryDir dir;
    QStringList names;
    // The files are created empty; "d.JSON" has the right suffix in upper case, for the refusal
    // case below.
    for (const char* name : {"a.json", "b.json", "c.json", "d.JSON"}) {
        names << dir.filePath(QString::fromLatin1(name));
        QFile file(names.last());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    makePane();
    // Chosen files replace this text rather than being added to it.
    field("configFile")->setText(QStringLiteral("/old.json"));

    QString caption;
    responder.push(chooseFiles({names[0], names[1]}, &caption));
    button("selectConfigFile")->click();
    EXPECT_EQ(caption, QStringLiteral("Open Files: (.json)"));
    EXPECT_EQ(field("configFile")->text(), names[0] + ";" + names[1]);

    responder.push(chooseFiles({names[2]}));
    button("selectConfigFile")->click();
    EXPECT_EQ(field("configFile")->text(), names[2]);

    // Cancelled: unchanged.
    responder.push(chooseFiles({}));
    button("selectConfigFile")->click();
    EXPECT_EQ(field("configFile")->text(), names[2]);

    // One name with the suffix in other letter case refuses the whole choice.
    bhtest::ModalResponder::Seen warning;
    // Two answers are queued in the order the modals open: the file dialog first, then the warning
    // it leads to.
    responder.push(chooseFiles({names[0], names[3]}));
    responder.push(responder.pressOnMessageBox(QMessageBox::Ok, &warning));
    button("selectConfigFile")->click();
    EXPECT_EQ(warning.count, 1);
    EXPECT_EQ(warning.title, QStringLiteral("Bridgehouse"));
    EXPECT_EQ(warning.text, QStringLiteral("The provided file does not end with \".json\""));
    EXPECT_EQ(field("configFile")->text(), names[2]);
    EXPECT_TRUE(responder.allUsed());
    // The store still holds the empty default from the pane's first load, since choosing files
    // writes only the form.
    EXPECT_EQ(getValue(CONFIG_FILE), QString()) << "choosing stores nothing before Save";
}

TEST_F(SettingsPaneTest, CertificateAndKeyPickersCheckTheirSuffix) {
    QTemporaryDir dir;
    // Creates an empty file and returns its path; the EXPECT records a failure if it cannot be
    // opened.
    auto touch = [&](const char* name) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return path;
    };
    const QString crt = touch("server.crt"), upperCrt = touch("server.CRT"), key = touch("server.key"),
                  wrongKey = touch("server.pem");
    makePane();

    struct Case {
        const char* button;
        const char* field;
        QString good;
        QString bad;
        const char* caption;
        const char* refusal;
    };
    // "server.CRT" is refused, so the suffix check is case-sensitive; for the key, a ".pem" file
    // is refused.
    for (const Case& c : {Case{"selectCert", "sslCert", crt, upperCrt, "Select Certificate .crt file",
                               "The provided file does not end with \".crt\""},
                          Case{"selectKey", "sslKey", key, wrongKey, "Select Certificate .key file",
                               "The provided file does not end with \".key\""}}) {
        QString caption;
        responder.push(chooseFiles({c.good}, &caption));
        button(c.button)->click();
        EXPECT_EQ(caption, QString::fromUtf8(c.caption));
        EXPECT_EQ(field(c.field)->text(), c.good);

        bhtest::ModalResponder::Seen warning;
        responder.push(chooseFiles({c.bad}));
        responder.push(responder.pressOnMessageBox(QMessageBox::Ok, &warning));
        button(c.button)->click();
        EXPECT_EQ(warning.count, 1) << c.button;
        EXPECT_EQ(warning.title, QStringLiteral("Bridgehouse"));
        EXPECT_EQ(warning.text, QString::fromUtf8(c.refusal));
        // A refused choice keeps the file accepted earlier in the same round.
        EXPECT_EQ(field(c.field)->text(), c.good);

        responder.push(chooseFiles({}));
        button(c.button)->click();
        EXPECT_EQ(field(c.field)->text(), c.good);
    }
    EXPECT_TRUE(responder.allUsed());
}

} // namespace
