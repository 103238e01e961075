#pragma once
// The machinery of the page's commands: a named command, its argument rules, whether it runs at
// once on the main thread or as a task of the runtime, and the table that dispatches them. Each
// module describes its own commands; the program's table is put together in app/.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <shell/app.hpp>
#include <shell/result.hpp>
#include <shell/runtime.hpp>

namespace kavrel {

using shell::json;
using shell::result;

// Checks one argument's value; nothing when it fits, else the JSON reader's description of the
// mismatch (the {reason} of "invalid args `{key}` for command `{name}`: {reason}").
using ArgCheck = std::function<std::optional<std::string>(const json&)>;

struct ArgSpec {
  std::string key;
  bool required = true;
  ArgCheck check;
  // When true, a present null is a value (only for "any JSON value" arguments).
  bool null_is_value = false;
};

// The decoded arguments of one call: only the keys of the command's spec, absent when an
// optional key was missing or null.
class Args {
 public:
  void set(std::string key, json value) { m_values.emplace_back(std::move(key), std::move(value)); }
  const json* find(std::string_view key) const {
    for (const auto& [k, v] : m_values)
      if (k == key) return &v;
    return nullptr;
  }
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // Accessors for keys the spec guarantees; they assume the check already passed.
  const std::string& str(std::string_view key) const { return find(key)->get_ref<const std::string&>(); }
  bool boolean(std::string_view key) const { return find(key)->get<bool>(); }
  const json& value(std::string_view key) const { return *find(key); }

 private:
  std::vector<std::pair<std::string, json>> m_values;
};

struct Ctx {
  shell::App& app;
  Args args;
  std::string window;
  // Set by a body that ends the process (a restart): the call then gets no reply.
  bool no_reply = false;
};

using SyncBody = std::function<result<json>(Ctx&)>;
using AsyncBody = std::function<shell::task<result<json>>(Ctx&)>;

// Calls that must take effect in the order the pages sent them, though each runs as a task of
// its own: a call takes its place when it is dispatched, on the main thread as the calls
// arrive, and its task begins only once the call before it has ended. Usable from any thread.
class CallOrder {
 public:
  class Place {
   public:
    // Until the call before this one has ended. The task waits here before it does anything,
    // so that its own end, which lets the next call begin, comes after the one before.
    shell::task<void> reached() { co_await m_before.ready(); }

   private:
    friend class CallOrder;
    Place(shell::Receiver<std::monostate> before, shell::Sender<std::monostate> self)
        : m_before(std::move(before)), m_self(std::move(self)) {}
    shell::Receiver<std::monostate> m_before;  // ends when the place before is left
    shell::Sender<std::monostate> m_self;      // dropped with this place
  };

  explicit CallOrder(shell::asio::any_io_executor ex);
  Place take();

 private:
  std::mutex m_mutex;
  shell::asio::any_io_executor m_ex;
  shell::Receiver<std::monostate> m_last;  // the end of the last place taken
};

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  std::variant<SyncBody, AsyncBody> body;
  // For an async command whose calls must follow the order they came in: the app's order they
  // take their places in.
  std::function<CallOrder*(shell::App&)> order = {};
};

// The argument types of the table.
namespace arg {
ArgCheck string();
ArgCheck boolean();
ArgCheck integer(std::int64_t min, std::uint64_t max);  // no fraction, no exponent
ArgCheck string_array();
ArgCheck any();
ArgCheck filters();  // array of {name: string, extensions: [string]}
ArgCheck bytes();    // array of integers 0..255
ArgCheck boxes();    // array of [[lat, lon], [lat, lon]]
}  // namespace arg

class CommandTable {
 public:
  void add(Command c) { m_commands.push_back(std::move(c)); }
  // Returns false when the name is none of the table's (byte for byte); the call then stays
  // with the caller. Otherwise takes the call: sync commands reply before this returns, async
  // ones are started as detached tasks that decode their arguments when they first run.
  bool dispatch(shell::App& app, shell::Call& call) const;
  const Command* find(std::string_view name) const;
  std::size_t size() const { return m_commands.size(); }

 private:
  std::vector<Command> m_commands;
};

// Decodes the call's arguments against the spec, in the spec's order; the first failure's
// full text otherwise.
result<Args> decode_args(const Command& c, const shell::Call& call);

}  // namespace kavrel
