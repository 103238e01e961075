/*
 * Serves the program's embedded, brotli-compressed assets. AssetSet::find locates an entry through
 * asset_hash, using the key's hash, a bucket's two displacement values and m_magic, then confirms
 * it by comparing keys; get decompresses it. serve_asset turns a URL path into a key, tries
 * fallback keys in a fixed order and picks a MIME type. For HTML it also extends the content
 * security policy with the set's and the page's script and style hashes. The anonymous-namespace
 * helpers provide the percent-decoding, tokenising and ASCII case-insensitive comparison these
 * steps need.
 */
#include "shell/assets.hpp"
#include "shell/utf8.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace shell {

namespace {

// Output grows by this many bytes per decompression step.
constexpr std::size_t k_decode_step = 4096;

// Lets unique_ptr destroy the decoder on every return path of brotli_decode.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

// ASCII only: bytes outside A to Z pass through, so non-ASCII letters never compare
// case-insensitively.
char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Returns -1 for a non-hex character, which tells percent_decode to keep the "%" literally.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte XX; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digit positions must lie inside s: "a%2Fb" gives "a/b", while a trailing "%4" or "%zz"
    // is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Any byte can come out, including "/" or NUL, so "%2F" acts as a path separator for the
        // caller.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}


bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Runs of whitespace separate tokens. Example: " a  b " gives ["a", "b"]; an empty or all-space
// text gives none.
std::vector<std::string_view> split_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Does nothing when there are no hashes, so the policy is left as written. Directive names match
// case-insensitively, and every directive has a first token because only non-empty ones are
// stored. A missing directive is appended, and 'self' is added when absent, so a new script-src
// does not shut out same-origin files. Hashes go last.
void add_hashes(std::vector<std::vector<std::string_view>>& directives, std::string_view name,
                std::span<const std::string_view> hashes) {
  if (hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const auto& d) { return iequals(d.front(), name); });
  if (it == directives.end()) {
    directives.push_back({name});
    it = directives.end() - 1;
  }
  auto& sources = *it;
  if (std::none_of(sources.begin() + 1, sources.end(),
                   [](std::string_view s) { return iequals(s, "'self'"); }))
    sources.push_back("'self'");
  sources.insert(sources.end(), hashes.begin(), hashes.end());
}

}  // namespace

// Each step grows out by k_decode_step, decompresses into that tail, then trims to the bytes
// produced. Example: size_hint 10000 reserves (2 + 1) * 4096 = 12288 bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(const char* data, std::size_t size,
                                                       std::size_t size_hint) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  // One step past the expected size, so the last step does not reallocate.
  out.reserve((size_hint / k_decode_step + 1) * k_decode_step);
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data);
  std::size_t avail_in = size;
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + k_decode_step);
    std::uint8_t* next_out = out.data() + old;
    std::size_t avail_out = k_decode_step;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    out.resize(old + k_decode_step - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the stored value is not one brotli stream.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The step's space is full: loop to add another block.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input is already given
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// Empty tables find nothing. Any key lands on exactly one slot, so a key that is not in the set
// reaches some other entry; the final comparison rejects it.
const AssetEntry* AssetSet::find(std::string_view key) const noexcept {
  const AssetTables& t = m_tables;
  if (t.entry_count == 0 || t.bucket_count == 0) return nullptr;
  const auto p = asset_hash::probe(asset_hash::hash(key, t.seed), t.bucket_count, t.entry_count);
  const std::uint32_t d0 = t.displacements[2 * std::size_t{p.bucket}];
  const std::uint32_t d1 = t.displacements[2 * std::size_t{p.bucket} + 1];
  const AssetEntry& e = t.entries[asset_hash::slot(p, d0, d1, t.entry_count, m_magic)];
  return e.key == key ? &e : nullptr;
}

// Decompresses on every call, with nothing cached. nullopt means a missing key or a stream that
// fails to decode.
std::optional<std::vector<std::uint8_t>> AssetSet::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decode(e->data, e->size, e->raw_size);
}

// Set-wide script hashes come first, then the page's inline ones; an unknown page key yields just
// the set-wide list.
std::vector<std::string_view> AssetSet::script_hashes(std::string_view html_key) const {
  std::vector<std::string_view> out(m_tables.script_hashes,
                                    m_tables.script_hashes + m_tables.script_hash_count);
  if (const AssetEntry* e = find(html_key))
    out.insert(out.end(), e->inline_scripts, e->inline_scripts + e->inline_script_count);
  return out;
}

std::vector<std::string_view> AssetSet::style_hashes(std::string_view html_key) const {
  std::vector<std::string_view> out;
  if (const AssetEntry* e = find(html_key))
    out.assign(e->inline_styles, e->inline_styles + e->inline_style_count);
  return out;
}

// Example: "/docs/a%20b/?x=1" becomes "/docs/a%20b/", then "/docs/a%20b", then "/docs/a b" after
// decoding, and finally the key "/docs/a b". A bare "/" ends up as "/index.html". Only one
// trailing slash is removed.
std::string asset_key_for_path(std::string_view url_path_and_query) {
  std::string_view path = url_path_and_query.substr(0, url_path_and_query.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  // Segments are joined with "/" whichever separator named them; ".." is kept as written, so it
  // can only ever match a key that holds it literally.
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  return "/" + decoded;
}

AssetResponse serve_asset(const AssetSet& set, std::string_view policy,
                          std::string_view url_path_and_query) {
  const std::string key = asset_key_for_path(url_path_and_query);
  // For key "/docs" this tries "/docs", "/docs.html", "/docs/index.html", then "/index.html". An
  // entry that fails to decode falls through to the next candidate, and if all fail an empty
  // response is returned.
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 "/index.html"};
  for (const std::string& candidate : candidates) {
    auto body = set.get(candidate);
    if (!body) continue;
    AssetResponse r;
    r.key = candidate;
    r.body = std::move(*body);
    r.mime = asset_mime_type(candidate);
    // Only HTML responses get a policy; all others keep csp at its default.
    if (candidate.ends_with(".html")) {
      const auto scripts = set.script_hashes(candidate);
      const auto styles = set.style_hashes(candidate);
      r.csp = extend_policy(policy, scripts, styles);
    }
    return r;
  }
  return {};
}

// Splits on ";" into whitespace-separated tokens and drops empty directives. The loop runs to i ==
// size, so the last segment is read even without a trailing ";". Output is rejoined with "; " and
// single spaces. Example: "default-src 'self';script-src 'self'" plus hash h gives "default-src
// 'self'; script-src 'self' h".
std::string extend_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                          std::span<const std::string_view> style_hashes) {
  std::vector<std::vector<std::string_view>> directives;
  std::size_t i = 0;
  while (i <= policy.size()) {
    std::size_t j = policy.find(';', i);
    if (j == std::string_view::npos) j = policy.size();
    auto tokens = split_tokens(policy.substr(i, j - i));
    if (!tokens.empty()) directives.push_back(std::move(tokens));
    i = j + 1;
  }
  add_hashes(directives, "script-src", script_hashes);
  add_hashes(directives, "style-src", style_hashes);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t k = 0; k < d.size(); ++k) {
      if (k) out += ' ';
      out += d[k];
    }
  }
  return out;
}

std::string_view asset_mime_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> k_types[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"geojson", "application/geo+json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv"},
      {"tsv", "text/tab-separated-values"},
      {"xml", "application/xml"},
      {"gz", "application/gzip"},
      {"zip", "application/zip"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
  };
  // With no "/", find_last_of returns npos, and npos + 1 wraps to 0, so the whole key is the name.
  const std::string_view name = key.substr(key.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  // Uses the text after the last dot, case-insensitively: "a.tar.GZ" gives application/gzip. No
  // dot, or a trailing dot, gives application/octet-stream.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& [e, type] : k_types)
      if (iequals(e, ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace shell
