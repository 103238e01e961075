/*
 * Unit tests for the access rules. They cover glob_match on labels and authorize against
 * hand-built Acl tables. They check the permission catalogue and name expansion,
 * resolve_capability turning capability JSON into an Acl, and emit_acl_cpp writing an Acl as C++
 * source. Failures print the input that failed.
 */
#include <gtest/gtest.h>

#include <set>

#include "acl_resolve.hpp"
#include "facilities/catalogue.hpp"
#include "shell/acl.hpp"

namespace shell {
namespace {

// A pattern must match the whole text. '*' stands for any run, including an empty one, as
// "popout-*" matching "popout-" shows. An empty pattern matches only empty text.
TEST(GlobMatch, CoversTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"popout-*", "popout-compare", true},
      {"popout-*", "popout-", true},
      {"popout-*", "popout", false},
      {"popout-*", "xpopout-a", false},
      {"*", "", true},
      {"a*b*c", "a-b-b-c", true},
      {"a*b", "ab", true},
      {"a*b", "abx", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
}

// Builds a grant for the given window patterns, with no web-view patterns, app pages only, and an
// optional scope key, in Grant's field order.
Grant grant(std::vector<std::string> windows, std::optional<std::uint64_t> scope = {}) {
  return Grant{std::move(windows), {}, true, scope};
}

// On refusal, authorize returns an error text. On success it returns a pointer to the grant's
// scope lists, which is null for key 99 because scopes has no entry for it.
TEST(Authorize, FirstMatchingGrantDecides) {
  Acl acl;
  acl.allowed["window:show"] = {grant({"main"}), grant({"popout-*"})};
  acl.allowed["http:fetch"] = {grant({"main"}, 7)};
  acl.allowed["http:send"] = {grant({"main"}, 99)};  // a key with no scope behind it
  acl.allowed["webview:x"] = {Grant{{}, {"side"}, true, {}}};
  acl.scopes[7] = ScopeLists{{json{{"url", "https://*/*"}}}, {}};
  // The deny entry wins over the allow list: popout-banned matches "popout-*" yet is refused.
  acl.denied["window:show"] = {grant({"popout-banned"})};

  EXPECT_TRUE(authorize(acl, "window:show", "popout-a", true));
  auto denied = authorize(acl, "window:show", "popout-banned", true);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Command window:show not allowed by ACL");
  // false marks a request that does not come from an app page, which every grant here requires.
  EXPECT_FALSE(authorize(acl, "window:show", "main", false));  // not an app page
  EXPECT_EQ(authorize(acl, "window:hide", "main", true).error(),
            "Command window:hide not allowed by ACL");

  auto scoped = authorize(acl, "http:fetch", "main", true);
  ASSERT_TRUE(scoped);
  ASSERT_NE(*scoped, nullptr);
  // Key 7 resolves to the single allow entry set above.
  EXPECT_EQ((*scoped)->allow.size(), 1u);
  auto dangling = authorize(acl, "http:send", "main", true);
  ASSERT_TRUE(dangling);
  EXPECT_EQ(*dangling, nullptr);
  // A web-view pattern matches the label of the window that carries the view.
  EXPECT_TRUE(authorize(acl, "webview:x", "side", true));
  EXPECT_FALSE(authorize(acl, "webview:x", "main", true));
}

// Facility names must be unique and commands unique within a facility. Each facility needs a
// "default" set, and its sets may name only that facility's own commands.
TEST(Catalogue, SetsNameOnlyCommandsOfTheirFacility) {
  std::set<std::string_view> names;
  for (const auto& f : catalogue::facilities()) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    std::set<std::string_view> commands(f.commands.begin(), f.commands.end());
    EXPECT_EQ(commands.size(), f.commands.size()) << "duplicate command in " << f.name;
    ASSERT_NE(f.set("default"), nullptr) << f.name;
    for (const auto& s : f.sets)
      for (auto c : s.commands) EXPECT_TRUE(commands.count(c)) << f.name << ":" << c;
  }
}

// A name takes the form "facility:allow-command", "facility:deny-command" or "facility:set", with
// dashes where the command has underscores. A missing colon, an unknown facility, command or set
// yields nothing.
TEST(Catalogue, PermissionNamesExpand) {
  auto one = catalogue::expand("window:allow-set-focus");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->commands, std::vector<std::string_view>{"set_focus"});
  EXPECT_FALSE(one->deny);
  auto deny = catalogue::expand("process:deny-exit");
  ASSERT_TRUE(deny);
  EXPECT_TRUE(deny->deny);
  auto http = catalogue::expand("http:default");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->commands,
            (std::vector<std::string_view>{"fetch", "cancel", "send", "read_body", "cancel_body"}));
  for (const char* bad : {"window", "nowhere:default", "window:allow-fly", "window:everything"})
    EXPECT_FALSE(catalogue::expand(bad)) << bad;
}

// Builds a minimal capability around a grant list. extra replaces or adds top-level keys, so each
// case can break one field at a time.
json capability(json grant, json extra = json::object()) {
  json c = {{"identifier", "t"},
            {"windows", {"main", "popout-*"}},
            {"webviews", json::array()},
            {"pages", "app"},
            {"grant", std::move(grant)}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

TEST(ResolveCapability, ExpandsGrantsKeysScopesAndRecordsTwoGrants) {
  const json scope = {{"allow", {{{"url", "https://*/*"}}, {{"url", "http://localhost:*/*"}}}},
                      {"deny", json::array()}};
  auto acl = resolve_capability(
      capability({"window:default",
                  "window:allow-show",
                  "window:allow-is-fullscreen",
                  {{"permission", "http:default"}, {"scope", scope}},
                  "process:deny-exit"},
                 {{"facility_scopes", {{"opener", {{"allow", {{{"url", "mailto:*"}}}}}}}}}));
  ASSERT_TRUE(acl) << acl.error();

  // is_fullscreen comes both from window:default and from the explicit allow, so two equal grants
  // are kept rather than merged.
  EXPECT_EQ(acl->allowed.at("window:is_fullscreen").size(), 2u);
  EXPECT_EQ(acl->allowed.at("window:is_fullscreen")[0], acl->allowed.at("window:is_fullscreen")[1]);
  EXPECT_EQ(acl->allowed.at("window:show").size(), 1u);
  const Grant& g = acl->allowed.at("window:show")[0];
  EXPECT_EQ(g.windows, (std::vector<std::string>{"main", "popout-*"}));
  EXPECT_TRUE(g.webviews.empty());
  EXPECT_TRUE(g.app_pages_only);
  EXPECT_FALSE(g.scope);

  // Each command of a scoped permission gets its own scope key, numbered from 1 in the set's
  // command order, and each key holds the same allow lists.
  const std::pair<const char*, std::uint64_t> keys[] = {{"http:fetch", 1},
                                                        {"http:cancel", 2},
                                                        {"http:send", 3},
                                                        {"http:read_body", 4},
                                                        {"http:cancel_body", 5}};
  for (auto [name, key] : keys) {
    ASSERT_EQ(acl->allowed.at(name).size(), 1u);
    EXPECT_EQ(acl->allowed.at(name)[0].scope, key) << name;
    EXPECT_EQ(acl->scopes.at(key).allow, scope["allow"].get<std::vector<json>>());
  }
  EXPECT_EQ(acl->scopes.size(), 5u);
  // deny-exit lands in denied, so authorize refuses process:exit for main even with no allow
  // entry.
  EXPECT_EQ(acl->denied.count("process:exit"), 1u);
  EXPECT_FALSE(authorize(*acl, "process:exit", "main", true));
  // facility_scopes become global scopes keyed by facility name.
  EXPECT_EQ(acl->global_scopes.at("opener").allow.size(), 1u);
}

// Each case breaks exactly one rule. The cases cover an unknown facility, command or set, and a
// scope on a deny. They include a URL pattern the scope cannot carry, an entry without url, and
// two scopes reaching fetch. They also cover pages other than app, an empty window list, an
// unknown key, a grant that is a number, and a global scope for an unknown facility.
TEST(ResolveCapability, RefusesWhatItCannotCarry) {
  const json bad_scope = {{"allow", {{{"url", "https://example.com/:id"}}}}};
  const json not_url = {{"allow", {{{"href", "https://*/*"}}}}};
  const json ok_scope = {{"allow", {{{"url", "https://*/*"}}}}};
  const json cases[] = {
      capability({"nowhere:default"}),
      capability({"window:allow-fly"}),
      capability({"window:everything"}),
      capability({{{"permission", "process:deny-exit"}, {"scope", ok_scope}}}),
      capability({{{"permission", "http:default"}, {"scope", bad_scope}}}),
      capability({{{"permission", "http:default"}, {"scope", not_url}}}),
      capability({{{"permission", "http:default"}, {"scope", ok_scope}},
                  {{"permission", "http:allow-fetch"}, {"scope", ok_scope}}}),
      capability({"window:default"}, {{"pages", "any"}}),
      capability({"window:default"}, {{"windows", json::array()}}),
      capability({"window:default"}, {{"colour", "blue"}}),
      capability({42}),
      capability({"window:default"}, {{"facility_scopes", {{"nowhere", ok_scope}}}}),
  };
  for (const auto& c : cases) EXPECT_FALSE(resolve_capability(c)) << c.dump();
}

// The header must declare the accessor and the source must fill each table. The quote in the
// window label must come out backslash-escaped.
TEST(EmitAcl, WritesEveryTableAndEscapesTexts) {
  Acl acl;
  acl.allowed["a:b"] = {Grant{{"ma\"in"}, {}, true, 1}};
  acl.scopes[1] = ScopeLists{{json{{"url", "https://*/*"}}}, {}};
  acl.global_scopes["opener"] = ScopeLists{{json{{"url", "tel:*"}}}, {}};
  const auto code = emit_acl_cpp(acl, "my_acl", "my_acl.hpp", "cap.json");
  EXPECT_NE(code.header.find("const shell::Acl& my_acl();"), std::string::npos);
  EXPECT_NE(code.source.find("acl.allowed.emplace(\"a:b\""), std::string::npos);
  EXPECT_NE(code.source.find("{\"ma\\\"in\"}"), std::string::npos);
  EXPECT_NE(code.source.find("std::uint64_t{1}"), std::string::npos);
  EXPECT_NE(code.source.find("acl.global_scopes.emplace(\"opener\""), std::string::npos);
}

}  // namespace
}  // namespace shell
