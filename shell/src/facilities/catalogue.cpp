/*
 * A fixed catalogue of facilities, each with its full command list and named permission sets,
 * built once on the first call to facilities(). expand turns a permission string into a facility
 * name, the commands it covers and a deny flag. It accepts two forms: "<facility>:<set>", or
 * "<facility>:allow-<command>" and "<facility>:deny-<command>", where the command is written in
 * kebab-case and matched in snake_case. Names are string_views over string literals, so they stay
 * valid for the life of the program.
 */
#include "facilities/catalogue.hpp"

#include <algorithm>

namespace shell::catalogue {

namespace {

using Names = std::vector<std::string_view>;

// Queries of a window's state. Listed once so that the window facility's default set and its
// command list cannot drift apart.
const Names window_queries = {
    "scale_factor",
    "inner_position",
    "outer_position",
    "inner_size",
    "outer_size",
    "min_size",
    "max_size",
    "current_monitor",
    "primary_monitor",
    "monitor_from_point",
    "available_monitors",
    "cursor_position",
    "title",
    "theme",
    "is_focused",
    "is_fullscreen",
    "is_maximized",
    "is_minimized",
    "is_visible",
    "is_resizable",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_maximizable",
    "is_minimizable",
    "is_always_on_top",
};

// Keeps the parts' order and any duplicates.
Names concat(std::initializer_list<Names> parts) {
  Names out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each entry is a name, the full command list and its permission sets. The order of a set's
// commands is the order expand returns them in.
std::vector<FacilitySpec> build() {
  std::vector<FacilitySpec> f;

  const Names app = {"version",           "name",           "identifier",
                     "shell_version",     "bundle_type",    "supports_multiple_windows",
                     "register_listener", "remove_listener"};
  // The app default covers every app command.
  f.push_back({"app", app, {{"default", app}}});

  // The dialog default leaves out ask and confirm; they need an explicit allow- permission.
  f.push_back({"dialog",
               {"message", "ask", "confirm", "open", "save"},
               {{"default", {"message", "open", "save"}}}});

  const Names event = {"emit", "emit_to", "listen", "unlisten"};
  f.push_back({"event", event, {{"default", event}}});

  // The order of the default set is the order of the scope keys its grant hands out.
  const Names http = {"fetch", "cancel", "send", "read_body", "cancel_body"};
  f.push_back({"http", http, {{"default", http}}});

  const Names image = {"new", "from_bytes", "from_path", "rgba", "size"};
  f.push_back({"image", image, {{"default", image}}});

  const Names menu = {"new",
                      "append",
                      "prepend",
                      "insert",
                      "remove",
                      "remove_at",
                      "items",
                      "get",
                      "popup",
                      "create_default",
                      "set_as_app_menu",
                      "set_as_window_menu",
                      "text",
                      "set_text",
                      "is_enabled",
                      "set_enabled",
                      "set_accelerator",
                      "set_as_windows_menu",
                      "set_as_help_menu",
                      "is_checked",
                      "set_checked",
                      "set_icon"};
  f.push_back({"menu", menu, {{"default", menu}}});

  const Names notification = {"notify",
                              "show",
                              "batch",
                              "is_permission_granted",
                              "request_permission",
                              "permission_state",
                              "check_permissions",
                              "create_channel",
                              "delete_channel",
                              "list_channels",
                              "get_pending",
                              "cancel",
                              "get_active",
                              "remove_active",
                              "register_action_types",
                              "register_listener",
                              "remove_listener"};
  f.push_back({"notification", notification, {{"default", notification}}});

  // The opener default leaves out open_path.
  f.push_back({"opener",
               {"open_url", "open_path", "reveal_item_in_dir"},
               {{"default", {"open_url", "reveal_item_in_dir"}}}});

  const Names path = {"resolve_directory", "resolve", "normalize", "join",
                      "dirname",           "extname", "basename",  "is_absolute"};
  f.push_back({"path", path, {{"default", path}}});

  f.push_back({"process", {"exit", "restart"}, {{"default", {"exit", "restart"}}}});

  f.push_back({"resources", {"close"}, {{"default", {"close"}}}});

  const Names tray = {"new",
                      "get_by_id",
                      "remove_by_id",
                      "set_icon",
                      "set_menu",
                      "set_title",
                      "set_tooltip",
                      "set_visible",
                      "set_icon_as_template",
                      "set_show_menu_on_left_click",
                      "set_temp_dir_path",
                      "get_rect"};
  f.push_back({"tray", tray, {{"default", tray}}});

  const Names updater = {"check", "download", "install", "download_and_install"};
  f.push_back({"updater", updater, {{"default", updater}}});

  // The webview default covers these four commands only; creating, closing and changing web views
  // need explicit allow- permissions.
  const Names webview_default = {"get_all_webviews", "webview_position", "webview_size",
                                 "internal_toggle_devtools"};
  f.push_back({"webview",
               concat({{"create_window", "create_webview"},
                       webview_default,
                       {"webview_close", "webview_show", "webview_hide", "set_webview_size",
                        "set_webview_position", "set_webview_focus", "set_webview_zoom",
                        "set_webview_background_color", "clear_all_browsing_data", "reparent"}}),
               {{"default", webview_default}}});

  // Window queries are reused here, so any change to window_queries updates both the default set
  // and the command list.
  const Names window_default = concat({{"list"}, window_queries, {"internal_toggle_maximize"}});
  f.push_back(
      {"window",
       concat({window_default,
               {"create",       "close",           "destroy",         "show",
                "hide",         "minimize",        "unminimize",      "maximize",
                "unmaximize",   "toggle_maximize", "set_focus",       "set_fullscreen",
                "set_title",    "set_size",        "set_position",    "set_min_size",
                "set_max_size", "set_resizable",   "set_decorations", "set_always_on_top",
                "center",       "start_dragging",  "set_icon",        "request_user_attention"}}),
       {{"default", window_default}}});
  return f;
}

}  // namespace

// Linear, exact and case-sensitive search.
bool FacilitySpec::has_command(std::string_view command) const {
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// Exact name match; nullptr when the facility has no such set.
const PermissionSet* FacilitySpec::set(std::string_view set_name) const {
  for (const auto& s : sets)
    if (s.name == set_name) return &s;
  return nullptr;
}

// Built once by a function-local static, so returned references and pointers stay valid for the
// rest of the program.
const std::vector<FacilitySpec>& facilities() {
  static const std::vector<FacilitySpec> all = build();
  return all;
}

const FacilitySpec* find(std::string_view facility) {
  for (const auto& f : facilities())
    if (f.name == facility) return &f;
  return nullptr;
}

// Example: "read_body" becomes "read-body".
std::string kebab(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::string snake(std::string_view permission_part) {
  std::string s(permission_part);
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Splits at the first colon. Example: "http:allow-read-body" looks up "read_body" and gives
// {"http", {"read_body"}, deny false}, while "window:default" gives the window default set.
// Prefixes are checked before set names.
result<Expansion> expand(std::string_view permission) {
  const auto colon = permission.find(':');
  if (colon == std::string_view::npos)
    return fail("permission " + std::string(permission) + " names no facility");
  const auto facility_name = permission.substr(0, colon);
  const auto rest = permission.substr(colon + 1);
  const FacilitySpec* facility = find(facility_name);
  if (!facility) return fail("unknown facility " + std::string(facility_name));

  // A deny- permission names exactly one command and sets the deny flag.
  for (const std::string_view prefix : {"allow-", "deny-"}) {
    if (rest.substr(0, prefix.size()) != prefix) continue;
    const std::string command = snake(rest.substr(prefix.size()));
    auto it = std::find(facility->commands.begin(), facility->commands.end(), command);
    if (it == facility->commands.end())
      return fail("unknown command " + command + " of facility " + std::string(facility_name));
    // Returns the catalogue's own entry *it, not the local command string, which ends with this
    // call.
    return Expansion{facility->name, {*it}, prefix == "deny-"};
  }
  // Sets always expand with the deny flag left at its default.
  if (const PermissionSet* s = facility->set(rest)) return Expansion{facility->name, s->commands};
  return fail("unknown permission " + std::string(permission));
}

}  // namespace shell::catalogue
