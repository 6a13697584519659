/*
 * Tests the AppSettings functions that keep seven text settings in a `QSettings` group and build a
 * JSON server configuration from them. Each test gets a fresh settings store from the fixture and
 * talks to it through `setValue`, `getValue` and `storeDefaults`, then checks the stored texts
 * with a raw `QSettings`. It checks the JSON from `getConfigData` either by exact text or by
 * parsing it with rapidjson. Log lines are counted through `LogCapture` to confirm the save, load
 * and warning messages.
 */
#include "AppSettings.h"
#include "BridgehouseTestSupport.h"

#include <rapidjson/document.h>

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace AppSettings;

// The tests assume the store held by this fixture is empty when each test starts; the empty reads
// and the empty key list below depend on it.
class AppSettingsTest : public ::testing::Test {
protected:
    bhtest::ScopedSettingsStore store;
};

// A parse error only records a non-fatal failure that shows the offending text, and the document
// is still returned to the caller.
rapidjson::Document parse(const QString& text) {
    rapidjson::Document document;
    document.Parse(text.toStdString().c_str());
    EXPECT_FALSE(document.HasParseError()) << text.toStdString();
    return document;
}

// The same loop bounds index `expected` directly, so the checks rely on `HAS_SET` being 0 and
// `SSL_KEY_PATH` being 6.
TEST_F(AppSettingsTest, EmptyStoreReadsEmptyTextsAndStoreDefaultsWritesAllSeven) {
    for (uint8_t i = HAS_SET; i <= SSL_KEY_PATH; ++i)
        EXPECT_EQ(getValue(static_cast<kSETTINGS_ITEM>(i)), QString()) << int(i);

    storeDefaults();
    // Defaults in table order, for example index 3 (`SERVER_PORT`) is "9005" and index 4
    // (`ENABLE_SSL`) is "0"; the empty strings are the config file and both SSL paths.
    const std::vector<QString> expected = {"1", "", "127.0.0.1", "9005", "0", "", ""};
    for (uint8_t i = HAS_SET; i <= SSL_KEY_PATH; ++i)
        EXPECT_EQ(getValue(static_cast<kSETTINGS_ITEM>(i)), expected[i]) << int(i);

    // All seven live in the group, as texts, in the per-user file.
    QSettings raw;
    raw.beginGroup(settingsGroup);
    // Exactly seven child keys means `storeDefaults` writes nothing beyond the key table.
    EXPECT_EQ(raw.childKeys().size(), 7);
    for (const QString& key : settingsKeys)
        EXPECT_TRUE(raw.contains(key)) << key.toStdString();
    // The write must reach the store's file on disk, not only the in-memory settings.
    EXPECT_TRUE(QFile::exists(store.filePath())) << store.filePath().toStdString();
}

TEST_F(AppSettingsTest, KeysAndDefaultsByIndexAndNothingOutsideTheTable) {
    EXPECT_EQ(settingsGroup, QStringLiteral("BH-SettingsPane"));
    EXPECT_EQ(settingsKeys, QStringList({"has-set", "config-file", "server-address", "server-port",
                                         "enable-ssl", "ssl-cert-path", "ssl-key-path"}));
    EXPECT_EQ(getDefaultValue(SERVER_PORT), QStringLiteral("9005"));
    // Index 7 is one past the last key and 255 is the largest `uint8_t`; both give an empty
    // default.
    EXPECT_EQ(getDefaultValue(static_cast<kSETTINGS_ITEM>(7)), QString());
    EXPECT_EQ(getDefaultValue(static_cast<kSETTINGS_ITEM>(255)), QString());
    // A value naming no key neither reads nor writes anything.
    setValue(static_cast<kSETTINGS_ITEM>(9), QStringLiteral("x"));
    EXPECT_EQ(getValue(static_cast<kSETTINGS_ITEM>(9)), QString());
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
}

TEST_F(AppSettingsTest, WrittenValueIsSeenByTheNextReadAndLogged) {
    // Exactly one save line for the write and one load line for the read shows that each call logs
    // once.
    bhtest::LogCapture log;
    setValue(SERVER_ADDRESS, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(getValue(SERVER_ADDRESS), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(QSettings().value("BH-SettingsPane/server-address").toString(), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(log.count(QStringLiteral("Settings (save): \"server-address\" as \"10.1.2.3\"")), 1)
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Settings (load): \"server-address\" as \"10.1.2.3\"")), 1);
}

TEST_F(AppSettingsTest, DefaultConfigDataIsPrettyPrintedWithFourSpacesAndNoFinalLineFeed) {
    storeDefaults();
    const QString expected = QStringLiteral("{\n"
                                            "    \"httpServer\": {\n"
                                            "        \"enable\": true,\n"
                                            "        \"address\": \"127.0.0.1\",\n"
                                            "        \"port\": 9005\n"
                                            "    },\n"
                                            "    \"httpsServer\": {\n"
                                            "        \"enable\": false,\n"
                                            "        \"address\": \"127.0.0.1\",\n"
                                            "        \"port\": 9005,\n"
                                            "        \"sslCert\": \"\",\n"
                                            "        \"sslKey\": \"\"\n"
                                            "    }\n"
                                            "}");
    // With the defaults, `ENABLE_SSL` "0" enables HTTP and disables HTTPS, and both servers get
    // the same address and port.
    EXPECT_EQ(getConfigData(), expected);
}

TEST_F(AppSettingsTest, OnlyTheExactTextOneSelectsHttps) {
    struct Case {
        const char* text;
        bool https;
    };
    // The comparison is with the exact text, so "true" and " 1" (with a leading space) still
    // select HTTP; exactly one of the two servers is enabled in every case.
    for (const Case& c :
         {Case{"1", true}, Case{"0", false}, Case{"", false}, Case{"true", false}, Case{" 1", false}}) {
        setValue(ENABLE_SSL, QString::fromUtf8(c.text));
        const auto document = parse(getConfigData());
        EXPECT_EQ(document["httpServer"]["enable"].GetBool(), !c.https) << c.text;
        EXPECT_EQ(document["httpsServer"]["enable"].GetBool(), c.https) << c.text;
    }
}

// A stored text that is no port from 1 to 65535 would give the service port 0 (any free port, where nobody
// looks for it); the default port stands in for it, with a warning naming the stored text.
TEST_F(AppSettingsTest, PortTextBecomesTheSamePortInBothServersAndInvalidTextGivesTheDefaultPort) {
    struct Case {
        const char* text;
        unsigned port;
        bool replaced;
    };
    // 1 and 65535 are the accepted bounds. 0, 65536, 70000 and -1 fall outside them, and "", "abc"
    // and "90x" are not numbers at all, so each of those gives 9005.
    for (const Case& c : {Case{"9005", 9005, false}, Case{"65535", 65535, false}, Case{"1", 1, false},
                          Case{"0", 9005, true}, Case{"", 9005, true}, Case{"abc", 9005, true},
                          Case{"90x", 9005, true}, Case{"70000", 9005, true}, Case{"-1", 9005, true},
                          Case{"65536", 9005, true}}) {
        // A new capture for each case makes the warning count cover only this case's write and
        // config build.
        bhtest::LogCapture log;
        setValue(SERVER_PORT, QString::fromUtf8(c.text));
        const auto document = parse(getConfigData());
        EXPECT_EQ(document["httpServer"]["port"].GetUint(), c.port) << c.text;
        EXPECT_EQ(document["httpsServer"]["port"].GetUint(), c.port) << c.text;
        const QString warning = QStringLiteral("Stored server port \"%1\" is no port from 1 to 65535; using 9005")
                                    .arg(QString::fromUtf8(c.text));
        // A kept port must log no warning; a replaced one logs exactly one warning that quotes the
        // stored text.
        EXPECT_EQ(log.count(warning), c.replaced ? 1 : 0) << c.text << "\n" << log.lines().join('\n').toStdString();
    }
}

TEST_F(AppSettingsTest, ObjectHasItsMembersInOrderAndNonAsciiTextsAsUtf8) {
    const QString address = QStringLiteral("h\u00f6st");
    const QString cert = QStringLiteral("/home/j\u00fcrgen/\u8a3c\u660e.crt");
    // The quotes and the backslash must be escaped in the output, or the parse fails or the value
    // no longer matches.
    const QString key = QStringLiteral("/tmp/a \"quoted\" \\ key.key");
    setValue(ENABLE_SSL, QStringLiteral("1"));
    setValue(SERVER_ADDRESS, address);
    setValue(SSL_CERT_PATH, cert);
    setValue(SSL_KEY_PATH, key);

    const auto document = parse(getConfigData());
    ASSERT_TRUE(document.IsObject());
    std::vector<std::string> top;
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it)
        top.emplace_back(it->name.GetString());
    // Members are checked by iteration order, not only by lookup, so the JSON keeps a fixed
    // layout.
    EXPECT_EQ(top, (std::vector<std::string>{"httpServer", "httpsServer"}));

    auto names = [](const rapidjson::Value& object) {
        std::vector<std::string> out;
        for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
            out.emplace_back(it->name.GetString());
        return out;
    };
    EXPECT_EQ(names(document["httpServer"]), (std::vector<std::string>{"enable", "address", "port"}));
    EXPECT_EQ(names(document["httpsServer"]),
              (std::vector<std::string>{"enable", "address", "port", "sslCert", "sslKey"}));

    // The single stored address appears unchanged in both servers after the UTF-8 round trip.
    EXPECT_EQ(QString::fromUtf8(document["httpServer"]["address"].GetString()), address);
    EXPECT_EQ(QString::fromUtf8(document["httpsServer"]["address"].GetString()), address);
    EXPECT_EQ(QString::fromUtf8(document["httpsServer"]["sslCert"].GetString()), cert);
    EXPECT_EQ(QString::fromUtf8(document["httpsServer"]["sslKey"].GetString()), key);
}

} // namespace
