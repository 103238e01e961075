/*
 * Parses minisign public key and signature files and checks signatures with libsodium's Ed25519. A
 * key file's base64 line decodes to 42 bytes: a 2-byte algorithm, an 8-byte key id and a 32-byte
 * key. A signature file holds a 74-byte line (algorithm, key id, 64-byte signature), a trusted
 * comment and a 64-byte global signature. verify checks that the key ids match, checks the
 * signature over the data, or over its BLAKE2b-512 digest when prehashed, and then checks that the
 * global signature covers the signature and the trusted comment. Both verify calls run init_sodium
 * first.
 */
#include "base64.hpp"
#include "facilities/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace shell::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The process aborts rather than going on to check signatures without libsodium.
    if (sodium_init() < 0) std::abort();  // no usable randomness or CPU support: nothing is safe
  });
}

// The lines of a file, each without its line feed (and a carriage return before it). A last
// line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For "a\r\nb\n\n" the result is {"a", "b"}, because the trailing blank line is dropped below.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  // Blank lines after the content carry nothing.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Copies exactly N bytes, so the caller must pass at least N; every call here passes a slice of
// exactly N.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

std::string bad_key(std::string_view why) {
  return "the update public key is not a minisign public key: " + std::string(why);
}
std::string bad_signature(std::string_view why) {
  return "the update's signature is not a minisign signature: " + std::string(why);
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

result<PublicKey> parse_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  // Exactly two lines remain after trailing blank lines are dropped.
  if (lines.size() != 2) return fail(bad_key("it is not a comment line and a key line"));
  if (lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
    return fail(bad_key("its first line is not an untrusted comment"));
  const auto raw = from_base64(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!raw || raw->size() != 42) return fail(bad_key("its key line is not base64 of 42 bytes"));
  // Only "Ed" is accepted for keys; "ED" is valid only in a signature.
  if (raw->substr(0, 2) != "Ed") return fail(bad_key("it is not an Ed25519 key"));
  PublicKey k;
  copy_to(k.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

// The setting holds the whole key file, comment line included, in base64.
result<PublicKey> parse_public_key_base64(std::string_view base64) {
  const auto file = from_base64(base64);
  if (!file) return fail(bad_key("the setting is not base64"));
  return parse_public_key(*file);
}

result<Signature> parse_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 4)
    return fail(bad_signature("it does not have the four lines of a signature file"));
  if (lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
    return fail(bad_signature("its first line is not an untrusted comment"));
  const auto raw = from_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74)
    return fail(bad_signature("its signature line is not base64 of 74 bytes"));
  Signature s;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // "ED" marks a signature made over the BLAKE2b-512 digest of the file rather than over the file
  // itself.
  if (alg == "ED")
    s.prehashed = true;
  else if (alg != "Ed")
    return fail(bad_signature("its algorithm is neither Ed nor ED"));
  copy_to(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(s.signature, std::string_view(*raw).substr(10, 64));
  if (lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
    return fail(bad_signature("its third line is not a trusted comment"));
  // The comment text after the prefix is kept exactly, since the global signature covers those
  // bytes.
  s.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != 64)
    return fail(bad_signature("its global signature is not base64 of 64 bytes"));
  copy_to(s.global_signature, *global);
  return s;
}

namespace {

result<void> same_key(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id)
    return fail("the update is signed with another key (key id " + key_id_text(sig.key_id) +
                ", expected " + key_id_text(key.key_id) + ")");
  return {};
}

// The global signature covers the 64 raw signature bytes followed by the comment text, which ties
// the comment to this signature.
result<void> global_signature_holds(const PublicKey& key, const Signature& sig) {
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()),
                             sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), bytes_of(signed_comment),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("the trusted comment of the update's signature is not signed by the update key");
  return {};
}

}  // namespace

result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  init_sodium();
  if (auto same = same_key(key, sig); !same) return same;
  return global_signature_holds(key, sig);
}

result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  init_sodium();
  if (auto same = same_key(key, sig); !same) return same;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = bytes_of(data);
  unsigned long long message_len = data.size();
  if (sig.prehashed) {
    // 64 bytes, the digest size minisign signs for "ED" signatures.
    static_assert(crypto_generichash_BYTES_MAX == 64);  // BLAKE2b-512
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_len, key.key.data()) != 0)
    return fail("the update's signature does not match the downloaded file");
  // The global signature is checked only after the data signature holds.
  return global_signature_holds(key, sig);
}

// Prints the id bytes from last to first, as a little-endian number in hex. For bytes {0x2A, 0x01,
// 0, 0, 0, 0, 0, 0} the text is "000000000000012A", which is trimmed to "12A".
std::string key_id_text(const KeyId& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += hex[*it >> 4];
    out += hex[*it & 0xF];
  }
  // Without leading zeros, as minisign writes it into its comments.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

}  // namespace shell::minisign
