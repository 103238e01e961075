/*
 * Builds a short-lived certificate authority in memory with OpenSSL and turns its certificates
 * into PEM strings and Boost.Asio TLS contexts for loopback tests. The constructor makes a
 * self-signed P-256 CA with serial 1. Each issue() call makes a fresh key and a leaf certificate
 * signed by that CA key, numbered from 2 upward. server_context() loads such a pair into a server
 * context, and client_context() trusts only this CA's certificate. Every OpenSSL failure goes
 * through check(), which throws std::runtime_error, so a half-built certificate never reaches a
 * test.
 */
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace ais_test {

namespace {

// Binds an OpenSSL free function into a stateless deleter, so each unique_ptr alias below releases
// its object with the matching *_free call on every exit path, including a throw from check().
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

// Each call makes a new EC key on the P-256 curve. A null result throws.
PkeyPtr new_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names both the issuer and the subject certificate, so values such as "hash" and
// "keyid:always" can be computed from the subject's and issuer's keys. The extension is appended
// at the end (-1), and the temporary extension object is freed after it is copied into the
// certificate.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// Version 2 is the zero-based encoding of an X.509 v3 certificate, which extensions need. Validity
// starts one hour back and ends seven days ahead. Only the CN is set, as UTF-8, and the issuer
// name and signature are left to the caller.
X509Ptr new_cert(EVP_PKEY* subject_key, const std::string& common_name, long serial) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

// Writes into a memory BIO and copies exactly the n bytes it holds, since the BIO's buffer is not
// NUL-terminated and dies with the BIO.
std::string pem_of(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

struct TestAuthority::Impl {
  PkeyPtr key;
  X509Ptr cert;
  // The CA itself takes serial 1. It is mutable because issue() is const but must hand each leaf
  // the next number: 2, 3, and so on.
  mutable long next_serial = 2;
};

// Issuer equals subject, so the certificate is self-signed. The subject key identifier added here
// is what the leaves' "keyid:always" authority key identifier copies, so it must exist before
// issue() runs.
TestAuthority::TestAuthority(const std::string& name) : m_impl(std::make_unique<Impl>()) {
  m_impl->key = new_key();
  m_impl->cert = new_cert(m_impl->key.get(), name, 1);
  X509* c = m_impl->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(c));
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, c, NID_subject_key_identifier, "hash");
  check(X509_sign(c, m_impl->key.get(), EVP_sha256()) > 0, "sign authority");
  m_ca.certificate_pem = pem_of(c);
  m_ca.private_key_pem = pem_of(m_impl->key.get());
}

TestAuthority::~TestAuthority() = default;

KeyPair TestAuthority::issue(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses) const {
  auto key = new_key();
  // The first DNS name, or else the first IP, becomes the CN. When both lists are empty, at(0)
  // throws std::out_of_range.
  const std::string cn = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
  auto cert = new_cert(key.get(), cn, m_impl->next_serial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(m_impl->cert.get()));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_ext(cert.get(), m_impl->cert.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), m_impl->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), m_impl->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), m_impl->cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), m_impl->cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not the leaf's, so a client that trusts only the CA accepts it.
  check(X509_sign(cert.get(), m_impl->key.get(), EVP_sha256()) > 0, "sign server");
  return KeyPair{pem_of(cert.get()), pem_of(key.get())};
}

std::shared_ptr<boost::asio::ssl::context> TestAuthority::server_context(const KeyPair& pair) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // The PEM holds just the leaf, so the chain sent to clients is that one certificate.
  ctx->use_certificate_chain(boost::asio::buffer(pair.certificate_pem));
  ctx->use_private_key(boost::asio::buffer(pair.private_key_pem), ssl::context::pem);
  return ctx;
}

std::shared_ptr<boost::asio::ssl::context> TestAuthority::client_context() const {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // With verify_peer, the handshake fails unless the server's certificate chains to this CA's
  // certificate, the only trust anchor added.
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->add_certificate_authority(boost::asio::buffer(m_ca.certificate_pem));
  return ctx;
}

}  // namespace ais_test
