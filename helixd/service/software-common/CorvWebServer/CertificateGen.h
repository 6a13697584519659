#pragma once
// A key and a self-signed certificate for the HTTPS server when none is configured.

#include <filesystem>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support/oErr.h"

namespace Corvanta::WebServer {

// A new 2048-bit RSA key, or null. The caller frees it with EVP_PKEY_free.
EVP_PKEY* generateKey();

// A self-signed certificate for key (CN "localhost", serial 1, valid 365 days from now), or null.
// The caller frees it with X509_free.
X509* generateX509(EVP_PKEY* key);

// Writes the key (mode 0600) and the certificate as PEM files, creating missing parent directories
// (a failure there throws std::filesystem::filesystem_error). oErrNone when both were written,
// otherwise oErrIO, and no key file is left behind.
oErr writeCertificateToDisk(EVP_PKEY* key, X509* certificate, const std::filesystem::path& keyFile,
                            const std::filesystem::path& certificateFile);

} // namespace Corvanta::WebServer
