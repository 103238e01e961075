#pragma once
// Building an asset set: compressing and hashing a page's build output, generating the perfect
// hash over its keys and writing the tables as C++ source. The packer tool runs this at build
// time; tests and benchmarks use it to build sets in memory with the same code.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/result.hpp"

namespace shell::pack {

// Keys per bucket of the perfect hash: few buckets keep the table small, and the search still
// ends after a handful of tries per bucket.
inline constexpr std::size_t k_keys_per_bucket = 5;
inline constexpr int k_brotli_window = 22;

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;  // two values per bucket
  std::vector<std::size_t> slot_of;          // slot of the i-th input key
  std::size_t bucket_count() const { return displacements.size() / 2; }
};

// Hash and displace: buckets are placed largest first, each with the first displacement pair
// that sends all its keys to free slots; a seed under which that fails is replaced by the next.
// Fails on duplicate keys.
result<PerfectHash> build_perfect_hash(std::span<const std::string_view> keys);

// A CSP hash source of the bytes: "'sha256-" + base64 of the SHA-256 digest + "'".
std::string csp_sha256(std::string_view bytes);

struct InlineHashes {
  std::vector<std::string> scripts;  // <script> elements without a src attribute
  std::vector<std::string> styles;   // <style> elements
};
// The hash sources of an HTML document's inline scripts and styles, in document order.
InlineHashes inline_hashes(std::string_view html);

// The brotli quality for a file: 11 where it pays, 9 for large files and for formats that are
// compressed already, where 11 costs many times the time for a few bytes.
int brotli_quality(std::string_view key, std::size_t size);
result<std::string> brotli_compress(std::string_view bytes, int quality);

struct PackedFile {
  std::string key;
  std::string compressed;  // one brotli stream
  std::size_t raw_size = 0;
  std::optional<std::string> script_hash;  // for ".js" and ".mjs" files
  InlineHashes inline_hashes;              // for ".html" files
};

// Compresses and hashes one file's bytes.
result<PackedFile> pack_file(std::string key, std::string_view bytes);

struct SourceFile {
  std::string key;  // "/" + the path relative to the root, "/" as separator
  std::filesystem::path path;
};
// Every regular file under `root`, sorted by key; also every folder seen (for dependency files).
result<std::vector<SourceFile>> list_files(const std::filesystem::path& root,
                                           std::vector<std::filesystem::path>* folders = nullptr);
result<std::string> read_file(const std::filesystem::path& path);
// Reads and packs the files on up to `threads` threads; the result keeps the input order.
result<std::vector<PackedFile>> pack_files(const std::vector<SourceFile>& files, unsigned threads);

struct Pack {
  std::vector<PackedFile> files;           // in slot order
  std::vector<std::string> script_hashes;  // every script file's hash, sorted, duplicates kept
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;
  std::size_t raw_bytes() const;
  std::size_t stored_bytes() const;
};
result<Pack> make_pack(std::vector<PackedFile> files);

// C++ source that defines `const shell::AssetSet& <symbol>()` over constant tables.
std::string emit_cpp(const Pack& pack, std::string_view symbol);
// `s` as one or more adjacent C++ string literals (octal escapes for every byte outside
// printable ASCII), cut every `chunk` bytes.
std::string cpp_string_literal(std::string_view s, std::size_t chunk = 4096);

// A Makefile-style dependency file naming `inputs` as the prerequisites of `output`.
std::string make_depfile(const std::filesystem::path& output,
                         const std::vector<std::filesystem::path>& inputs);

// An asset set over a pack in memory; the pack must outlive it.
class PackView {
 public:
  explicit PackView(const Pack& pack);
  PackView(const PackView&) = delete;
  PackView& operator=(const PackView&) = delete;
  const AssetSet& set() const { return m_set; }

 private:
  std::vector<AssetEntry> m_entries;
  std::vector<std::string_view> m_script_hashes;
  std::vector<std::vector<std::string_view>> m_inline;  // two lists per entry
  AssetSet m_set;
};

}  // namespace shell::pack
