// The command-argument decoder with every command of the host's table: any JSON value as a
// call's arguments either decodes to exactly the spec's keys with the values sent, or fails
// with the one text form naming a key of that command. Keys the spec does not name play no
// part, and a bytes payload is refused by every command that takes arguments.
//
// The first line names the command (a name the table lacks picks one by its bytes), the rest
// is the arguments' JSON text as a page posts it.
#include <type_traits>

#include "app/command_table.hpp"
#include "fuzz.hpp"
#include "shell/json_read.hpp"

namespace {

// The table offers lookup by name only. It is a standard-layout class whose one member is the
// list of commands, so that list is reachable through the table's own address, and a change of
// the table's layout stops this build rather than misreading it.
static_assert(std::is_standard_layout_v<kavrel::CommandTable> &&
              sizeof(kavrel::CommandTable) == sizeof(std::vector<kavrel::Command>));
const std::vector<kavrel::Command>& all_commands() {
  return *reinterpret_cast<const std::vector<kavrel::Command>*>(&kavrel::command_table());
}

const kavrel::Command& pick(std::string_view name) {
  if (const auto* c = kavrel::command_table().find(name)) return *c;
  std::size_t h = name.size();
  for (const char ch : name) h = h * 31 + static_cast<unsigned char>(ch);
  static const auto& all = []() -> const std::vector<kavrel::Command>& {
    const auto& list = all_commands();
    FUZZ_CHECK(!list.empty() && list.size() == kavrel::command_table().size(),
               "the command list was misread");
    return list;
  }();
  return all[h % all.size()];
}

shell::Call call_of(const kavrel::Command& c, std::variant<shell::json, shell::Bytes> payload) {
  shell::Call call;
  call.name = c.name;
  call.payload = std::move(payload);
  call.window = "main";
  call.origin = "app://main";
  return call;
}

bool has_key(const kavrel::Command& c, std::string_view key) {
  for (const auto& s : c.args)
    if (s.key == key) return true;
  return false;
}

}  // namespace

FUZZ_ENTRY {
  const auto f = fuzz::fields(fuzz::text(data, size), 2);
  const kavrel::Command& c = pick(f[0]);
  const auto args = shell::read_json(f[1]);
  if (!args) return 0;

  const auto decoded = kavrel::decode_args(c, call_of(c, *args));
  if (!decoded) {
    const std::string& e = decoded.error();
    const std::string tail = "` for command `" + c.name + "`: ";
    const auto at = e.find(tail);
    FUZZ_CHECK(e.starts_with("invalid args `") && at != std::string::npos,
               "refusal text for %s: %s", c.name.c_str(), e.c_str());
    const std::string key = e.substr(14, at - 14);
    FUZZ_CHECK(has_key(c, key), "%s refused a key it does not take: %s", c.name.c_str(),
               key.c_str());
  } else {
    for (const auto& spec : c.args) {
      const shell::json* got = decoded->find(spec.key);
      const bool sent = args->is_object() && args->contains(spec.key);
      if (spec.required) FUZZ_CHECK(got, "%s lacks the required %s", c.name.c_str(), spec.key.c_str());
      if (got) FUZZ_CHECK(sent && *got == (*args)[spec.key], "%s: %s is not the value sent",
                          c.name.c_str(), spec.key.c_str());
    }
  }

  // A key of no command's spec changes nothing.
  if (args->is_object() && !args->contains("\x01unrelated")) {
    auto more = *args;
    more["\x01unrelated"] = shell::json::array({1, "x", nullptr});
    const auto again = kavrel::decode_args(c, call_of(c, more));
    FUZZ_CHECK(again.has_value() == decoded.has_value() &&
                   (decoded || again.error() == decoded.error()),
               "an unrelated key changed how %s decodes", c.name.c_str());
  }
  const auto bytes = kavrel::decode_args(c, call_of(c, shell::Bytes{1, 2, 3}));
  FUZZ_CHECK(bytes.has_value() == c.args.empty(), "%s and a bytes payload", c.name.c_str());
  return 0;
}
