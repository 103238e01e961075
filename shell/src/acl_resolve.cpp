#include "acl_resolve.hpp"

#include <cstdio>
#include <set>
#include <sstream>

#include "facilities/catalogue.hpp"
#include "facilities/url_pattern.hpp"

namespace shell {

namespace {

result<std::vector<std::string>> string_list(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::vector<std::string>{};
  if (!it->is_array()) return fail(std::string("`") + key + "` must be an array of texts");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty())
      return fail(std::string("`") + key + "` must hold non-empty texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

result<std::vector<json>> scope_values(const json& lists, const char* key, std::string_view where) {
  auto it = lists.find(key);
  if (it == lists.end()) return std::vector<json>{};
  if (!it->is_array())
    return fail("the " + std::string(key) + " list of " + std::string(where) + " must be an array");
  std::vector<json> out;
  for (const auto& v : *it) {
    // Every scope value of the shell's facilities is {"url": <pattern>}; refusing anything
    // else at build time keeps a mistyped pattern from admitting or refusing by accident.
    if (!v.is_object() || v.size() != 1 || !v.contains("url") || !v["url"].is_string())
      return fail("a scope value of " + std::string(where) +
                  " must be {\"url\": <pattern>}: " + v.dump());
    if (auto p = UrlPattern::parse(v["url"].get_ref<const std::string&>()); !p)
      return fail(p.error() + " (" + std::string(where) + ")");
    out.push_back(v);
  }
  return out;
}

result<ScopeLists> scope_lists(const json& doc, std::string_view where) {
  if (!doc.is_object()) return fail("the scope of " + std::string(where) + " must be an object");
  for (const auto& [k, v] : doc.items())
    if (k != "allow" && k != "deny")
      return fail("unknown key `" + k + "` in the scope of " + std::string(where));
  ScopeLists s;
  auto allow = scope_values(doc, "allow", where);
  if (!allow) return fail(allow.error());
  auto deny = scope_values(doc, "deny", where);
  if (!deny) return fail(deny.error());
  s.allow = std::move(*allow);
  s.deny = std::move(*deny);
  return s;
}

// A C++ string literal holding s exactly. Octal escapes cannot run on into following digits
// the way hexadecimal ones do.
std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string cpp_string_list(const std::vector<std::string>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + cpp_string(v[i]);
  return out + "}";
}

std::string cpp_json_list(const std::vector<json>& v, const std::string& indent) {
  if (v.empty()) return "{}";
  std::string out = "{\n";
  for (const auto& value : v) out += indent + "  json::parse(" + cpp_string(value.dump()) + "),\n";
  return out + indent + "}";
}

}  // namespace

result<Acl> resolve_capability(const json& capability) {
  if (!capability.is_object()) return fail("a capability must be a JSON object");
  static const std::set<std::string> known = {
      "identifier", "description", "windows", "webviews", "pages", "grant", "facility_scopes"};
  for (const auto& [k, v] : capability.items())
    if (!known.count(k)) return fail("unknown key `" + k + "` in the capability");

  Grant base;
  auto windows = string_list(capability, "windows");
  if (!windows) return fail(windows.error());
  auto webviews = string_list(capability, "webviews");
  if (!webviews) return fail(webviews.error());
  base.windows = std::move(*windows);
  base.webviews = std::move(*webviews);
  if (base.windows.empty() && base.webviews.empty())
    return fail("the capability names no window and no web view");
  // Only the app's own pages: a capability for outside pages would need URL patterns of its
  // own, which this shell does not offer.
  if (capability.value("pages", std::string("app")) != "app")
    return fail("`pages` must be \"app\": facilities are offered to the app's own pages only");
  base.app_pages_only = true;

  Acl acl;
  auto grants = capability.find("grant");
  if (grants == capability.end() || !grants->is_array())
    return fail("the capability needs a `grant` array");
  std::uint64_t next_key = 1;
  for (const auto& entry : *grants) {
    std::string permission;
    const json* scope_doc = nullptr;
    if (entry.is_string()) {
      permission = entry.get<std::string>();
    } else if (entry.is_object() && entry.contains("permission") &&
               entry["permission"].is_string()) {
      permission = entry["permission"].get<std::string>();
      for (const auto& [k, v] : entry.items())
        if (k != "permission" && k != "scope")
          return fail("unknown key `" + k + "` in the grant of " + permission);
      if (auto s = entry.find("scope"); s != entry.end()) scope_doc = &*s;
    } else {
      return fail("a grant entry must be a permission name or {\"permission\", \"scope\"}: " +
                  entry.dump());
    }
    auto expansion = catalogue::expand(permission);
    if (!expansion) return fail(expansion.error());
    std::optional<ScopeLists> scope;
    if (scope_doc) {
      if (expansion->deny) return fail("a deny permission takes no scope: " + permission);
      auto s = scope_lists(*scope_doc, permission);
      if (!s) return fail(s.error());
      scope = std::move(*s);
    }
    for (std::string_view command : expansion->commands) {
      const std::string name = std::string(expansion->facility) + ":" + std::string(command);
      Grant g = base;
      if (scope) {
        g.scope = next_key;
        acl.scopes.emplace(next_key++, *scope);
      }
      auto& list = (expansion->deny ? acl.denied : acl.allowed)[name];
      // authorize() hands out the scope of the first matching grant; two scoped grants of
      // one command would leave the second one's scope unused.
      if (g.scope)
        for (const auto& other : list)
          if (other.scope) return fail("command " + name + " is granted twice with a scope");
      list.push_back(std::move(g));
    }
  }

  if (auto fs = capability.find("facility_scopes"); fs != capability.end()) {
    if (!fs->is_object()) return fail("`facility_scopes` must be an object");
    for (const auto& [facility, doc] : fs->items()) {
      if (!catalogue::find(facility))
        return fail("unknown facility " + facility + " in `facility_scopes`");
      auto s = scope_lists(doc, facility);
      if (!s) return fail(s.error());
      acl.global_scopes.emplace(facility, std::move(*s));
    }
  }
  return acl;
}

GeneratedAcl emit_acl_cpp(const Acl& acl, std::string_view function, std::string_view header_name,
                          std::string_view origin_note) {
  GeneratedAcl out;
  const std::string banner = "// Generated by shell_acl_resolve from " + std::string(origin_note) +
                             ". Do not edit: change the capability and rebuild.\n";
  out.header = banner +
               "#pragma once\n#include <shell/acl.hpp>\n\n"
               "// The resolved allow-list, built on first use and never changed afterwards.\n"
               "const shell::Acl& " +
               std::string(function) + "();\n";

  std::ostringstream s;
  s << banner << "#include \"" << header_name << "\"\n\n"
    << "namespace {\n\nshell::Acl build_acl() {\n"
    << "  using shell::json;\n  shell::Acl acl;\n";
  const auto emit_table = [&](const char* table,
                              const std::map<std::string, std::vector<Grant>, std::less<>>& map) {
    for (const auto& [name, grants] : map) {
      s << "  acl." << table << ".emplace(" << cpp_string(name) << ", std::vector<shell::Grant>{\n";
      for (const auto& g : grants) {
        s << "    shell::Grant{" << cpp_string_list(g.windows) << ", "
          << cpp_string_list(g.webviews) << ", " << (g.app_pages_only ? "true" : "false") << ", ";
        if (g.scope)
          s << "std::uint64_t{" << *g.scope << "}";
        else
          s << "std::nullopt";
        s << "},\n";
      }
      s << "  });\n";
    }
  };
  emit_table("allowed", acl.allowed);
  emit_table("denied", acl.denied);
  for (const auto& [key, lists] : acl.scopes)
    s << "  acl.scopes.emplace(std::uint64_t{" << key << "}, shell::ScopeLists{"
      << cpp_json_list(lists.allow, "  ") << ", " << cpp_json_list(lists.deny, "  ") << "});\n";
  for (const auto& [facility, lists] : acl.global_scopes)
    s << "  acl.global_scopes.emplace(" << cpp_string(facility) << ", shell::ScopeLists{"
      << cpp_json_list(lists.allow, "  ") << ", " << cpp_json_list(lists.deny, "  ") << "});\n";
  s << "  return acl;\n}\n\n}  // namespace\n\n"
    << "const shell::Acl& " << function << "() {\n"
    << "  static const shell::Acl acl = build_acl();\n  return acl;\n}\n";
  out.source = s.str();
  return out;
}

}  // namespace shell
