#pragma once
// minisign public keys and signatures (Ed25519; plain or BLAKE2b-512 prehashed), checked with
// libsodium. Formats as the minisign tool writes them:
//
//   public key file   "untrusted comment: ..." LF, base64("Ed" + key id[8] + key[32]) LF
//   signature file    "untrusted comment: ..." LF,
//                     base64(algorithm[2] + key id[8] + signature[64]) LF,
//                     "trusted comment: <text>" LF,
//                     base64(global signature[64]) LF
//
// The algorithm is "Ed" (the signature covers the file) or "ED" (it covers the file's
// BLAKE2b-512 digest). The global signature covers the signature bytes followed by the
// trusted comment's text, so the comment cannot be changed either.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file. Fails with "the update public key is not a minisign public
// key: {why}".
result<PublicKey> parse_public_key(std::string_view file_text);
// The same file given as one base64 text, the form the updater's settings carry.
result<PublicKey> parse_public_key_base64(std::string_view base64);

// The text of a .minisig file. Fails with "the update's signature is not a minisign
// signature: {why}".
result<Signature> parse_signature(std::string_view file_text);

// Checks the signature of `data`: the key id, the signature over the file (or its digest)
// and the global signature over the trusted comment.
result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data);
// Checks only what needs no file: the key id and the global signature, so that the trusted
// comment can be believed before the file is fetched.
result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig);

// A key id as minisign prints it: the little-endian number in upper-case hex, without
// leading zeros.
std::string key_id_text(const KeyId& id);

}  // namespace shell::minisign
