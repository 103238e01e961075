// The packer's output, compiled into this test, against the folder it packed: every file back
// byte for byte, the script hashes checked with a SHA-256 and base64 of the test's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "asset_pack_lib.hpp"
#include "shell/assets.hpp"

// Declared here because only the generated pack source defines it. The name matches the one passed
// to emit_cpp below.
const shell::AssetSet& shell_test_assets();

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Maps each regular file under the fixture folder to its bytes, keyed by a leading slash plus the
// generic relative path. For example, decoder/decoder_loader.js becomes
// "/decoder/decoder_loader.js", the key form the packed set uses.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> out;
  const fs::path root = SHELL_TEST_ASSETS_DIR;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[std::string(1, '/').append(e.path().lexically_relative(root).generic_string())] =
          read_file(e.path());
  return out;
}

// Standard padded base64, written out here so the check shares no code with the packer. Three
// bytes make four characters, and a last group of one or two bytes ends in "==" or "=".
std::string base64(const unsigned char* p, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{p[i]} << 16) | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < n ? a[(v >> 6) & 63] : '=';
    out += i + 2 < n ? a[v & 63] : '=';
  }
  return out;
}

// Builds a CSP hash source: "'sha256-", then base64 of the digest, then a closing quote.
std::string reference_hash_source(std::string_view bytes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Fed in pieces, unlike the packer's one-shot call.
  for (std::size_t i = 0; i < bytes.size(); i += 7)
    EVP_DigestUpdate(ctx, bytes.data() + i, std::min<std::size_t>(7, bytes.size() - i));
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string out = "'sha256-";
  out += base64(md, len);
  out += '\'';
  return out;
}

TEST(PackedAssets, EveryFileComesBackByteForByte) {
  const auto files = fixture_files();
  const auto& set = shell_test_assets();
  ASSERT_EQ(set.size(), files.size());
  for (const auto& [key, bytes] : files) {
    SCOPED_TRACE(key);
    const auto got = set.get(key);
    ASSERT_TRUE(got);
    // EXPECT_TRUE keeps a mismatch from printing both whole file bodies.
    EXPECT_TRUE(std::string(got->begin(), got->end()) == bytes);
  }
  // The reverse check: no packed key exists without a file on disk.
  for (const auto& e : set.entries()) EXPECT_TRUE(files.count(std::string(e.key))) << e.key;
}

// The hashes of every .js and .mjs file, sorted and with repeats kept, form the list for a page
// with no inline scripts.
TEST(PackedAssets, ScriptHashesAreEveryScriptFileSortedWithDuplicates) {
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : fixture_files())
    if (key.ends_with(".js") || key.ends_with(".mjs"))
      expected.push_back(reference_hash_source(bytes));
  std::sort(expected.begin(), expected.end());
  const auto& set = shell_test_assets();
  const auto got = set.script_hashes("/index.html");
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected);
  // 53 is 8 characters for "'sha256-", 44 for base64 of a 32-byte digest, and 1 for the closing
  // quote.
  for (const auto& h : got) EXPECT_EQ(h.size(), 53U);
  // The two copies of the decoder's loader give one value twice.
  const auto loader = reference_hash_source(
      read_file(fs::path(SHELL_TEST_ASSETS_DIR) / "decoder/decoder_loader.js"));
  EXPECT_EQ(std::count(got.begin(), got.end(), loader), 2);
  EXPECT_TRUE(set.style_hashes("/index.html").empty());
}

TEST(PackedAssets, InlineScriptsAndStylesOfAPage) {
  const auto& set = shell_test_assets();
  const auto all = set.script_hashes("/help/guide.html");
  const auto global = set.script_hashes("/index.html");
  // The page's list is the file hashes followed by its own two inline scripts.
  ASSERT_EQ(all.size(), global.size() + 2);
  EXPECT_TRUE(std::equal(global.begin(), global.end(), all.begin()));
  // In document order; the commented-out script and the one with src do not count.
  EXPECT_EQ(all[global.size()], reference_hash_source("window.guide = 1;"));
  // Pinning one value as a literal also checks the reference helper itself.
  EXPECT_EQ(all[global.size()], "'sha256-FrIIe+ImJFi3JHpq5mNRxX/dhgPEWkbZ9ZhLeuUnNIo='");
  EXPECT_EQ(all[global.size() + 1], reference_hash_source("document.title = \"Guide\";"));
  const auto styles = set.style_hashes("/help/guide.html");
  ASSERT_EQ(styles.size(), 1U);
  EXPECT_EQ(styles[0], reference_hash_source("h1{color:#c33}"));

  // The served policy gets the page's style hash appended after a space at its end.
  const auto r = shell::serve_asset(set, "script-src 'self'; style-src 'self'", "/help/guide");
  ASSERT_TRUE(r.csp);
  EXPECT_TRUE(
      r.csp->ends_with(std::string(1, ' ').append(reference_hash_source("h1{color:#c33}"))));
}

TEST(PackedAssets, ServesTheFixturePage) {
  const auto& set = shell_test_assets();
  // Percent escapes are decoded before lookup, so %20 finds the file whose name has a space.
  const auto r = shell::serve_asset(set, "default-src 'self'", "/notes/field%20notes.txt");
  EXPECT_EQ(r.key, "/notes/field notes.txt");
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "space in the name\n");
  // The query is ignored and "/" serves /index.html. A policy with no script-src gets one made of
  // 'self' plus every script hash.
  const auto page = shell::serve_asset(set, "default-src 'self'", "/?popout=1&view=globe");
  EXPECT_EQ(page.key, "/index.html");
  EXPECT_EQ(page.mime, "text/html");
  ASSERT_TRUE(page.csp);
  std::string expected = "default-src 'self'; script-src 'self'";
  for (const auto& h : set.script_hashes("/index.html")) {
    expected += ' ';
    expected += h;
  }
  EXPECT_EQ(*page.csp, expected);
}

// Packing the same list with one and with four threads must give identical source text.
TEST(PackTools, OutputDependsOnlyOnTheFiles) {
  std::vector<fs::path> folders;
  // Through the out pointer, list_files also reports every folder it walked.
  const auto files = shell::pack::list_files(SHELL_TEST_ASSETS_DIR, &folders);
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(std::is_sorted(files->begin(), files->end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
  // Every folder is a dependency: adding a file to any of them must repack.
  std::set<fs::path> want = {fs::path(SHELL_TEST_ASSETS_DIR)};
  for (const auto& e : fs::recursive_directory_iterator(SHELL_TEST_ASSETS_DIR))
    if (e.is_directory()) want.insert(e.path());
  EXPECT_EQ(std::set<fs::path>(folders.begin(), folders.end()), want);
  std::string first;
  for (const unsigned threads : {1U, 4U}) {
    auto packed = shell::pack::pack_files(*files, threads);
    ASSERT_TRUE(packed) << packed.error();
    auto pack = shell::pack::make_pack(std::move(*packed));
    ASSERT_TRUE(pack) << pack.error();
    const std::string text = shell::pack::emit_cpp(*pack, "shell_test_assets");
    if (first.empty())
      first = text;
    else
      EXPECT_TRUE(text == first) << "output differs with " << threads << " threads";
  }
  // A missing folder gives an error, not an empty list.
  EXPECT_FALSE(shell::pack::list_files(fs::path(SHELL_TEST_ASSETS_DIR) / "no-such-folder"));
}

TEST(PackTools, HashSourceOfAKnownVector) {
  EXPECT_EQ(shell::pack::csp_sha256("abc"),
            "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // Empty input must hash the same way as the reference helper.
  EXPECT_EQ(shell::pack::csp_sha256(""), reference_hash_source(""));
}

TEST(PackTools, StringLiteralsEscapeWhatTheCompilerWouldMisread) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain /index.html", "\"plain /index.html\""},
      {std::string("\x01"
                   "2",
                   2),
       "\"\\1\\62\""},  // digit after a short escape
      {std::string("\x01"
                   "8",
                   2),
       "\"\\18\""},  // 8 is no octal digit
      {std::string("\xff"
                   "7",
                   2),
       "\"\\3777\""},  // three digits end the escape
      {"q\"\\?", "\"q\\42\\134\\77\""},
      {std::string("\0"
                   "0",
                   2),
       "\"\\0\\60\""},
      {"\n\t", "\"\\12\\11\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::pack::cpp_string_literal(in), out);
  // The second argument caps the bytes per piece: "abcdef" with 4 splits into "abcd" and "ef" on
  // separate lines, which adjacent literals join again. A piece ending after an escape lets the
  // next digit stay literal.
  EXPECT_EQ(shell::pack::cpp_string_literal("abcdef", 4), "\"abcd\"\n\"ef\"");
  EXPECT_EQ(shell::pack::cpp_string_literal(std::string("\x01"
                                                        "2",
                                                        2),
                                            1),
            "\"\\1\"\n\"2\"");
}

// Tags match without regard to case and only as whole names, so <scripts> is skipped. External
// scripts, commented-out tags and an unclosed script add nothing. An empty inline script still
// counts, and a '>' inside a quoted attribute does not end the tag.
TEST(PackTools, InlineHashesParseScriptsAndStylesSimply) {
  const auto h = shell::pack::csp_sha256;
  const auto r = shell::pack::inline_hashes(
      "<script type=module src='/a.js'></script>"
      "<script>one</script><ScRiPt defer>two</sCrIpT>"
      "<scripts>not a tag</scripts><style media=\"a>b\">s1</style><!-- <style>no</style> -->"
      "<script></script>");
  EXPECT_EQ(r.scripts, (std::vector<std::string>{h("one"), h("two"), h("")}));
  EXPECT_EQ(r.styles, (std::vector<std::string>{h("s1")}));
  EXPECT_TRUE(shell::pack::inline_hashes("<script>never closed").scripts.empty());
}

}  // namespace
