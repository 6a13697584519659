#pragma once
// The desktop application's own settings, kept in the per-user settings store, and the partial service
// configuration built from them for the service's --config-data argument. Every call opens the store
// afresh, so a value written anywhere is seen by the next read everywhere.

#include <QString>
#include <QStringList>

#include <boost/fusion/include/adapt_struct.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace AppSettings {

enum kSETTINGS_ITEM : uint8_t {
    HAS_SET = 0,
    CONFIG_FILE = 1,
    SERVER_ADDRESS = 2,
    SERVER_PORT = 3,
    ENABLE_SSL = 4,
    SSL_CERT_PATH = 5,
    SSL_KEY_PATH = 6,
};

extern const QString settingsGroup;
extern const QStringList settingsKeys;

struct HttpServerConfig_t {
    bool enable = false;
    std::string address;
    uint16_t port = 0;
};

struct HttpsServerConfig_t {
    bool enable = false;
    std::string address;
    uint16_t port = 0;
    std::filesystem::path sslCert;
    std::filesystem::path sslKey;
};

struct ConfigStore_t {
    HttpServerConfig_t httpServer;
    HttpsServerConfig_t httpsServer;
};

// The key text of an item; empty for a value that names no key.
QString keyOf(kSETTINGS_ITEM item);

QString getDefaultValue(kSETTINGS_ITEM item);
QString getValue(kSETTINGS_ITEM item);
void setValue(kSETTINGS_ITEM item, QString value);
void storeDefaults();

// Whether the stored "enable-ssl" is the text "1", and the URL scheme that follows from it.
bool sslEnabled();
QString serverScheme();
// The URL scheme of the server that a service configuration enables.
QString serverScheme(const ConfigStore_t& config);

// The port of a port text: a decimal integer in 0..65535, else 0.
uint16_t portFromText(const QString& text);
// The port the service is given: the stored "server-port", or the default port (logged) when the stored
// text is no port from 1 to 65535 (a store edited by hand or written by another version).
uint16_t serverPort();

ConfigStore_t getConfigStore();
// The JSON text of a service configuration; getConfigData() is that of the stored settings.
QString configData(const ConfigStore_t& config);
QString getConfigData();

} // namespace AppSettings

BOOST_FUSION_ADAPT_STRUCT(AppSettings::HttpServerConfig_t, enable, address, port)
BOOST_FUSION_ADAPT_STRUCT(AppSettings::HttpsServerConfig_t, enable, address, port, sslCert, sslKey)
BOOST_FUSION_ADAPT_STRUCT(AppSettings::ConfigStore_t, httpServer, httpsServer)
