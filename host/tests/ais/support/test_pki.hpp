#pragma once
// A throw-away certificate authority for loopback TLS: made in memory for each test run, so no
// key or certificate is ever stored in the repository.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace ais_test {

struct KeyPair {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestAuthority {
 public:
  // A new CA with its own key; `name` goes into its common name.
  explicit TestAuthority(const std::string& name = "KAVREL test authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificate_pem() const { return m_ca.certificate_pem; }
  // A server certificate signed by this CA for the given DNS names and IP addresses.
  KeyPair issue(const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ip_addresses) const;

  // A server TLS context presenting `pair`.
  static std::shared_ptr<boost::asio::ssl::context> server_context(const KeyPair& pair);
  // A client TLS context that verifies peers and trusts this CA only.
  std::shared_ptr<boost::asio::ssl::context> client_context() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  KeyPair m_ca;
};

}  // namespace ais_test
