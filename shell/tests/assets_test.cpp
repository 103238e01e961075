// Asset sets built in memory with the packer's own code: request answering, policy extension,
// the perfect hash and broken streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>

#include "asset_pack_lib.hpp"
#include "shell/assets.hpp"

namespace {

using shell::pack::Pack;
using shell::pack::PackView;

// Packs each source file with the packer's own pack_file and then builds one set with make_pack.
// std::map iteration gives the files to make_pack in ascending key order. A failure at either step
// is recorded as a test failure through EXPECT_TRUE and its error text.
Pack make_pack(const std::map<std::string, std::string>& files) {
  std::vector<shell::pack::PackedFile> packed;
  for (const auto& [key, bytes] : files) {
    auto f = shell::pack::pack_file(key, bytes);
    EXPECT_TRUE(f) << f.error();
    packed.push_back(std::move(*f));
  }
  auto pack = shell::pack::make_pack(std::move(packed));
  EXPECT_TRUE(pack) << pack.error();
  return std::move(*pack);
}

// Turns decoded bytes into a std::string so they can be compared byte for byte with the source
// strings of the maps.
std::string text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

// Base policy that serve_asset extends. The tests expect hashes to be appended to its script-src
// and style-src directives and default-src to be left as written.
constexpr std::string_view k_policy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'";

// A function-local static, so the same map both builds the pack and supplies each expected body
// through at(key). Several keys exist only to test edge cases: a key holding U+FFFD, a well-formed
// UTF-8 key, a key with a literal "..", a key with a bare "%", and directory-style pages under
// "/docs".
const std::map<std::string, std::string>& page_files() {
  static const std::map<std::string, std::string> files = {
      {"/index.html", "<!doctype html><div id=\"root\"></div>"},
      {"/assets/index-Dk3a9QfZ.js", "console.log('entry')"},
      {"/assets/index-Dk3a9QfZ.js.map", "{\"version\":3}"},
      {"/data/admin1/FRA.json", "{\"code\":\"FRA\"}"},
      {"/data/places.tsv.gz", std::string("\x1f\x8b\x08\x00\x00\x00", 6)},
      {"/help.html", "<p>help</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/caf\xEF\xBF\xBD.txt", "replacement"},
      {"/caf\xC3\xA9.txt", "utf-8"},
      {"/odd/../x.txt", "literal dots"},
      {"/100%.txt", "percent"},
  };
  return files;
}

// One row per request: the raw request, the key whose bytes must answer it, the expected MIME
// type, and whether a policy must come with it. In the table, csp is true exactly when the answer
// is HTML.
struct ServeCase {
  const char* request;
  const char* key;  // the key that answers
  const char* mime;
  bool csp;
};

// Every request in the table must be answered; unknown paths fall back to the page entry rather
// than failing.
TEST(ServeAsset, AnswersEveryRequestFromTheSetWithFallbacks) {
  const Pack pack = make_pack(page_files());
  const PackView view(pack);
  const ServeCase cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/?popout=1&view=globe", "/index.html", "text/html", true},
      {"/index.html#top", "/index.html", "text/html", true},
      {"/assets/index-Dk3a9QfZ.js/", "/assets/index-Dk3a9QfZ.js", "text/javascript", false},
      {"/assets/index-Dk3a9QfZ.js?v=2#x", "/assets/index-Dk3a9QfZ.js", "text/javascript", false},
      {"/assets/index-Dk3a9QfZ.js.map", "/assets/index-Dk3a9QfZ.js.map", "application/json", false},
      // A data file the set does not hold gets the page entry, policy and all.
      {"/data/gdelt-90d.json", "/index.html", "text/html", true},
      // ".." is never resolved, whatever it points at.
      {"/data/../data/admin1/FRA.json", "/index.html", "text/html", true},
      {"/data/admin1/../../index.html", "/index.html", "text/html", true},
      {"/odd/../x.txt", "/odd/../x.txt", "text/plain; charset=utf-8", false},
      // Percent-encoded letters, slashes and backslashes name the same file.
      {"/data/admin1/%46R%41.json", "/data/admin1/FRA.json", "application/json", false},
      {"/data/admin1/%46r%41.json", "/index.html", "text/html", true},  // case of the letter counts
      {"/data%2Fadmin1%2fFRA.json", "/data/admin1/FRA.json", "application/json", false},
      {"/data\\admin1\\FRA.json", "/data/admin1/FRA.json", "application/json", false},
      {"/data%5Cadmin1%5CFRA.json", "/data/admin1/FRA.json", "application/json", false},
      {"/data/places.tsv.gz", "/data/places.tsv.gz", "application/gzip", false},
      // Bytes that are not UTF-8 become U+FFFD; well-formed UTF-8 stays.
      {"/caf%E9.txt", "/caf\xEF\xBF\xBD.txt", "text/plain; charset=utf-8", false},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain; charset=utf-8", false},
      // A "%" that starts no escape stays as written.
      {"/100%.txt", "/100%.txt", "text/plain; charset=utf-8", false},
      // key + ".html", then key + "/index.html".
      {"/help", "/help.html", "text/html", true},
      {"/docs", "/docs/index.html", "text/html", true},
      {"/docs/", "/docs/index.html", "text/html", true},
      {"/assets", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The expected body comes from the answering key, so a fallback request must return the bytes
    // of "/index.html" itself.
    const auto r = shell::serve_asset(view.set(), k_policy, c.request);
    ASSERT_TRUE(r.found());
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(text(r.body), page_files().at(c.key));
    EXPECT_EQ(r.mime, c.mime);
    EXPECT_EQ(r.csp.has_value(), c.csp);
    if (c.csp) {
      // page_files holds only one key ending in ".js", so script-src gains exactly one hash. The
      // ".js.map" file is not hashed, and style-src stays as given because "/index.html" has no
      // inline style.
      EXPECT_EQ(*r.csp, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' " +
                            shell::pack::csp_sha256(page_files().at("/assets/index-Dk3a9QfZ.js")) +
                            "; style-src 'self' 'unsafe-inline'");
    }
  }
}

// Tests key mapping alone, with no pack. Only one trailing "/" is dropped ("/a/b//" gives
// "/a/b/"), and it is dropped before decoding, so "%2F" survives as a slash. Everything from "?"
// on is cut, even when a "/" follows it. Escapes that do not decode are kept as written.
TEST(ServeAsset, DecodesPathsLikeTheBrowser) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"//", "/index.html"},
      {"/%2F", "//"},  // decoded after the trailing "/" is dropped, before the leading one
      {"/a//b/", "/a//b"},
      {"/a/b//", "/a/b/"},
      {"/x%F0%9F%98.txt", "/x\xEF\xBF\xBD.txt"},           // truncated sequence: one U+FFFD
      {"/x%F0%9F%98%80.txt", "/x\xF0\x9F\x98\x80.txt"},    // whole sequence kept
      {"/x%C0%AF.txt", "/x\xEF\xBF\xBD\xEF\xBF\xBD.txt"},  // overlong: two
      {"/x%ED%A0%80.txt", "/x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt"},  // surrogate: three
      {"/x%FF", "/x\xEF\xBF\xBD"},
      {"/%zz%4", "/%zz%4"},
      {"/a?b/c", "/a"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(shell::asset_key_for_path(path), key) << path;
}

// Every ".js" and ".mjs" file is hashed into the page entry's policy, and ".js.map" is not. Two
// keys with identical contents give the same hash twice.
TEST(ServeAsset, PolicyOfThePageEntryHoldsEveryScriptHashOnceADuplicateTwice) {
  const std::string loader = "var DecoderModule=function(){return 1}();";
  std::map<std::string, std::string> files = page_files();
  files["/assets/decoder_loader.js"] = loader;
  files["/decoder/decoder_loader.js"] = loader;  // identical contents: its hash appears twice
  files["/maplib/worker.mjs"] = "self.onmessage=()=>{}";
  files["/assets/not-a-script.js.map"] = "{}";
  const Pack pack = make_pack(files);
  const PackView view(pack);

  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files)
    if (key.ends_with(".js") || key.ends_with(".mjs"))
      expected.push_back(shell::pack::csp_sha256(bytes));
  // The hashes are sorted before the expected text is built, so the policy must list them in
  // ascending order of hash text, not in key order.
  std::sort(expected.begin(), expected.end());
  // The four scripts are the page's entry chunk, the two identical loaders and the worker.
  ASSERT_EQ(expected.size(), 4U);

  // Any query on "/" still maps to "/index.html", so this request asks for the page entry's
  // policy.
  const auto r = shell::serve_asset(view.set(), k_policy, "/?popout=1&view=ships");
  ASSERT_TRUE(r.csp);
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  for (const auto& h : expected) script_src += " " + h;
  EXPECT_EQ(*r.csp, "default-src 'self'; " + script_src + "; style-src 'self' 'unsafe-inline'");
  // Checks directly that the duplicate loader hash appears in the list twice.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), shell::pack::csp_sha256(loader)), 2);

  // Scripts are not HTML: they carry no policy.
  EXPECT_FALSE(shell::serve_asset(view.set(), k_policy, "/maplib/worker.mjs").csp);
  EXPECT_EQ(shell::serve_asset(view.set(), k_policy, "/maplib/worker.mjs").mime, "text/javascript");
}

// The inline script and style hashes of "/guide.html" must reach only its own policy. Its external
// script tag adds no hash of its own, and the hash of "a()" comes from the ".js" file, which every
// page policy carries.
TEST(ServeAsset, InlineHashesOfAPageGoToItsOwnPolicyOnly) {
  std::map<std::string, std::string> files = {
      {"/index.html", "<!doctype html>"},
      {"/assets/a.js", "a()"},
      {"/guide.html", "<style>p{}</style><script>go()</script><script src=a.js></script>"},
  };
  const Pack pack = make_pack(files);
  const PackView view(pack);
  const std::string a = shell::pack::csp_sha256("a()");
  const std::string go = shell::pack::csp_sha256("go()");
  const std::string p = shell::pack::csp_sha256("p{}");

  const auto guide = shell::serve_asset(view.set(), k_policy, "/guide");
  ASSERT_TRUE(guide.csp);
  EXPECT_EQ(*guide.csp, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' " + a + " " + go +
                            "; style-src 'self' 'unsafe-inline' " + p);
  // The page entry carries only the hash of the script file. Neither the inline script nor the
  // inline style of the guide appears in it.
  const auto entry = shell::serve_asset(view.set(), k_policy, "/");
  EXPECT_EQ(*entry.csp, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' " + a +
                            "; style-src 'self' 'unsafe-inline'");
  // style_hashes is kept per key: the guide's single inline style is listed under it, and nothing
  // is listed under the entry.
  EXPECT_EQ(view.set().style_hashes("/guide.html"), std::vector<std::string_view>{p});
  EXPECT_TRUE(view.set().style_hashes("/index.html").empty());
}

// entry_of returns a reference into pack.files, so each assignment replaces the stored compressed
// stream of that key in place. A new PackView is built after every edit.
TEST(ServeAsset, StreamThatFailsToDecodeCountsAsMissing) {
  Pack pack = make_pack(page_files());
  const auto entry_of = [&](std::string_view key) -> std::string& {
    for (auto& f : pack.files)
      if (f.key == key) return f.compressed;
    throw std::runtime_error("no such key");
  };
  // A copy of the intact stream, taken before any edit, is the source of the truncated and
  // extended cases and of the restore afterwards.
  const std::string good = entry_of("/help.html");
  struct Breakage {
    const char* name;
    std::string stream;
  };
  // A stream that is garbage, one byte short, one byte too long, or empty must each fail to decode
  // rather than yield partial or padded content.
  const Breakage breakages[] = {
      {"garbage", "not a brotli stream at all"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"empty", ""},
  };
  for (const auto& b : breakages) {
    SCOPED_TRACE(b.name);
    entry_of("/help.html") = b.stream;
    const PackView view(pack);
    // get gives an empty result for a stream that does not decode, and serve_asset then moves on
    // to the next candidate key.
    EXPECT_FALSE(view.set().get("/help.html"));
    const auto r = shell::serve_asset(view.set(), k_policy, "/help");
    EXPECT_EQ(r.key, "/index.html");  // next fallback: "/help/index.html" is missing too
    EXPECT_TRUE(r.csp);
  }
  // Restores the good stream so that the following checks break only the page entry.
  entry_of("/help.html") = good;

  // Without a readable page entry nothing answers, and the caller is told so.
  entry_of("/index.html") = "broken";
  // With the page entry unreadable, both a direct request for "/" and a fallback request must
  // report not found, with an empty body and no policy.
  const PackView view(pack);
  for (const char* request : {"/", "/data/gdelt-90d.json"}) {
    const auto r = shell::serve_asset(view.set(), k_policy, request);
    EXPECT_FALSE(r.found()) << request;
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.csp);
  }
  // Other files are still served, because "/help.html" was restored above.
  EXPECT_EQ(shell::serve_asset(view.set(), k_policy, "/help").key, "/help.html");
}

TEST(AssetSet, DecodesLargeAndEmptyFilesWhole) {
  std::mt19937_64 rng(42);
  // 3 MiB + 17 bytes. Blocks of 4096 bytes alternate between a repeating alphabet (even block
  // index) and random bytes (odd block index), so the stream holds both compressible and
  // incompressible stretches.
  std::string big(3 * 1024 * 1024 + 17, '\0');  // not a multiple of the 4 KiB step
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = (i / 4096) % 2 ? static_cast<char>(rng()) : static_cast<char>('a' + i % 26);
  const Pack pack = make_pack({{"/refs/manual.pdf", big}, {"/empty.txt", ""}});
  const PackView view(pack);
  const auto got = view.set().get("/refs/manual.pdf");
  ASSERT_TRUE(got);
  EXPECT_TRUE(text(*got) == big);
  const auto empty = view.set().get("/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A wrong size hint only sizes the buffer; the stream decides.
  const auto& f = pack.files[view.set().find("/refs/manual.pdf") - view.set().entries().data()];
  // Hints of 0, 10 and twice the true size must all give exactly the original length.
  for (std::size_t hint : {std::size_t{0}, std::size_t{10}, big.size() * 2}) {
    const auto again = shell::brotli_decode(f.compressed.data(), f.compressed.size(), hint);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), big.size());
  }
}

// Unlike serve_asset, extend_policy keeps hashes in the order it is given them, duplicates
// included. It inserts 'self' before the hashes when the directive lacks it (matched without
// regard to case), adds a missing script-src at the end, and rewrites spacing and empty directives
// into the "name value; name value" form.
TEST(ExtendPolicy, AddsHashesToScriptAndStyleSources) {
  const std::string_view h1 = "'sha256-AAAA'", h2 = "'sha256-BBBB'";
  const std::vector<std::string_view> two = {h2, h1, h2};
  const std::vector<std::string_view> none;
  struct Case {
    const char* name;
    std::string_view policy;
    std::vector<std::string_view> scripts, styles;
    std::string_view expected;
  };
  const Case cases[] = {
      {"no hashes: unchanged", k_policy, none, none, k_policy},
      {"appended in order, duplicates kept", k_policy, two, none,
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-BBBB' 'sha256-AAAA' "
       "'sha256-BBBB'; style-src 'self' 'unsafe-inline'"},
      {"'self' ensured",
       "script-src 'wasm-unsafe-eval'; img-src data:",
       {h1},
       none,
       "script-src 'wasm-unsafe-eval' 'self' 'sha256-AAAA'; img-src data:"},
      {"'self' matched without regard to case",
       "script-src 'SELF'",
       {h1},
       none,
       "script-src 'SELF' 'sha256-AAAA'"},
      {"style hashes",
       "style-src 'unsafe-inline'; script-src 'self'",
       {h1},
       {h2},
       "style-src 'unsafe-inline' 'self' 'sha256-BBBB'; script-src 'self' 'sha256-AAAA'"},
      {"missing script-src is added",
       "default-src 'self'",
       {h1},
       none,
       "default-src 'self'; script-src 'self' 'sha256-AAAA'"},
      {"spacing and empty directives normalised",
       "  default-src   'self' ;;script-src 'self';",
       {h1},
       none,
       "default-src 'self'; script-src 'self' 'sha256-AAAA'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::extend_policy(c.policy, c.scripts, c.styles), c.expected) << c.name;
}

// Only the last extension counts (".js.map" is JSON, ".tsv.gz" is gzip), and it is matched without
// regard to case (".JPG"). A dot in a directory name is no extension, so "/dir.d/noext" gets the
// generic type.
TEST(AssetMimeType, StandardTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/a.js", "text/javascript"},
      {"/maplib/worker.mjs", "text/javascript"},
      {"/assets/a.css", "text/css"},
      {"/data/a.json", "application/json"},
      {"/data/a.geojson", "application/geo+json"},
      {"/assets/a.js.map", "application/json"},
      {"/brand/a.png", "image/png"},
      {"/textures/a.JPG", "image/jpeg"},
      {"/refs/a.pdf", "application/pdf"},
      {"/assets/a.wasm", "application/wasm"},
      {"/fonts/a.ttf", "font/ttf"},
      {"/fonts/OFL.txt", "text/plain; charset=utf-8"},
      {"/data/places.tsv.gz", "application/gzip"},
      {"/data/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& [key, mime] : cases) EXPECT_EQ(shell::asset_mime_type(key), mime) << key;
}

// Keys shaped like a page's: hashed chunk names, per-country files, near-identical names.
std::vector<std::string> generated_keys(std::size_t n, std::uint64_t seed) {
  // Seeded from the argument, so each set size gets the same keys on every run.
  std::mt19937_64 rng(seed);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // std::set drops repeats, so the loop runs until n distinct keys exist, and the keys come back
  // sorted.
  std::set<std::string> keys;
  while (keys.size() < n) {
    std::string k;
    switch (rng() % 4) {
      case 0:
        k = "/assets/chunk-";
        // The alphabet has 64 characters, so rng() % 64 can pick each of them.
        for (int i = 0; i < 8; ++i) k += alphabet[rng() % 64];
        k += rng() % 2 ? ".js" : ".js.map";
        break;
      case 1:
        k = "/data/admin1/";
        for (int i = 0; i < 3; ++i) k += static_cast<char>('A' + rng() % 26);
        k += ".json";
        break;
      case 2:
        // Uses the current key count, so the name differs from every "/f" key already inserted.
        k = "/f" + std::to_string(keys.size());
        break;
      default:
        // 1 to 40 bytes of any value, NUL and bytes that are not UTF-8 included.
        for (std::size_t i = 0, len = 1 + rng() % 40; i < len; ++i)
          k += static_cast<char>(rng() % 256);
    }
    keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

// Sizes 1, 2, 5, 6, 475 and 4000 cover the smallest sets and both sides of a multiple of five.
// Every file is empty, so only the keys matter.
TEST(PerfectHash, FindsEveryKeyAndMissesEveryOther) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{6},
                              std::size_t{475}, std::size_t{4000}}) {
    SCOPED_TRACE(n);
    const auto keys = generated_keys(n, n);
    std::vector<shell::pack::PackedFile> files;
    for (const auto& k : keys) files.push_back({k, {}, 0, {}, {}});
    auto pack = shell::pack::make_pack(std::move(files));
    ASSERT_TRUE(pack) << pack.error();
    // The displacement count is twice n / 5 rounded up: n = 6 gives 2 * 2 = 4, n = 5 gives 2, and
    // n = 475 gives 190.
    EXPECT_EQ(pack->displacements.size(), 2 * ((n + 4) / 5));
    const PackView view(*pack);
    const auto& set = view.set();
    ASSERT_EQ(set.size(), n);
    for (const auto& k : keys) {
      const auto* e = set.find(k);
      ASSERT_NE(e, nullptr) << k;
      EXPECT_EQ(e->key, k);
    }
    const std::unordered_set<std::string> present(keys.begin(), keys.end());
    for (const auto& k : keys) {
      // Near misses for each key: one character appended, the last one dropped, a leading "/",
      // "/index.html" appended, the empty string, and a run of "A" of the same length.
      for (std::string miss : {k + "x", k.substr(0, k.size() - 1), "/" + k, k + "/index.html",
                               std::string(), std::string(k.size(), 'A')}) {
        // A near miss that happens to be another key is skipped. For example, dropping the last
        // character of "/f12" gives "/f1".
        if (present.count(miss)) continue;
        EXPECT_EQ(set.find(miss), nullptr) << miss;
      }
    }
  }
}

// For each n, slot must equal (f1 + d0 * f2 + d1) % n for every d0 below max_d0(n) and every d1
// below n, with slot_magic computed once per n.
TEST(PerfectHash, SlotIsTheRemainderForEveryAllowedDisplacement) {
  std::mt19937_64 rng(9);
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{475},
                              std::size_t{65537}, std::size_t{1} << 24}) {
    const std::uint64_t magic = shell::asset_hash::slot_magic(n);
    const std::uint64_t d0_max = shell::asset_hash::max_d0(n);
    for (int i = 0; i < 10000; ++i) {
      const auto p = shell::asset_hash::probe(rng(), 1, n);
      ASSERT_LT(p.f1, n);
      ASSERT_LT(p.f2, n);
      // Extremes first, then random pairs in the generator's range.
      const auto d0 = static_cast<std::uint32_t>(i == 0 ? d0_max - 1 : rng() % d0_max);
      const auto d1 = static_cast<std::uint32_t>(i == 0 ? n - 1 : rng() % n);
      const std::uint64_t t = p.f1 + std::uint64_t{d0} * p.f2 + d1;
      // The test only covers inputs where the plain sum fits in 32 bits, which holds even for n =
      // 2^24 at the extremes.
      ASSERT_LT(t, std::uint64_t{1} << 32);
      ASSERT_EQ(shell::asset_hash::slot(p, d0, d1, n, magic), t % n) << n;
    }
  }
}

TEST(PerfectHash, EmptySetAndDuplicateKeys) {
  // An empty set has no page entry, so even "/" finds nothing.
  auto empty = shell::pack::make_pack({});
  ASSERT_TRUE(empty);
  const PackView view(*empty);
  EXPECT_EQ(view.set().find("/index.html"), nullptr);
  EXPECT_FALSE(shell::serve_asset(view.set(), k_policy, "/").found());

  const std::vector<std::string_view> dup = {"/a", "/b", "/a"};
  // A repeated key is refused outright, and the error names it.
  const auto r = shell::pack::build_perfect_hash(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate key /a");
}

}  // namespace
