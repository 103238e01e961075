/*
 * Turns the JSON arguments of one call into typed values and builds the error texts the shell
 * returns for missing or mistyped keys. Args keeps a pointer to the call's argument object, or to
 * a shared empty object when the call has none, so every lookup goes through find() and gets
 * either a value or nothing. Type errors quote what was found, so a text reads like `invalid type:
 * string "3", expected u64`. Base::invoke passes each command to the derived handle() and answers
 * any command it declines with the not_offered text.
 */
#include "facilities/common.hpp"

#include <cmath>

namespace shell::facility {

namespace {

// Gives m_args something to point at when a call has no JSON arguments; being static, it outlives
// every Args that points at it.
const json& empty_object() {
  static const json e = json::object();
  return e;
}

// Describes the found value for wrong_type(). Scalars include their JSON text, so a string keeps
// its quotes (`abc` shows as string "abc"), while containers give only their kind.
std::string type_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::string not_offered(std::string_view facility, std::string_view command) {
  return std::string(facility) + ":" + std::string(command) + " is not offered by this shell";
}

// m_bytes must be taken from args() before m_args is redirected to the empty object, because after
// that a call without JSON looks like a call with empty JSON.
Args::Args(const Call& call)
    : m_name(call.name), m_args(call.args()), m_bytes(call.args() == nullptr) {
  if (!m_args) m_args = &empty_object();
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + m_name +
         "`: " + std::string(reason);
}

std::string Args::wrong_type(std::string_view key, std::string_view wanted) const {
  return invalid(key, "invalid type: " + type_of(value(key)) + ", expected " + std::string(wanted));
}

// Only an object has keys, so an array or scalar payload reports every key as missing.
const json* Args::find(std::string_view key) const {
  if (!m_args->is_object()) return nullptr;
  auto it = m_args->find(key);
  return it == m_args->end() ? nullptr : &*it;
}

// Returns a static null instead of a null pointer, so callers can test is_string() and the like
// without checking first.
const json& Args::value(std::string_view key) const {
  static const json null_value;
  const json* v = find(key);
  return v ? *v : null_value;
}

// An explicit JSON null counts as absent, so {"title": null} is read like a missing title.
bool Args::has(std::string_view key) const {
  const json* v = find(key);
  return v && !v->is_null();
}

result<std::string> Args::string(std::string_view key) const {
  if (m_bytes)
    return fail(invalid(key, "command " + m_name + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  const json* v = find(key);
  if (!v)
    return fail(invalid(key, "command " + m_name + " missing required key " + std::string(key)));
  if (!v->is_string()) return fail(wrong_type(key, "a string"));
  return v->get<std::string>();
}

result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  // Absent or null gives an empty optional. Any other value must pass string(), so a number here
  // still fails as a wrong type.
  if (!has(key)) return std::optional<std::string>{};
  auto s = string(key);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

result<bool> Args::boolean(std::string_view key) const {
  const json* v = find(key);
  if (!v)
    return fail(invalid(key, "command " + m_name + " missing required key " + std::string(key)));
  if (!v->is_boolean()) return fail(wrong_type(key, "a boolean"));
  return v->get<bool>();
}

result<std::optional<double>> Args::optional_number(std::string_view key) const {
  if (!has(key)) return std::optional<double>{};
  const json& v = value(key);
  if (!v.is_number()) return fail(wrong_type(key, "a number"));
  const double d = v.get<double>();
  if (!std::isfinite(d)) return fail(wrong_type(key, "a finite number"));
  return std::optional<double>(d);
}

// An id may arrive as an unsigned integer, a non-negative signed integer or an integral float.
// Values like -1 or 2.5 fall through to the u64 type error.
result<std::uint64_t> Args::id(std::string_view key) const {
  const json* v = find(key);
  if (!v)
    return fail(invalid(key, "command " + m_name + " missing required key " + std::string(key)));
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  // Page numbers are doubles; an integral one is an id too.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The bounds keep the cast in range. 42.0 becomes 42; 42.5 fails the floor test.
    if (d >= 0 && d < 9007199254740992.0 && std::floor(d) == d)
      return static_cast<std::uint64_t>(d);
  }
  return fail(wrong_type(key, "u64"));
}

// A declined command gets not_offered only if the reply is still pending, so a handler that
// answered and then returned false is not answered twice.
void Base::invoke(App& app, std::string_view command, Call call, const ScopeLists* scope) {
  if (!handle(app, command, call, scope) && call.reply.pending())
    call.reply.err(not_offered(m_name, command));
}

}  // namespace shell::facility
