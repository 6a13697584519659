/*
 * Tests for generating the web server's RSA key and self-signed certificate and for writing them
 * to disk as PEM files, ending with an HTTPS handshake that uses the written pair. The key and
 * certificate are made once per suite in SetUpTestSuite and shared by every test. Each test works
 * in its own temporary directory named with the process id; the directory is removed before and
 * after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "TestConnection.h"
#include "software-common/CorvWebServer/CertificateGen.h"
#include "software-common/CorvWebServer/CorvWebServer.h"

using namespace Corvanta::WebServer;
namespace fs = std::filesystem;

namespace {

// Deleters that let unique_ptr release OpenSSL objects with their own free functions.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// The buffer starts zeroed, so a missing entry, for which OpenSSL writes nothing, comes back as an
// empty string; longer texts are cut to 255 characters.
std::string nameEntry(X509_NAME* name, int nid) {
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(name, nid, buffer, sizeof buffer);
    return buffer;
}

class CertificateTest : public testing::Test {
protected:
    // An assertion here ends the suite setup, and the tests then see a null key or certificate.
    static void SetUpTestSuite() {
        key = Key(generateKey());
        ASSERT_NE(key, nullptr);
        certificate = Certificate(generateX509(key.get()));
        ASSERT_NE(certificate, nullptr);
    }
    static void TearDownTestSuite() {
        certificate.reset();
        key.reset();
    }
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directories; remove_all clears what an interrupted run left behind.
        dir = fs::temp_directory_path() / ("web_certificate_" + std::to_string(::getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Keeps the permission, setuid, setgid and sticky bits. The stat result is ignored, so a
    // missing file reads as mode 0 from the zeroed struct.
    static mode_t modeOf(const fs::path& file) {
        struct stat info {};
        ::stat(file.c_str(), &info);
        return info.st_mode & 07777;
    }

    static inline Key key;
    static inline Certificate certificate;
    fs::path dir;
};

TEST_F(CertificateTest, KeyIsRsa2048WithExponent65537) {
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);
}

TEST_F(CertificateTest, SelfSignedForLocalhostSerialOneValid365Days) {
    X509* cert = certificate.get();
    X509_NAME* subject = X509_get_subject_name(cert);
    // Subject equal to issuer is what makes the certificate self-signed.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(nameEntry(subject, NID_commonName), "localhost");
    EXPECT_EQ(nameEntry(subject, NID_countryName), "US");
    EXPECT_EQ(nameEntry(subject, NID_organizationName), "Corvanta, Inc.");
    EXPECT_FALSE(nameEntry(subject, NID_stateOrProvinceName).empty());
    EXPECT_FALSE(nameEntry(subject, NID_localityName).empty());
    // Exactly five entries, so nothing beyond the five checked above is in the subject.
    EXPECT_EQ(X509_NAME_entry_count(subject), 5);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_1);

    int days = -1, seconds = -1;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days, 365);
    EXPECT_EQ(seconds, 0);
    // Not before is the moment of generation (loosely: within the last hour).
    time_t now = std::time(nullptr);
    // X509_cmp_time returns a non-positive value when the time is no later than the given moment,
    // and a positive value when it is later.
    EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert), &now), 0);
    time_t hourAgo = now - 3600;
    EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert), &hourAgo), 0);

    // A self-signed certificate verifies with its own key, and the check confirms the pair
    // matches.
    EXPECT_EQ(X509_verify(cert, key.get()), 1);
    EXPECT_EQ(X509_check_private_key(cert, key.get()), 1);
}

TEST_F(CertificateTest, NullKeyGivesNoCertificate) {
    EXPECT_EQ(generateX509(nullptr), nullptr);
}

// Neither parent directory exists and they differ, so the writer has to create both.
TEST_F(CertificateTest, WritesPemFilesIntoMissingDirectoryWithPrivateKeyMode) {
    const auto keyFile = dir / "config" / "defaultCert.key";
    const auto certFile = dir / "other" / "defaultCert.crt";
    ASSERT_EQ(writeCertificateToDisk(key.get(), certificate.get(), keyFile, certFile), oErrNone);
    EXPECT_EQ(modeOf(keyFile), 0600u);

    FILE* stream = std::fopen(keyFile.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    Key readKey(PEM_read_PrivateKey(stream, nullptr, nullptr, nullptr));
    std::fclose(stream);
    ASSERT_NE(readKey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(readKey.get(), key.get()), 1);

    stream = std::fopen(certFile.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    Certificate readCert(PEM_read_X509(stream, nullptr, nullptr, nullptr));
    std::fclose(stream);
    ASSERT_NE(readCert, nullptr);
    EXPECT_EQ(X509_cmp(readCert.get(), certificate.get()), 0);
}

TEST_F(CertificateTest, ExistingKeyFileIsOverwrittenAndTightened) {
    fs::create_directories(dir);
    const auto keyFile = dir / "k.pem";
    std::ofstream(keyFile) << "old";
    fs::permissions(keyFile, fs::perms(0644));
    ASSERT_EQ(writeCertificateToDisk(key.get(), certificate.get(), keyFile, dir / "c.pem"), oErrNone);
    EXPECT_EQ(modeOf(keyFile), 0600u);
    // More than 1000 bytes shows the 3-byte "old" content was replaced with the PEM key.
    EXPECT_GT(fs::file_size(keyFile), 1000u);
}

TEST_F(CertificateTest, UnwritablePathsGiveIoErrorAndLeaveNoKey) {
    fs::create_directories(dir / "adir");
    // A directory cannot be opened for writing, even by root.
    EXPECT_EQ(writeCertificateToDisk(key.get(), certificate.get(), dir / "adir", dir / "c.pem"), oErrIO);
    EXPECT_TRUE(fs::is_directory(dir / "adir"));
    EXPECT_FALSE(fs::exists(dir / "c.pem"));

    // The key is written, then the certificate cannot be: the key file must not stay behind.
    EXPECT_EQ(writeCertificateToDisk(key.get(), certificate.get(), dir / "k.pem", dir / "adir"), oErrIO);
    EXPECT_FALSE(fs::exists(dir / "k.pem"));

    // The certificate write itself fails (no space left).
    EXPECT_EQ(writeCertificateToDisk(key.get(), certificate.get(), dir / "k.pem", "/dev/full"), oErrIO);
    EXPECT_FALSE(fs::exists(dir / "k.pem"));
}

TEST_F(CertificateTest, DirectoryThatCannotBeCreatedThrows) {
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    // The parent is a regular file, so directory creation throws
    // std::filesystem::filesystem_error, which is passed on rather than turned into oErrIO.
    EXPECT_THROW(
        writeCertificateToDisk(key.get(), certificate.get(), dir / "file" / "sub" / "k.pem", dir / "c.pem"),
        fs::filesystem_error);
}

// The generated pair must serve HTTPS at the default security level, and a client that trusts the
// certificate must accept it for "localhost".
TEST_F(CertificateTest, TlsClientCompletesHandshakeWithGeneratedPair) {
    const auto keyFile = dir / "defaultCert.key";
    const auto certFile = dir / "defaultCert.crt";
    ASSERT_EQ(writeCertificateToDisk(key.get(), certificate.get(), keyFile, certFile), oErrNone);
    const uint16_t port = WebServerTest::freePort();
    auto server = createHTTPSServer("127.0.0.1", port, 1, certFile.string(), keyFile.string());
    server->addEndpoint("^/hello$", "GET", std::function<std::string()>([] { return std::string("hi"); }));
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));

    // The same handshake, request and reply are checked once for each security level value.
    for (const int level : {-1, 2}) {
        WebServerTest::TlsOptions options;
        options.trustedCertificate = certFile.string();
        options.securityLevel = level;
        auto connection = WebServerTest::TestConnection::open(port, true, options);
        ASSERT_NE(connection, nullptr)
            << "security level " << level << ": " << WebServerTest::TestConnection::lastError();
        // Verification only succeeds because the client trusts the written certificate file.
        EXPECT_EQ(SSL_get_verify_result(connection->ssl()), X509_V_OK);
        EXPECT_EQ(SSL_version(connection->ssl()), TLS1_2_VERSION);
        ASSERT_TRUE(connection->send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "hi");
    }
    server->serverEnable(false);
}

} // namespace
