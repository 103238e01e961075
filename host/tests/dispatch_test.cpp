// How the command table matches names, decodes arguments and sends replies, played through the
// headless shell exactly as a page would call.
#include <gtest/gtest.h>

#include <atomic>
#include <shell/headless.hpp>

#include "app/command_table.hpp"
#include "lib/commands.hpp"

using kavrel::arg::integer;
using kavrel::arg::string;
using shell::json;
using shell::headless::Harness;

namespace {

// A small table shaped like the host's: the same argument kinds, bodies that echo what they got.
struct Fixture {
  // Counts body runs across every command, including the echo called inside secret_set and
  // collab_host_start. Tests compare it with zero to prove that an argument failure stopped
  // dispatch before any body ran. It is atomic because the async body runs off the main thread.
  std::atomic<int> bodies_run{0};
  std::atomic<bool> async_on_main{false};
  // SetUp fills this in through on_main. DispatchReturn never sets it, so there it keeps its
  // default id.
  std::thread::id main_thread;
  kavrel::CommandTable table;

  Fixture() {
    // Copies whichever of the five listed keys the decoded args hold. A missing limit or port
    // becomes the string "absent", so a test can tell an omitted optional from a given one, while
    // other missing keys are just left out. For example, secret_get with name "a" yields
    // {"name":"a","limit":"absent","port":"absent"}.
    auto echo = [this](kavrel::Ctx& ctx) -> shell::result<json> {
      ++bodies_run;
      json out = json::object();
      for (const char* k : {"name", "value", "limit", "port", "fts"})
        if (const json* v = ctx.args.find(k)) out[k] = *v;
        else if (std::string_view(k) == "limit" || std::string_view(k) == "port") out[k] = "absent";
      return out;
    };
    table.add({"secret_get", {{"name", true, string()}}, kavrel::SyncBody(echo)});
    // Runs echo only so that a body run is counted, then fails with a fixed text. A test checks
    // that this text reaches the page unchanged.
    table.add({"secret_set", {{"name", true, string()}, {"value", true, string()}},
               kavrel::SyncBody([this, echo](kavrel::Ctx& ctx) -> shell::result<json> {
                 echo(ctx);
                 return shell::fail("secret names are 1-64 characters: letters, digits, '.', '_' or '-'");
               })});
    // The optional limit is bounded to the u32 range, so -1, 2.5 and 4294967296 are each refused
    // during decoding.
    table.add({"library_search",
               {{"fts", true, string()}, {"scope", true, string()}, {"limit", false, integer(0, 4294967295u)}},
               kavrel::SyncBody(echo)});
    // With the trailing true, a null value reaches the body as a value, while an omitted value
    // still fails as a missing key. The body reports whether it saw null.
    table.add({"vault_set", {{"key", true, string()}, {"value", true, kavrel::arg::any(), true}},
               kavrel::SyncBody([this](kavrel::Ctx& ctx) -> shell::result<json> {
                 ++bodies_run;
                 return json{{"value_is_null", ctx.args.value("value").is_null()}};
               })});
    // The fixture's only async command. Its port is bounded to u16, and its body records whether
    // it ran on the main thread before echoing.
    table.add({"collab_host_start",
               {{"room", true, string()}, {"user", true, string()}, {"code", false, string()},
                {"port", false, integer(0, 65535)}},
               kavrel::AsyncBody([this, echo](kavrel::Ctx& ctx) -> shell::task<shell::result<json>> {
                 async_on_main = std::this_thread::get_id() == main_thread;
                 co_return echo(ctx);
               })});
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder b;
    // Every call goes through the fixture's table, so any name outside it gets the not-found
    // reply.
    b.invoke_handler([this](shell::App& a, shell::Call& c) { return f.table.dispatch(a, c); });
    auto h = Harness::start(std::move(b), shell::Context{});
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
    // Stores the main thread's id so that the async body can compare its own thread against it.
    harness->on_main([this](shell::App&) { f.main_thread = std::this_thread::get_id(); });
  }
  shell::headless::CallResult call(const std::string& name, json args) {
    auto r = harness->call("main", name, std::move(args));
    // A missing reply fails the expectation but yields a default CallResult, so the test carries
    // on with a failed result instead of stopping.
    EXPECT_TRUE(r.has_value()) << name << " got no reply";
    return r.value_or(shell::headless::CallResult{});
  }
  Fixture f;
  std::unique_ptr<Harness> harness;
};

TEST_F(DispatchTest, NamesMatchExactlyOrAreNotFound) {
  // Case changes, surrounding spaces and a prefix all miss. Only the exact name is found, and the
  // not-found text embeds the name exactly as it was sent.
  for (const char* name : {"Secret_get", "secret_get ", " secret_get", "xsecret_get", "SECRET_GET", "nope"}) {
    auto r = call(name, {{"name", "a"}});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, json(std::string("Command ") + name + " not found")) << name;
  }
  EXPECT_EQ(f.bodies_run, 0);
  EXPECT_TRUE(call("secret_get", {{"name", "a"}}).ok);
}

TEST_F(DispatchTest, ArgumentFailuresAreReportedBeforeAnyBodyRuns) {
  struct Case {
    const char* cmd;
    json args;
    const char* text;
  };
  // A null or an integer for a required string is reported as a type error, whereas an omitted key
  // is reported as missing. Each text names the first failing argument and the command.
  const Case cases[] = {
      {"secret_get", json::object(),
       "invalid args `name` for command `secret_get`: command secret_get missing required key name"},
      {"secret_get", {{"name", nullptr}},
       "invalid args `name` for command `secret_get`: invalid type: null, expected a string"},
      {"secret_get", {{"name", 5}},
       "invalid args `name` for command `secret_get`: invalid type: integer `5`, expected a string"},
      // Every argument is decoded before the body: the bad name never reaches the name rule.
      {"secret_set", {{"name", "bad name!"}, {"value", nullptr}},
       "invalid args `value` for command `secret_set`: invalid type: null, expected a string"},
      {"library_search", {{"fts", "x"}, {"scope", ""}, {"limit", -1}},
       "invalid args `limit` for command `library_search`: invalid value: integer `-1`, expected u32"},
      {"library_search", {{"fts", "x"}, {"scope", ""}, {"limit", 2.5}},
       "invalid args `limit` for command `library_search`: invalid type: floating point `2.5`, expected u32"},
      {"library_search", {{"fts", "x"}, {"scope", ""}, {"limit", 4294967296ull}},
       "invalid args `limit` for command `library_search`: invalid value: integer `4294967296`, expected u32"},
      {"library_search", {{"scope", ""}},
       "invalid args `fts` for command `library_search`: command library_search missing required key fts"},
      {"vault_set", {{"key", "seed"}},
       "invalid args `value` for command `vault_set`: command vault_set missing required key value"},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.value, json(c.text)) << c.args.dump();
  }
  EXPECT_EQ(f.bodies_run, 0);
}

// An optional key given as null reads as absent, just like an omitted one. The u32 maximum
// 4294967295 is accepted, extra keys are dropped without error, and for vault_set a null value is
// delivered to the body.
TEST_F(DispatchTest, OptionalNullIsAbsentExtraKeysIgnoredAnyNullIsAValue) {
  EXPECT_EQ(call("library_search", {{"fts", "x"}, {"scope", ""}}).value["limit"], "absent");
  EXPECT_EQ(call("library_search", {{"fts", "x"}, {"scope", ""}, {"limit", nullptr}}).value["limit"], "absent");
  EXPECT_EQ(call("library_search", {{"fts", "x"}, {"scope", ""}, {"limit", 4294967295u}}).value["limit"], 4294967295u);
  auto extra = call("secret_get", {{"name", "a"}, {"extra", {1, 2}}});
  EXPECT_TRUE(extra.ok);
  // Comparing the dumped text also fixes the key order and shows that "extra" left no trace.
  EXPECT_EQ(extra.value.dump(), R"({"name":"a","limit":"absent","port":"absent"})");
  auto null_value = call("vault_set", {{"key", "seed"}, {"value", nullptr}});
  EXPECT_TRUE(null_value.ok);
  EXPECT_EQ(null_value.value["value_is_null"], true);
}

TEST_F(DispatchTest, BodyFailureTextReachesThePageUnchanged) {
  auto r = call("secret_set", {{"name", "a"}, {"value", "v"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("secret names are 1-64 characters: letters, digits, '.', '_' or '-'"));
}

// A bytes payload carries no keys, so decoding fails at name, the first declared argument.
TEST_F(DispatchTest, BytesPayloadFailsAtTheFirstKey) {
  auto r = harness->call_bytes("main", "secret_get", {1, 2, 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, json("invalid args `name` for command `secret_get`: command secret_get expected a "
                           "value for key name but the IPC call used a bytes payload"));
}

// 70000 exceeds the u16 bound on port and is refused before the task starts. The valid call runs
// as a task off the main thread, so async_on_main stays false.
TEST_F(DispatchTest, AsyncCommandsRunAsTasksAndFailFromThem) {
  auto bad = call("collab_host_start", {{"room", "r"}, {"user", "u"}, {"port", 70000}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, json("invalid args `port` for command `collab_host_start`: invalid value: integer "
                            "`70000`, expected u16"));
  auto ok = call("collab_host_start", {{"room", "r"}, {"user", "u"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value["port"], "absent");
  EXPECT_FALSE(f.async_on_main);
}

// Builds its own fixture without SetUp, calls from a window other than main, and passes a string
// as the port.
TEST(DispatchReturn, AsyncWithBadArgumentsStillReturnsTrue) {
  Fixture f;
  shell::Builder b;
  std::atomic<int> returned{-1};
  b.invoke_handler([&](shell::App& a, shell::Call& c) {
    // The expectation below requires true here, even though the arguments fail and the page
    // receives an error reply.
    bool r = f.table.dispatch(a, c);
    returned = r;
    return r;
  });
  auto h = Harness::start(std::move(b), shell::Context{});
  ASSERT_TRUE(h);
  auto r = (*h)->call("popout-x", "collab_host_start", {{"port", "x"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  (*h)->on_main([](shell::App&) {});  // the task may answer before dispatch has returned
  EXPECT_EQ(returned, 1);
}

// The host's own table: app_info answers the same object from any window, whatever it is sent.
TEST(AppInfo, AnswersVersionAndPlatformInOrder) {
  shell::Builder b;
  // Uses the host's real dispatch, so the reply is the host's own app_info answer.
  b.invoke_handler(kavrel::dispatch_command);
  auto h = Harness::start(std::move(b), shell::Context{});
  ASSERT_TRUE(h);
  for (const char* window : {"main", "popout-globe", "settings"}) {
    // The extra key is ignored, so both argument objects must produce the same reply.
    for (json args : {json::object(), json{{"x", 1}}}) {
      auto r = (*h)->call(window, "app_info", args);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->ok);
      // Comparing the dumped text checks the key order as well: version comes before platform.
      EXPECT_EQ(r->value.dump(), R"({"version":"0.2.7","platform":"linux"})");
    }
  }
  // The same command called from a foreign page origin is refused, even though the name is known.
  auto foreign = (*h)->call("main", "app_info", json::object(), std::chrono::seconds(5), "https://evil.example");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->ok);
}

}  // namespace
