#include "asset_pack_lib.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

namespace shell::pack {

namespace fs = std::filesystem;

namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string extension_of(std::string_view key) {
  const std::string_view name = key.substr(key.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : lower_ascii(name.substr(dot + 1));
}

bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Reads the attributes of a start tag from just after its name; returns the position after
// the closing ">" (or npos) and whether a src attribute is present.
std::size_t scan_tag(std::string_view lower, std::size_t i, bool& has_src) {
  has_src = false;
  const std::size_t n = lower.size();
  while (i < n) {
    while (i < n && (is_html_space(lower[i]) || lower[i] == '/')) ++i;
    if (i >= n) return std::string_view::npos;
    if (lower[i] == '>') return i + 1;
    const std::size_t name_start = i;
    while (i < n && !is_html_space(lower[i]) && lower[i] != '=' && lower[i] != '>' &&
           lower[i] != '/')
      ++i;
    if (lower.substr(name_start, i - name_start) == "src") has_src = true;
    while (i < n && is_html_space(lower[i])) ++i;
    if (i < n && lower[i] == '=') {
      ++i;
      while (i < n && is_html_space(lower[i])) ++i;
      if (i < n && (lower[i] == '"' || lower[i] == '\'')) {
        const char q = lower[i];
        const std::size_t close = lower.find(q, i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      } else {
        while (i < n && !is_html_space(lower[i]) && lower[i] != '>') ++i;
      }
    }
  }
  return std::string_view::npos;
}

bool starts_tag(std::string_view lower, std::size_t i, std::string_view name) {
  if (lower.substr(i, name.size()) != name) return false;
  const std::size_t after = i + name.size();
  return after < lower.size() &&
         (is_html_space(lower[after]) || lower[after] == '>' || lower[after] == '/');
}

std::string depfile_escape(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace

result<PerfectHash> build_perfect_hash(std::span<const std::string_view> keys) {
  PerfectHash ph;
  const std::size_t n = keys.size();
  if (n == 0) return ph;
  if (n >= (std::size_t{1} << 31)) return fail("too many keys");
  {
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
    if (dup != sorted.end()) return fail("duplicate key " + std::string(*dup));
  }
  const std::size_t buckets = (n + k_keys_per_bucket - 1) / k_keys_per_bucket;
  // Enough pairs per bucket that only a seed whose buckets truly cannot be placed gives up.
  const std::uint64_t d0_range = std::max<std::uint64_t>(
      1, std::min({std::uint64_t{n}, std::uint64_t{256}, asset_hash::max_d0(n)}));
  const std::uint64_t max_tries = static_cast<std::uint64_t>(n) * d0_range;
  const std::uint64_t magic = asset_hash::slot_magic(n);
  std::uint64_t seed_state =
      0x6b617672656c0000ULL;  // fixed start: identical input, identical output
  std::vector<asset_hash::Probe> probes(n);
  std::vector<std::vector<std::uint32_t>> members(buckets);
  std::vector<std::uint32_t> order(buckets);
  std::vector<char> taken(n);
  std::vector<std::size_t> slots;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::uint64_t seed = splitmix64(seed_state);
    for (auto& m : members) m.clear();
    for (std::size_t i = 0; i < n; ++i) {
      probes[i] = asset_hash::probe(asset_hash::hash(keys[i], seed), buckets, n);
      members[probes[i].bucket].push_back(static_cast<std::uint32_t>(i));
    }
    // Two keys of one bucket with the same (f1, f2) share every slot: no pair separates them.
    bool separable = true;
    for (const auto& m : members)
      for (std::size_t a = 0; a < m.size() && separable; ++a)
        for (std::size_t b = a + 1; b < m.size(); ++b)
          if (probes[m[a]].f1 == probes[m[b]].f1 && probes[m[a]].f2 == probes[m[b]].f2) {
            separable = false;
            break;
          }
    if (!separable) continue;
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return members[a].size() > members[b].size();
    });
    std::fill(taken.begin(), taken.end(), 0);
    ph.displacements.assign(2 * buckets, 0);
    ph.slot_of.assign(n, 0);
    bool placed_all = true;
    for (const std::uint32_t b : order) {
      const auto& m = members[b];
      if (m.empty()) break;  // sorted by size: the rest are empty too
      bool placed = false;
      for (std::uint64_t d = 0; d < max_tries && !placed; ++d) {
        const auto d0 = static_cast<std::uint32_t>(d / n);
        const auto d1 = static_cast<std::uint32_t>(d % n);
        slots.clear();
        bool ok = true;
        for (const std::uint32_t k : m) {
          const std::size_t s = asset_hash::slot(probes[k], d0, d1, n, magic);
          if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < m.size(); ++j) {
          taken[slots[j]] = 1;
          ph.slot_of[m[j]] = slots[j];
        }
        ph.displacements[2 * std::size_t{b}] = d0;
        ph.displacements[2 * std::size_t{b} + 1] = d1;
        placed = true;
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) {
      ph.seed = seed;
      return ph;
    }
  }
  return fail("no perfect hash found for " + std::to_string(n) + " keys");
}

std::string csp_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    return {};
  unsigned char b64[4 * ((32 + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(written)) + "'";
}

InlineHashes inline_hashes(std::string_view html) {
  InlineHashes out;
  const std::string lower_text = lower_ascii(html);
  const std::string_view lower = lower_text;
  std::size_t i = 0;
  while ((i = lower.find('<', i)) != std::string_view::npos) {
    if (lower.substr(i, 4) == "<!--") {
      const std::size_t end = lower.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const bool script = starts_tag(lower, i, "<script");
    const bool style = !script && starts_tag(lower, i, "<style");
    if (!script && !style) {
      ++i;
      continue;
    }
    bool has_src = false;
    const std::size_t body = scan_tag(lower, i + (script ? 7 : 6), has_src);
    if (body == std::string_view::npos) break;
    const std::size_t end = lower.find(script ? "</script" : "</style", body);
    if (end == std::string_view::npos) break;
    if (style)
      out.styles.push_back(csp_sha256(html.substr(body, end - body)));
    else if (!has_src)
      out.scripts.push_back(csp_sha256(html.substr(body, end - body)));
    i = end;
  }
  return out;
}

int brotli_quality(std::string_view key, std::size_t size) {
  static constexpr std::string_view k_compressed[] = {"png",  "jpg", "jpeg", "gif",  "webp",
                                                      "avif", "gz",  "zip",  "woff", "woff2",
                                                      "br",   "mp3", "mp4",  "webm"};
  const std::string ext = extension_of(key);
  if (std::find(std::begin(k_compressed), std::end(k_compressed), ext) != std::end(k_compressed))
    return 9;
  return size <= 512 * 1024 ? 11 : 9;
}

result<std::string> brotli_compress(std::string_view bytes, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) return fail("input too large to compress");
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, k_brotli_window, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return fail("brotli compression failed");
  out.resize(size);
  return out;
}

result<PackedFile> pack_file(std::string key, std::string_view bytes) {
  PackedFile f;
  auto compressed = brotli_compress(bytes, brotli_quality(key, bytes.size()));
  if (!compressed) return fail(key + ": " + compressed.error());
  f.compressed = std::move(*compressed);
  f.raw_size = bytes.size();
  const std::string ext = extension_of(key);
  if (ext == "js" || ext == "mjs") f.script_hash = csp_sha256(bytes);
  if (ext == "html") f.inline_hashes = inline_hashes(bytes);
  f.key = std::move(key);
  return f;
}

result<std::vector<SourceFile>> list_files(const fs::path& root, std::vector<fs::path>* folders) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail(root.string() + ": not a folder");
  const fs::path base = fs::absolute(root, ec);
  if (folders) folders->push_back(base);
  std::vector<SourceFile> out;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) {
      if (folders) folders->push_back(it->path());
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    out.push_back({"/" + it->path().lexically_relative(base).generic_string(), it->path()});
  }
  if (ec) return fail(root.string() + ": " + ec.message());
  std::sort(out.begin(), out.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return out;
}

result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return fail(path.string() + ": cannot open");
  const std::streamoff size = in.tellg();
  if (size < 0) return fail(path.string() + ": cannot read");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return fail(path.string() + ": cannot read");
  return bytes;
}

result<std::vector<PackedFile>> pack_files(const std::vector<SourceFile>& files, unsigned threads) {
  std::vector<result<PackedFile>> packed(files.size(), fail("not packed"));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      auto bytes = read_file(files[i].path);
      packed[i] = bytes ? pack_file(files[i].key, *bytes) : fail(bytes.error());
    }
  };
  threads = std::max(1U, std::min<unsigned>(threads, static_cast<unsigned>(files.size())));
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  pool.clear();
  std::vector<PackedFile> out;
  out.reserve(files.size());
  for (auto& p : packed) {
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

std::size_t Pack::raw_bytes() const {
  std::size_t n = 0;
  for (const auto& f : files) n += f.raw_size;
  return n;
}

std::size_t Pack::stored_bytes() const {
  std::size_t n = 0;
  for (const auto& f : files) n += f.compressed.size();
  return n;
}

result<Pack> make_pack(std::vector<PackedFile> files) {
  std::vector<std::string_view> keys;
  keys.reserve(files.size());
  for (const auto& f : files) keys.push_back(f.key);
  auto ph = build_perfect_hash(keys);
  if (!ph) return fail(ph.error());
  Pack pack;
  pack.seed = ph->seed;
  pack.displacements = std::move(ph->displacements);
  for (const auto& f : files)
    if (f.script_hash) pack.script_hashes.push_back(*f.script_hash);
  std::sort(pack.script_hashes.begin(), pack.script_hashes.end());
  pack.files.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) pack.files[ph->slot_of[i]] = std::move(files[i]);
  return pack;
}

std::string cpp_string_literal(std::string_view s, std::size_t chunk) {
  std::string out;
  out.reserve(s.size() * 3 + 8);
  out += '"';
  bool after_octal = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && i % chunk == 0) {
      out += "\"\n\"";
      after_octal = false;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const bool digit = b >= '0' && b <= '7';
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '?' && !(digit && after_octal)) {
      out += static_cast<char>(b);
      after_octal = false;
    } else {
      // An octal escape ends after three digits or at a non-octal character; a literal octal
      // digit right after a shorter escape is escaped too so that it is not read as part of it.
      char buf[5];
      int len = 0;
      buf[len++] = '\\';
      if (b >= 0100) buf[len++] = static_cast<char>('0' + (b >> 6));
      if (b >= 010) buf[len++] = static_cast<char>('0' + ((b >> 3) & 7));
      buf[len++] = static_cast<char>('0' + (b & 7));
      out.append(buf, static_cast<std::size_t>(len));
      after_octal = len < 4;
    }
  }
  out += '"';
  return out;
}

std::string emit_cpp(const Pack& pack, std::string_view symbol) {
  std::ostringstream o;
  const auto sv = [](std::string_view s) {
    return "std::string_view{" + cpp_string_literal(s) + ", " + std::to_string(s.size()) + "}";
  };
  o << "// Generated by asset_packer: " << pack.files.size() << " files, " << pack.raw_bytes()
    << " bytes stored in " << pack.stored_bytes() << ". Do not edit.\n"
    << "#include <cstdint>\n#include <string_view>\n\n#include \"shell/assets.hpp\"\n\n"
    << "namespace {\n\n";
  for (std::size_t i = 0; i < pack.files.size(); ++i) {
    const auto& f = pack.files[i];
    o << "// " << cpp_string_literal(f.key) << "\n"
      << "constexpr char k_v" << i << "[" << f.compressed.size() + 1 << "] =\n"
      << cpp_string_literal(f.compressed) << ";\n";
    const auto list = [&](const char* name, const std::vector<std::string>& hashes) {
      if (hashes.empty()) return;
      o << "constexpr std::string_view k_" << name << i << "[] = {\n";
      for (const auto& h : hashes) o << "    " << sv(h) << ",\n";
      o << "};\n";
    };
    list("scripts", f.inline_hashes.scripts);
    list("styles", f.inline_hashes.styles);
  }
  if (!pack.script_hashes.empty()) {
    o << "\nconstexpr std::string_view k_script_hashes[] = {\n";
    for (const auto& h : pack.script_hashes) o << "    " << sv(h) << ",\n";
    o << "};\n";
  }
  if (!pack.files.empty()) {
    o << "\nconstexpr shell::AssetEntry k_entries[] = {\n";
    for (std::size_t i = 0; i < pack.files.size(); ++i) {
      const auto& f = pack.files[i];
      const auto& ih = f.inline_hashes;
      const std::string n = std::to_string(i);
      o << "    {" << sv(f.key) << ", k_v" << i << ", " << f.compressed.size() << ", " << f.raw_size
        << ", " << (ih.scripts.empty() ? "nullptr" : "k_scripts" + n) << ", " << ih.scripts.size()
        << ", " << (ih.styles.empty() ? "nullptr" : "k_styles" + n) << ", " << ih.styles.size()
        << "},\n";
    }
    o << "};\n\nconstexpr std::uint32_t k_displacements[] = {";
    for (std::size_t i = 0; i < pack.displacements.size(); ++i)
      o << (i % 16 == 0 ? "\n    " : " ") << pack.displacements[i] << "U,";
    o << "\n};\n";
  }
  o << "\nconstexpr shell::AssetTables k_tables{" << pack.seed << "ULL, "
    << (pack.files.empty() ? "nullptr" : "k_displacements") << ", " << pack.displacements.size() / 2
    << ", " << (pack.files.empty() ? "nullptr" : "k_entries") << ", " << pack.files.size() << ", "
    << (pack.script_hashes.empty() ? "nullptr" : "k_script_hashes") << ", "
    << pack.script_hashes.size() << "};\n"
    << "// Constant-initialised: the program does no work for it at start.\n"
    << "constinit const shell::AssetSet k_set{k_tables};\n\n"
    << "}  // namespace\n\n"
    << "const shell::AssetSet& " << symbol << "() { return k_set; }\n";
  return o.str();
}

std::string make_depfile(const fs::path& output, const std::vector<fs::path>& inputs) {
  std::string out = depfile_escape(output.string()) + ":";
  for (const auto& p : inputs) out += " \\\n  " + depfile_escape(p.string());
  return out + "\n";
}

PackView::PackView(const Pack& pack) : m_set(AssetTables{}) {
  m_entries.reserve(pack.files.size());
  m_inline.reserve(2 * pack.files.size());
  for (const auto& f : pack.files) {
    auto& scripts =
        m_inline.emplace_back(f.inline_hashes.scripts.begin(), f.inline_hashes.scripts.end());
    auto& styles =
        m_inline.emplace_back(f.inline_hashes.styles.begin(), f.inline_hashes.styles.end());
    m_entries.push_back({f.key, f.compressed.data(), f.compressed.size(), f.raw_size,
                         scripts.data(), scripts.size(), styles.data(), styles.size()});
  }
  m_script_hashes.assign(pack.script_hashes.begin(), pack.script_hashes.end());
  m_set = AssetSet(AssetTables{pack.seed, pack.displacements.data(), pack.displacements.size() / 2,
                               m_entries.data(), m_entries.size(), m_script_hashes.data(),
                               m_script_hashes.size()});
}

}  // namespace shell::pack
