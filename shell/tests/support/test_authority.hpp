/*
 * Builds a throwaway certificate authority in memory with OpenSSL. The constructor makes a P-256
 * key and a self-signed root, and writes the root as PEM into a folder named by a random number
 * and the process id; the destructor removes that folder. server_context makes a fresh key and a
 * leaf certificate signed by the root for the given subject alternative names, then loads the
 * certificate and key into a server TLS context straight from memory. One counter gives every
 * certificate this object makes its own serial number.
 */
#pragma once
// A certificate authority made in the test: a P-256 root and server certificates it signs,
// written as PEM into a temporary folder for the client and loaded into a TLS context for
// the loopback server.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <boost/asio/ssl.hpp>

namespace test_support {

// These deleters let unique_ptr release OpenSSL objects with OpenSSL's own free functions.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

class TestAuthority {
 public:
  TestAuthority() {
    // The random number and the process id keep test processes that run at the same time out of
    // each other's folders.
    m_dir =
        std::filesystem::temp_directory_path() /
        ("shell-ca-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
    m_key = new_key();
    m_cert = make(m_key.get(), "Shell Test Authority", nullptr, nullptr, "critical,CA:TRUE",
                  "critical,keyCertSign,cRLSign", nullptr);
    // Only the root goes to disk, for clients to trust; server keys stay in memory.
    std::ofstream(ca_file()) << pem(m_cert.get());
  }
  ~TestAuthority() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  std::filesystem::path ca_file() const { return m_dir / "ca.pem"; }

  // A server context whose certificate names `alt_names` ("IP:127.0.0.1,DNS:localhost").
  std::shared_ptr<boost::asio::ssl::context> server_context(const std::string& alt_names) const {
    Pkey key = new_key();
    Cert cert = make(key.get(), "loopback", m_cert.get(), m_key.get(), "critical,CA:FALSE",
                     "critical,digitalSignature", alt_names.c_str());
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    const std::string c = pem(cert.get()), k = pem_key(key.get());
    // The chain holds the leaf alone, so a client accepts it only when it trusts ca_file().
    ctx->use_certificate_chain(boost::asio::buffer(c));
    ctx->use_private_key(boost::asio::buffer(k), boost::asio::ssl::context::pem);
    return ctx;
  }

 private:
  static Pkey new_key() {
    // EVP_EC_gen gives null on failure, which becomes an exception so no certificate is ever built
    // on a missing key.
    Pkey k(EVP_EC_gen("P-256"));
    if (!k) throw std::runtime_error("key generation failed");
    return k;
  }

  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // A root has no issuer, so the certificate stands as its own issuer for the extensions that
    // refer to one, such as the authority key identifier.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    // X509_add_ext adds a copy, so the extension built here is freed afterwards.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  Cert make(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* basic,
            const char* usage, const char* alt_names) const {
    Cert x(X509_new());
    // Version value 2 means an X.509 v3 certificate, which extensions need. The validity runs from
    // an hour back to a day ahead.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(++m_serial));
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    add_ext(x.get(), issuer, NID_basic_constraints, basic);
    add_ext(x.get(), issuer, NID_key_usage, usage);
    add_ext(x.get(), issuer, NID_subject_key_identifier, "hash");
    // Only a leaf, which has an issuer, gets an authority key identifier and the serverAuth
    // purpose. A root is signed with its own key, as the X509_sign call below shows.
    if (issuer) {
      add_ext(x.get(), issuer, NID_authority_key_identifier, "keyid:always");
      add_ext(x.get(), issuer, NID_ext_key_usage, "serverAuth");
    }
    if (alt_names) add_ext(x.get(), issuer, NID_subject_alt_name, alt_names);
    if (!X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()))
      throw std::runtime_error("signing failed");
    return x;
  }

  static std::string drain(BIO* bio) {
    char* data = nullptr;
    // A memory BIO's data is not NUL-terminated, so the string is built from the length it
    // reports.
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
  }
  static std::string pem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return drain(bio.get());
  }
  static std::string pem_key(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // Written unencrypted, with no cipher and no password.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio.get());
  }

  std::filesystem::path m_dir;
  Pkey m_key;
  Cert m_cert;
  // mutable so that the const server_context can still advance the serial counter.
  mutable int m_serial = 0;
};

}  // namespace test_support
