#pragma once
// The page's embedded assets: read-only tables generated at build time (keys, brotli streams, a
// perfect hash, the script and style hashes of the page's HTML), and the answer to a request on
// the app origin. Nothing here is built when the program starts: a set is a view over constant
// data, and every read decompresses anew into a buffer of its own, so any number of threads may
// serve from one set at once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One stored file. `data` holds one brotli stream; `raw_size` is the size the packer saw, used
// only to size the output buffer up front. The inline lists are the CSP hash sources of the
// inline <script> and <style> elements of an HTML file (empty for every other file).
struct AssetEntry {
  std::string_view key;
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t raw_size = 0;
  const std::string_view* inline_scripts = nullptr;
  std::size_t inline_script_count = 0;
  const std::string_view* inline_styles = nullptr;
  std::size_t inline_style_count = 0;
};

// The generated tables. `entries` is in slot order: the perfect hash maps a key straight to its
// index. `displacements` holds two values per bucket.
struct AssetTables {
  std::uint64_t seed = 0;
  const std::uint32_t* displacements = nullptr;
  std::size_t bucket_count = 0;
  const AssetEntry* entries = nullptr;
  std::size_t entry_count = 0;
  // The hash sources of every script file, applied to every HTML page.
  const std::string_view* script_hashes = nullptr;
  std::size_t script_hash_count = 0;
};

namespace asset_hash {

// The key hash shared by the packer and the lookup. Changing it invalidates generated tables,
// which are rebuilt with the program anyway.
inline std::uint64_t mix64(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline std::uint64_t hash(std::string_view key, std::uint64_t seed) noexcept {
  constexpr std::uint64_t k1 = 0x87c37b91114253d5ULL;
  constexpr std::uint64_t k2 = 0x4cf5ad432745937fULL;
  const auto round = [](std::uint64_t h, std::uint64_t w) {
    w *= k1;
    w = (w << 31) | (w >> 33);
    return h ^ (w * k2);
  };
  std::uint64_t h = seed ^ (key.size() * 0x9e3779b97f4a7c15ULL);
  const char* p = key.data();
  std::size_t n = key.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = round(h, w);
    h = ((h << 27) | (h >> 37)) * 5 + 0x52dce729;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i)
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return mix64(round(h, w));
}

// Where a hash lands: its bucket among `buckets`, and the two values that, with the bucket's
// displacement pair (d0, d1), give the slot (f1 + d0 * f2 + d1) mod `slots`. Each is taken from
// its own bits of the (fully mixed) hash.
struct Probe {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

inline std::uint32_t range32(std::uint64_t x, std::size_t n) noexcept {
  return static_cast<std::uint32_t>(((x & 0xffffffffULL) * static_cast<std::uint64_t>(n)) >> 32);
}

inline Probe probe(std::uint64_t h, std::size_t buckets, std::size_t slots) noexcept {
  return {range32(h >> 32, buckets), range32(h, slots), range32(h >> 16, slots)};
}

inline std::uint64_t mulhi64(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  __extension__ using u128 = unsigned __int128;
  return static_cast<std::uint64_t>((static_cast<u128>(a) * b) >> 64);
#else
  const std::uint64_t a_lo = a & 0xffffffffULL, a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xffffffffULL, b_hi = b >> 32;
  const std::uint64_t mid = (a_lo * b_lo >> 32) + (a_hi * b_lo & 0xffffffffULL) + a_lo * b_hi;
  return a_hi * b_hi + (a_hi * b_lo >> 32) + (mid >> 32);
#endif
}

// ceil(2^64 / slots): turns "mod slots" of a 32-bit value into two multiplications.
constexpr std::uint64_t slot_magic(std::size_t slots) noexcept {
  return slots == 0 ? 0 : ~std::uint64_t{0} / slots + 1;
}

// The generator keeps d0 below max_d0(slots) and d1 below `slots`, so that
// f1 + d0 * f2 + d1 stays below 2^32.
constexpr std::uint64_t max_d0(std::size_t slots) noexcept {
  return slots == 0 ? 0 : ((std::uint64_t{1} << 32) - 2 * slots) / slots;
}

inline std::size_t slot(const Probe& p, std::uint32_t d0, std::uint32_t d1, std::size_t slots,
                        std::uint64_t magic) noexcept {
  const std::uint64_t t = p.f1 + static_cast<std::uint64_t>(d0) * p.f2 + d1;
  return static_cast<std::size_t>(mulhi64(magic * t, slots));
}

}  // namespace asset_hash

class AssetSet {
 public:
  constexpr explicit AssetSet(const AssetTables& tables) noexcept
      : m_tables(tables), m_magic(asset_hash::slot_magic(tables.entry_count)) {}

  // The file's bytes, or nothing when the key is not stored or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // The stored entry of `key`, or null: one hash, one displacement step, one key comparison.
  const AssetEntry* find(std::string_view key) const noexcept;

  // The hash sources that apply to an HTML page: the global script list, then the page's own.
  std::vector<std::string_view> script_hashes(std::string_view html_key) const;
  // The page's own inline-style hash sources.
  std::vector<std::string_view> style_hashes(std::string_view html_key) const;

  std::size_t size() const noexcept { return m_tables.entry_count; }
  std::span<const AssetEntry> entries() const noexcept {
    return {m_tables.entries, m_tables.entry_count};
  }
  const AssetTables& tables() const noexcept { return m_tables; }

 private:
  AssetTables m_tables;
  std::uint64_t m_magic;  // computed when the set is constant-initialised
};

// Decodes one whole brotli stream; nothing when it is corrupt, truncated or followed by stray
// bytes. `size_hint` only sizes the first allocation.
std::optional<std::vector<std::uint8_t>> brotli_decode(const char* data, std::size_t size,
                                                       std::size_t size_hint = 0);

struct AssetResponse {
  std::string key;  // the key that answered; empty when nothing did (the set has no page entry)
  std::vector<std::uint8_t> body;
  std::string mime;
  std::optional<std::string> csp;  // the Content-Security-Policy header of HTML responses

  bool found() const noexcept { return !key.empty(); }
};

// Answers a request on the app origin. `url_path_and_query` is the URL's path, optionally
// followed by its query and fragment. A path that names no asset gets the page entry.
AssetResponse serve_asset(const AssetSet& set, std::string_view policy,
                          std::string_view url_path_and_query);

// The key a request path looks up first (before the ".html", "/index.html" and page-entry
// fallbacks).
std::string asset_key_for_path(std::string_view url_path_and_query);

// The policy with the page's hashes added: "'self'" ensured in script-src and every script hash
// appended in order; the same for style-src, which stays as written when there is no style hash.
std::string extend_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                          std::span<const std::string_view> style_hashes);

// The Content-Type of a key, by its extension.
std::string_view asset_mime_type(std::string_view key);

}  // namespace shell
