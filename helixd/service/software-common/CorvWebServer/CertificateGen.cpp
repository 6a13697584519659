/*
 * Creates an RSA key and a self-signed certificate for it, and stores both as PEM files.
 * generateKey makes the key, and generateX509 builds, names and signs a certificate around it.
 * writeCertificateToDisk then writes the key before the certificate. The caller owns and frees the
 * key and the certificate. On any write failure the key file is removed again if it was a regular
 * file, and oErrIO is returned.
 */
#include "software-common/CorvWebServer/CertificateGen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "software-common/Logging/LoggerRegistry.h"

namespace Corvanta::WebServer {

namespace {

std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("CertificateGen");

constexpr unsigned kKeyBits = 2048;
constexpr long kValiditySeconds = 31536000; // 365 days

void logOpenFailure(const std::filesystem::path& file) {
    logger->error("Unable to open \"{}\" for writing.\n", file.string());
}

// Opens the key file for writing, readable by its owner only; an existing file is tightened too.
// Sets createdRegular when the file is a regular one (and so may be removed again on a later failure).
FILE* openPrivateFile(const std::filesystem::path& file, bool& createdRegular) {
    createdRegular = false;
    // The mode 0600 applies only when the file is created; O_TRUNC discards an existing file's
    // content, and the fchmod below narrows an existing file's mode.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat info {};
    // Only a regular file is chmod'ed or marked for removal, so a later failure does not delete a
    // non-regular target such as a device node.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        createdRegular = true;
        if (::fchmod(fd, 0600) != 0) {
            ::close(fd);
            return nullptr;
        }
    }
    // When fdopen fails, the descriptor is closed here, since no stream owns it yet.
    FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) ::close(fd);
    return stream;
}

void removeKeyFile(const std::filesystem::path& file, bool regular) {
    if (!regular) return;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

} // namespace

EVP_PKEY* generateKey() {
    // EVP_RSA_gen uses the public exponent 65537.
    EVP_PKEY* key = EVP_RSA_gen(kKeyBits);
    if (key == nullptr) logger->error("Unable to generate 2048-bit RSA key.");
    return key;
}

X509* generateX509(EVP_PKEY* key) {
    X509* certificate = X509_new();
    if (certificate == nullptr) {
        logger->error("Unable to create X509 structure.");
        return nullptr;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds);
    // Without a key the certificate is still built but never signed: the check below frees it and
    // returns null.
    if (key != nullptr) X509_set_pubkey(certificate, key);

    X509_NAME* name = X509_get_subject_name(certificate);
    const char* const entries[][2] = {
        {"C", "US"}, {"ST", "California"}, {"L", "San Jose"}, {"O", "Corvanta, Inc."}, {"CN", "localhost"},
    };
    for (const auto& [field, value] : entries) {
        // A failed entry does not stop the certificate.
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value),
                                   -1, -1, 0);
    }
    // The issuer is set to the subject, which is what makes the certificate self-signed.
    X509_set_issuer_name(certificate, name);

    if (key == nullptr || X509_sign(certificate, key, EVP_sha1()) == 0) {
        logger->error("Error signing certificate");
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

oErr writeCertificateToDisk(EVP_PKEY* key, X509* certificate, const std::filesystem::path& keyFile,
                            const std::filesystem::path& certificateFile) {
    if (keyFile.has_parent_path()) std::filesystem::create_directories(keyFile.parent_path());
    if (certificateFile.has_parent_path()) std::filesystem::create_directories(certificateFile.parent_path());

    bool keyIsRegular = false;
    FILE* keyStream = openPrivateFile(keyFile, keyIsRegular);
    if (keyStream == nullptr) {
        logOpenFailure(keyFile);
        removeKeyFile(keyFile, keyIsRegular);
        return oErrIO;
    }
    bool written =
        key != nullptr && PEM_write_PrivateKey(keyStream, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose can fail while flushing buffered PEM text, so its result counts as part of the write;
    // the stream is closed whether or not the write succeeded.
    written = std::fclose(keyStream) == 0 && written;
    if (!written) {
        logger->error("Unable to write private key to disk.\n");
        removeKeyFile(keyFile, keyIsRegular);
        return oErrIO;
    }

    // Opened with ordinary permissions; the 'e' mode flag sets close-on-exec under glibc. Only the
    // key file is removed on the failures below, not a partly written certificate.
    FILE* certificateStream = std::fopen(certificateFile.c_str(), "wbe");
    if (certificateStream == nullptr) {
        logOpenFailure(certificateFile);
        removeKeyFile(keyFile, keyIsRegular);
        return oErrIO;
    }
    written = certificate != nullptr && PEM_write_X509(certificateStream, certificate) == 1;
    written = std::fclose(certificateStream) == 0 && written;
    if (!written) {
        logger->error("Unable to write certificate to disk.\n");
        removeKeyFile(keyFile, keyIsRegular);
        return oErrIO;
    }
    return oErrNone;
}

} // namespace Corvanta::WebServer
