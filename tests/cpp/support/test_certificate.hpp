// A self-signed certificate for 127.0.0.1 and its key, made for a test and written as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {

// Generates a fresh key, builds a certificate whose issuer is its own subject, signs it with that
// same key and returns where both were written. Every field and extension is set before signing,
// because the signature covers them.
struct CertificateFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// An EC P-256 key and a certificate for it, valid for a day, written to `directory` as
// `{stem}.crt` and `{stem}.key`.
inline CertificateFiles make_test_certificate(const std::filesystem::path& directory,
                                              const std::string& stem) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate)
        throw std::runtime_error("cannot make a test key");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Starting a minute in the past makes the certificate valid at once, even for a slightly
    // slower clock.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(stem.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as both issuer and subject, as it signs itself.
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    // Clients connecting by address match the IP entry here, not the common name.
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name,
                                                  "IP:127.0.0.1,DNS:localhost")) {
        // X509_add_ext stores a copy, so the original is still ours to free.
        X509_add_ext(certificate.get(), san, -1);
        X509_EXTENSION_free(san);
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the test certificate");

    CertificateFiles files{directory / (stem + ".crt"), directory / (stem + ".key")};
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(files.certificate.c_str(), "w"),
                                                      std::fclose);
    PEM_write_X509(out.get(), certificate.get());
    // reset closes the certificate file, flushing it, while the key file is closed when `out` goes
    // out of scope.
    out.reset(std::fopen(files.key.c_str(), "w"));
    // The null cipher leaves the key unencrypted, so loading it needs no passphrase.
    PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return files;
}

}  // namespace testing_support
