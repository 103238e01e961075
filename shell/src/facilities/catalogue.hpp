#pragma once
// The shell's catalogue of facilities: every command a facility answers, and the named sets of
// commands ("default" and the like) that a capability may grant. A capability names
// permissions; the resolver expands them through this catalogue into the allow-list tables.
//
// Permission names of a facility F:
//   "F:allow-<command>"  the one command (underscores written as hyphens)
//   "F:deny-<command>"   refuses the one command, whatever else grants it
//   "F:<set>"            a named set below, e.g. "F:default"
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell::catalogue {

struct PermissionSet {
  std::string_view name;
  // Commands of the facility, in the order in which scope keys are handed out.
  std::vector<std::string_view> commands;
};

struct FacilitySpec {
  std::string_view name;
  std::vector<std::string_view> commands;
  std::vector<PermissionSet> sets;

  bool has_command(std::string_view command) const;
  const PermissionSet* set(std::string_view set_name) const;
};

const std::vector<FacilitySpec>& facilities();
const FacilitySpec* find(std::string_view facility);

// What one permission name grants or refuses.
struct Expansion {
  std::string_view facility;
  std::vector<std::string_view> commands;
  bool deny = false;
};
// Fails with a text naming the unknown facility, set or command.
result<Expansion> expand(std::string_view permission);

// "set_focus" -> "set-focus" and back.
std::string kebab(std::string_view command);
std::string snake(std::string_view permission_part);

}  // namespace shell::catalogue
