// Update signatures: the strict base64 both ways, the key and signature file readers on any
// text, and a signature file written here for the input's data, which must verify, while the
// same file must refuse the data once changed.
#include <sodium.h>

#include <array>
#include <cstring>

#include "base64.hpp"
#include "facilities/minisign.hpp"
#include "fuzz.hpp"

namespace {

namespace ms = shell::minisign;

struct Keys {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
};

// A fixed seed: the same input takes the same paths in every run.
const Keys& keys() {
  static const Keys k = [] {
    Keys out;
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(out.pk.data(), out.sk.data(), seed.data());
    return out;
  }();
  return k;
}

std::string bytes(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

std::string sign(std::string_view data) {
  unsigned char out[crypto_sign_BYTES];
  crypto_sign_detached(out, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), keys().sk.data());
  return bytes(out, sizeof out);
}

std::string key_file() {
  const auto& k = keys();
  return "untrusted comment: fuzz key\n" +
         shell::to_base64("Ed" + bytes(k.id.data(), 8) + bytes(k.pk.data(), k.pk.size())) + "\n";
}

std::string signature_file(std::string_view data, std::string_view comment, bool prehashed) {
  std::string signed_part(data);
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    signed_part = bytes(digest, sizeof digest);
  }
  const std::string sig = sign(signed_part);
  const std::string global = sign(sig + std::string(comment));
  return "untrusted comment: fuzz signature\n" +
         shell::to_base64((prehashed ? "ED" : "Ed") + bytes(keys().id.data(), 8) + sig) +
         "\ntrusted comment: " + std::string(comment) + "\n" + shell::to_base64(global) + "\n";
}

}  // namespace

FUZZ_ENTRY {
  const std::string_view input = fuzz::text(data, size);

  // Strict means canonical: whatever decodes is exactly the encoding of what it decodes to.
  if (const auto decoded = shell::from_base64(input))
    FUZZ_CHECK(shell::to_base64(*decoded) == input, "a non-canonical base64 text was accepted");
  const auto back = shell::from_base64(shell::to_base64(input));
  FUZZ_CHECK(back && *back == input, "base64 does not round-trip");

  (void)ms::parse_public_key(input);
  (void)ms::parse_public_key_base64(input);
  if (auto sig = ms::parse_signature(input)) {
    const auto key = ms::parse_public_key(key_file());
    FUZZ_CHECK(key.has_value());
    (void)ms::verify(*key, *sig, input);
  }

  // The first line is the trusted comment, the rest the signed data.
  const auto f = fuzz::fields(input, 2);
  const std::string_view comment = f[0];
  if (comment.find('\r') != std::string_view::npos) return 0;  // a line end of its own
  const auto key = ms::parse_public_key(key_file());
  FUZZ_CHECK(key.has_value());
  for (const bool prehashed : {false, true}) {
    const auto sig = ms::parse_signature(signature_file(f[1], comment, prehashed));
    FUZZ_CHECK(sig.has_value(), "a well-formed signature file was refused: %s",
               sig.error().c_str());
    FUZZ_CHECK(sig->trusted_comment == comment, "the trusted comment was not read as written");
    const auto ok = ms::verify(*key, *sig, f[1]);
    FUZZ_CHECK(ok.has_value(), "a good signature was refused: %s", ok.error().c_str());
    const std::string changed = std::string(f[1]) + "!";
    FUZZ_CHECK(!ms::verify(*key, *sig, changed), "a signature verified changed data");
  }
  return 0;
}
