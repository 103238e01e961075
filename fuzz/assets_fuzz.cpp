// Requests on the app origin against a small page packed with the packer's own code, and the
// policy the page's HTML is served with. Whatever the path, the answer is a stored file with
// its own bytes (the page entry when nothing else fits), the key is valid UTF-8 and never
// leaves the key space, and HTML alone carries a policy holding every hash that applies.
//
// Lines: a request path and query, a policy, script hashes, style hashes (space-separated).
#include <cctype>
#include <map>

#include "asset_pack_lib.hpp"
#include "fuzz.hpp"
#include "shell/assets.hpp"
#include "shell/utf8.hpp"

namespace {

const std::map<std::string, std::string>& files() {
  static const std::map<std::string, std::string> f = {
      {"/index.html", "<!doctype html><script>boot()</script><style>b{}</style>"},
      {"/help.html", "<p>help</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/assets/index-Dk3a9QfZ.js", "console.log('entry')"},
      {"/data/FRA.json", "{\"code\":\"FRA\"}"},
      {"/odd/../x.txt", "literal dots"},
      {"/caf\xC3\xA9.txt", "utf-8"},
      {"/100%.txt", "percent"},
  };
  return f;
}

const shell::pack::PackView& page() {
  static const shell::pack::Pack pack = [] {
    std::vector<shell::pack::PackedFile> packed;
    for (const auto& [key, bytes] : files()) {
      auto p = shell::pack::pack_file(key, bytes);
      if (!p) std::abort();
      packed.push_back(std::move(*p));
    }
    auto made = shell::pack::make_pack(std::move(packed));
    if (!made) std::abort();
    return std::move(*made);
  }();
  static const shell::pack::PackView view(pack);
  return view;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto sp = s.find(' ');
    if (sp != 0) out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

}  // namespace

FUZZ_ENTRY {
  const auto f = fuzz::fields(fuzz::text(data, size), 4);
  const std::string_view request = f[0], policy = f[1];

  const std::string key = shell::asset_key_for_path(request);
  FUZZ_CHECK(key.starts_with('/'), "key %s", key.c_str());
  FUZZ_CHECK(shell::is_valid_utf8(key), "a key that is not UTF-8");
  FUZZ_CHECK(key.find('\\') == std::string::npos, "a backslash survived in %s", key.c_str());
  if (request.find_first_of("?#") == std::string_view::npos)
    FUZZ_CHECK(shell::asset_key_for_path(std::string(request) + "?q#h") == key,
               "the query changed the key of %.*s", static_cast<int>(request.size()),
               request.data());

  const auto& set = page().set();
  const auto r = shell::serve_asset(set, policy, request);
  FUZZ_CHECK(r.found(), "the page entry did not answer");
  const auto stored = files().find(r.key);
  FUZZ_CHECK(stored != files().end(), "answered by %s, which is not stored", r.key.c_str());
  FUZZ_CHECK(std::string(r.body.begin(), r.body.end()) == stored->second, "wrong bytes for %s",
             r.key.c_str());
  FUZZ_CHECK(r.csp.has_value() == r.key.ends_with(".html"), "policy on %s", r.key.c_str());
  if (r.csp)
    for (const auto h : set.script_hashes(r.key))
      FUZZ_CHECK(r.csp->find(h) != std::string::npos, "a script hash is missing from the policy");

  const auto scripts = words(f[2]);
  const auto styles = words(f[3]);
  const std::string extended = shell::extend_policy(policy, scripts, styles);
  for (const auto h : scripts)
    FUZZ_CHECK(extended.find(h) != std::string::npos, "a script hash was lost");
  for (const auto h : styles)
    FUZZ_CHECK(extended.find(h) != std::string::npos, "a style hash was lost");
  if (!scripts.empty()) {
    std::string folded = extended;  // keywords are matched without regard to case
    for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    FUZZ_CHECK(folded.find("'self'") != std::string::npos, "no 'self' beside the hashes");
  }
  // Adding nothing only normalises the spacing, which a second pass keeps.
  const std::string normal = shell::extend_policy(policy, {}, {});
  FUZZ_CHECK(shell::extend_policy(normal, {}, {}) == normal, "normalising is not stable");
  return 0;
}
