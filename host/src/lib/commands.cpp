/*
 * Checks command arguments and dispatches calls to their bodies. An ArgCheck returns nothing for a
 * fit, or a reason worded like the JSON reader's. decode_args applies a command's specs in order
 * and keeps the accepted values in Args. dispatch finds the command by name and either runs a sync
 * body at once or moves the call into a detached runtime task. That task may first wait for its
 * CallOrder place, then decodes, awaits the body and replies. CallOrder chains places through
 * channels, so each task waits for the place taken just before it.
 */
#include "lib/commands.hpp"

#include <memory>

namespace kavrel {

namespace {

// How the JSON reader names a value it did not expect.
std::string describe(const json& v) {
  // Strings keep their quotes through dump(): the string a is described as string "a".
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For example, true where a string is wanted gives "invalid type: boolean `true`, expected a
// string".
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::optional<std::string> check_string(const json& v) {
  if (v.is_string()) return std::nullopt;
  return invalid_type(v, "a string");
}

std::optional<std::string> check_number(const json& v) {
  if (v.is_number()) return std::nullopt;
  return invalid_type(v, "a number");
}

// An empty array passes; otherwise the first failing element's reason is returned and the rest go
// unchecked.
std::optional<std::string> check_array_of(const json& v, const ArgCheck& element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const auto& e : v)
    if (auto r = element(e)) return r;
  return std::nullopt;
}

}  // namespace

namespace arg {

ArgCheck string() { return check_string; }

ArgCheck boolean() {
  return [](const json& v) -> std::optional<std::string> {
    if (v.is_boolean()) return std::nullopt;
    return invalid_type(v, "a boolean");
  };
}

ArgCheck integer(std::int64_t min, std::uint64_t max) {
  // The type name in messages comes from the bounds: integer(0, 255) names "u8", and any negative
  // min names "i64".
  const std::string expected = min < 0 ? "i64" : max <= 255 ? "u8" : max <= 65535 ? "u16" : max <= 4294967295u ? "u32" : "u64";
  return [min, max, expected](const json& v) -> std::optional<std::string> {
    // Non-negative numbers parsed as unsigned are tested against max only.
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > max)
        return "invalid value: integer `" + v.dump() + "`, expected " + expected;
      return std::nullopt;
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      // The cast is made only for non-negative values, so comparing with the unsigned max is
      // exact; with integer(0, 255), -1 fails on min and 300 fails on max.
      if (i < min || (i >= 0 && static_cast<std::uint64_t>(i) > max))
        return "invalid value: integer `" + v.dump() + "`, expected " + expected;
      return std::nullopt;
    }
    // Floats and non-numbers land here: 1.5 against u8 gives "invalid type: floating point `1.5`,
    // expected u8".
    return invalid_type(v, expected);
  };
}

ArgCheck string_array() {
  return [](const json& v) { return check_array_of(v, check_string); };
}

ArgCheck any() {
  return [](const json&) -> std::optional<std::string> { return std::nullopt; };
}

ArgCheck filters() {
  return [](const json& v) {
    return check_array_of(v, [](const json& f) -> std::optional<std::string> {
      // Each filter must be an object with a string name and an array of strings for extensions;
      // other keys are ignored.
      if (!f.is_object()) return invalid_type(f, "struct Filter");
      auto name = f.find("name");
      if (name == f.end()) return std::string("missing field `name`");
      if (auto r = check_string(*name)) return r;
      auto ext = f.find("extensions");
      if (ext == f.end()) return std::string("missing field `extensions`");
      return check_array_of(*ext, check_string);
    });
  };
}

ArgCheck bytes() {
  // For example, [0, 256] fails at 256 with "invalid value: integer `256`, expected u8".
  auto byte = integer(0, 255);
  return [byte](const json& v) { return check_array_of(v, byte); };
}

ArgCheck boxes() {
  return [](const json& v) {
    // Builds a check for an array of exactly two elements, each passing the element check; a
    // length of 3 gives "invalid length 3, expected …".
    auto pair_of = [](const ArgCheck& element, std::string_view what) {
      return [element, what](const json& p) -> std::optional<std::string> {
        if (!p.is_array()) return invalid_type(p, what);
        if (p.size() != 2)
          return "invalid length " + std::to_string(p.size()) + ", expected " + std::string(what);
        for (const auto& e : p)
          if (auto r = element(e)) return r;
        return std::nullopt;
      };
    };
    ArgCheck point = pair_of(check_number, "a point of two numbers");
    // A box is two points, and a point is two numbers.
    return check_array_of(v, pair_of(point, "a box of two points"));
  };
}

}  // namespace arg

// Linear search by exact name; with duplicate names, the first one added wins.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : m_commands)
    if (c.name == name) return &c;
  return nullptr;
}

result<Args> decode_args(const Command& c, const shell::Call& call) {
  Args out;
  // A null here means the call carried a bytes payload; any command with specs then fails on its
  // first key, even an optional one.
  const json* object = call.args();
  for (const auto& spec : c.args) {
    const std::string prefix = "invalid args `" + spec.key + "` for command `" + c.name + "`: ";
    if (!object)
      return shell::fail(prefix + "command " + c.name + " expected a value for key " + spec.key +
                         " but the IPC call used a bytes payload");
    const json* value = nullptr;
    // Arguments that are not an object leave every key missing.
    if (object->is_object()) {
      auto it = object->find(spec.key);
      if (it != object->end()) value = &*it;
    }
    if (!value) {
      if (spec.required)
        return shell::fail(prefix + "command " + c.name + " missing required key " + spec.key);
      continue;
    }
    // A null on a required key falls through to its check, which rejects it unless the check
    // accepts anything.
    if (value->is_null() && !spec.null_is_value) {
      if (!spec.required) continue;  // an optional null is simply absent
    }
    if (auto reason = spec.check(*value)) return shell::fail(prefix + *reason);
    // Stores a copy of the accepted value under its key.
    out.set(spec.key, *value);
  }
  return out;
}

bool CommandTable::dispatch(shell::App& app, shell::Call& call) const {
  const Command* c = find(call.name);
  if (!c) return false;

  if (const auto* sync = std::get_if<SyncBody>(&c->body)) {
    auto args = decode_args(*c, call);
    if (!args) {
      call.reply.err(args.error());
      return true;
    }
    // The sync path decodes, runs and replies on the dispatching thread before returning.
    Ctx ctx{app, std::move(*args), call.window};
    // A fault inside one body fails that call only; the main loop and every other call go on.
    result<json> r = shell::fail("internal error");
    try {
      r = (*sync)(ctx);
    } catch (const std::exception& e) {
      r = shell::fail(std::string("internal error: ") + e.what());
    }
    if (!ctx.no_reply) call.reply.finish(std::move(r));
    return true;
  }

  // Asynchronous: the whole call moves into a detached task, which decodes when it first runs.
  auto owned = std::make_shared<shell::Call>(std::move(call));
  const AsyncBody body = std::get<AsyncBody>(c->body);
  std::optional<CallOrder::Place> place;
  // The place is taken now, while still dispatching, so ordered calls follow arrival order, not
  // task start order.
  if (c->order)
    if (auto* order = c->order(app)) place = order->take();
  app.runtime().spawn([](shell::App& app, const Command* c, AsyncBody body,
                         std::shared_ptr<shell::Call> call,
                         std::optional<CallOrder::Place> place) -> shell::task<void> {
    // Waiting comes before decoding, so even a call that fails to decode ends only after the one
    // before it.
    if (place) co_await place->reached();
    auto args = decode_args(*c, *call);
    if (!args) {
      call->reply.err(args.error());
      co_return;
    }
    Ctx ctx{app, std::move(*args), call->window};
    result<json> r = shell::fail("internal error");
    try {
      r = co_await body(ctx);
    } catch (const std::exception& e) {
      r = shell::fail(std::string("internal error: ") + e.what());
    }
    if (!ctx.no_reply) call->reply.finish(std::move(r));
  }(app, c, body, owned, std::move(place)));
  return true;
}

// The first receiver's sender is dropped at once, so the first place's wait ends immediately.
CallOrder::CallOrder(shell::asio::any_io_executor ex) : m_ex(std::move(ex)) {
  // The first place has nothing before it.
  m_last = shell::make_channel<std::monostate>(m_ex).second;
}

// Each take hands back the previous end as this place's wait and keeps the new one: takes A, B, C
// make B wait for A's place to be left, and C for B's. The mutex keeps concurrent takes from
// getting the same predecessor.
CallOrder::Place CallOrder::take() {
  auto [end, ended] = shell::make_channel<std::monostate>(m_ex);
  std::lock_guard l(m_mutex);
  return Place(std::exchange(m_last, std::move(ended)), std::move(end));
}

}  // namespace kavrel
