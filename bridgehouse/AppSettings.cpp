/*
 * Keeps the application's settings as strings under one group of the per-user QSettings store,
 * each item found by its enum value, and builds a service configuration from them. Values are
 * checked only where they are used: serverPort() replaces an unusable port, and sslEnabled()
 * accepts only the text "1".
 */
#include "AppSettings.h"

#include "software-common/DataAdapters/EncodeAdapters.h"

#include <QDebug>
#include <QSettings>
#include <QVariant>

namespace AppSettings {

const QString settingsGroup = QStringLiteral("BH-SettingsPane");
// Indexed by kSETTINGS_ITEM: the enum values 0 to 6 are positions in this list and in
// defaultValues, so all three must keep the same order and length.
const QStringList settingsKeys = {
    QStringLiteral("has-set"),      QStringLiteral("config-file"), QStringLiteral("server-address"),
    QStringLiteral("server-port"),  QStringLiteral("enable-ssl"),  QStringLiteral("ssl-cert-path"),
    QStringLiteral("ssl-key-path"),
};

namespace {
const QStringList defaultValues = {
    QStringLiteral("1"), QString(), QStringLiteral("127.0.0.1"), QStringLiteral("9005"), QStringLiteral("0"),
    QString(),           QString(),
};

// An enum value past the list, such as a cast from a larger number, names no key; keyOf,
// getDefaultValue and getValue then give an empty string and setValue does nothing.
bool isItem(kSETTINGS_ITEM item) {
    return static_cast<qsizetype>(item) < settingsKeys.size();
}
} // namespace

QString keyOf(kSETTINGS_ITEM item) {
    return isItem(item) ? settingsKeys.at(item) : QString();
}

QString getDefaultValue(kSETTINGS_ITEM item) {
    return isItem(item) ? defaultValues.at(item) : QString();
}

QString getValue(kSETTINGS_ITEM item) {
    const QString key = keyOf(item);
    if (key.isEmpty()) return QString();
    QSettings settings;
    settings.beginGroup(settingsGroup);
    // A key never written reads as an empty string, not as its default.
    const QString value = settings.value(key, QString()).toString();
    settings.endGroup();
    qDebug() << "Settings (load):" << key << "as" << value;
    return value;
}

void setValue(kSETTINGS_ITEM item, QString value) {
    const QString key = keyOf(item);
    if (key.isEmpty()) return;
    qDebug() << "Settings (save):" << key << "as" << value;
    QSettings settings;
    settings.beginGroup(settingsGroup);
    settings.setValue(key, QVariant(value));
    settings.endGroup();
}

void storeDefaults() {
    // Writes all seven items, overwriting any stored values; the index runs over the enum's whole
    // range, HAS_SET to SSL_KEY_PATH inclusive.
    for (uint8_t index = HAS_SET; index <= SSL_KEY_PATH; ++index) {
        const auto item = static_cast<kSETTINGS_ITEM>(index);
        setValue(item, getDefaultValue(item));
    }
}

bool sslEnabled() {
    return getValue(ENABLE_SSL) == QStringLiteral("1");
}

QString serverScheme() {
    return sslEnabled() ? QStringLiteral("https") : QStringLiteral("http");
}

QString serverScheme(const ConfigStore_t& config) {
    return config.httpsServer.enable ? QStringLiteral("https") : QStringLiteral("http");
}

// Out-of-range numbers count as no number: cutting 70000 to its low 16 bits would bind a port nobody chose.
uint16_t portFromText(const QString& text) {
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    if (!ok || port < 0 || port > 65535) return 0;
    return static_cast<uint16_t>(port);
}

uint16_t serverPort() {
    const QString text = getValue(SERVER_PORT);
    const uint16_t port = portFromText(text);
    // Example: a stored "0", "" or "70000" all give 0 here, so the default "9005" is returned and
    // logged.
    if (port != 0) return port;
    // Port 0 would let the service take any free port, where nobody would look for it.
    const uint16_t fallback = portFromText(getDefaultValue(SERVER_PORT));
    qWarning() << "Stored server port" << text << "is no port from 1 to 65535; using" << fallback;
    return fallback;
}

ConfigStore_t getConfigStore() {
    ConfigStore_t store;
    const bool ssl = sslEnabled();
    // Exactly one server is enabled: with enable-ssl "1" only the HTTPS entry, otherwise only the
    // HTTP one; both carry the same address and port, so callers may read either.
    store.httpServer.enable = !ssl;
    store.httpsServer.enable = ssl;

    store.httpServer.address = getValue(SERVER_ADDRESS).toStdString();
    store.httpsServer.address = store.httpServer.address;

    store.httpServer.port = serverPort();
    store.httpsServer.port = store.httpServer.port;

    store.httpsServer.sslCert = std::filesystem::path(getValue(SSL_CERT_PATH).toStdString());
    store.httpsServer.sslKey = std::filesystem::path(getValue(SSL_KEY_PATH).toStdString());
    return store;
}

QString configData(const ConfigStore_t& config) {
    return QString::fromStdString(Corvanta::DataAdapters::AsJsonifiedString(config));
}

QString getConfigData() {
    return configData(getConfigStore());
}

} // namespace AppSettings
