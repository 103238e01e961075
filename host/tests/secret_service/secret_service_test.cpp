// The secret commands over a real Secret Service: gnome-keyring on a private session bus, started
// by with-secret-service.sh. Each suite needs a different service around it (see
// CMakeLists.txt) and skips itself unless the wrapper started that one, so that no test can
// reach the user's own keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <shell/headless.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "platform/credential_store.hpp"
#include "platform/credential_store_linux.hpp"
#include "secrets/secrets.hpp"
#include "support/command_harness.hpp"

namespace {

using kavrel::json;
namespace ss = kavrel::platform::secret_service;
using Clock = std::chrono::steady_clock;

// Returns the environment variable's value, or the fallback when it is unset. A variable that is
// set but empty comes back empty, not replaced by the fallback.
std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Runs a shell command and returns everything it wrote to standard output. If popen fails the
// result is empty, and the command's exit status is ignored.
std::string run_capture(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Finds the state letter two characters after the last ')' in /proc/<pid>/stat, because the
// command name inside the parentheses may itself contain ')' or spaces. A missing file, a short
// line or the state Z all count as not alive, so a killed daemon that has not yet been reaped
// still counts as ended.
bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The commands in a table on the headless shell, over the platform's store, as the program
// builds them.
class SecretServiceCommands : public ::testing::Test {
 protected:
  // Each suite names the wrapper mode it needs, and SetUp compares that name with SECRET_ENV_MODE.
  virtual const char* mode() const = 0;

  void SetUp() override {
    // Skipping on any mismatch keeps a suite off every bus that the wrapper did not set up for it.
    if (env_or("SECRET_ENV_MODE") != mode())
      GTEST_SKIP() << "needs with-secret-service.sh --mode " << mode();
    // Each test gets a new harness over secret_commands(). The 20 seconds passed to it is far
    // above the 3 seconds that expect_unreachable allows.
    commands = std::make_unique<kavrel::testing::CommandHarness>(kavrel::secret_commands(), std::chrono::seconds(20));
  }

  shell::headless::CallResult call(const std::string& name, json args) {
    return commands->call(name, std::move(args));
  }
  void expect_ok(const std::string& name, json args, const json& value) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    EXPECT_EQ(r.value, value) << name;
  }
  // Returns the error as plain text: a string value as it is, anything else as its JSON dump, so a
  // non-string error still shows up in the comparison.
  std::string expect_err(const std::string& name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << ": " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  // All four commands must fail with the unreachable prefix followed by some detail, and all four
  // together within 3 seconds, so a missing service or bus is reported at once rather than waited
  // out.
  void expect_unreachable() {
    const auto start = Clock::now();
    const std::vector<std::pair<std::string, json>> calls = {
        {"secret_set", {{"name", "youtube.key"}, {"value", "x"}}},
        {"secret_get", {{"name", "youtube.key"}}},
        {"secret_delete", {{"name", "youtube.key"}}},
        {"secret_status", {{"names", {"youtube.key"}}}}};
    for (const auto& [name, args] : calls) {
      const std::string text = expect_err(name, args);
      EXPECT_EQ(text.rfind(ss::unreachable_prefix, 0), 0u) << name << ": " << text;
      EXPECT_GT(text.size(), ss::unreachable_prefix.size()) << name;
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }

  std::unique_ptr<kavrel::testing::CommandHarness> commands;
};

class RealStore : public SecretServiceCommands {
  // Runs only when the wrapper started gnome-keyring with a usable default collection.
  const char* mode() const override { return "keyring"; }
};

// Items of the program's schema under service "kavrel", as another client sees them.
struct SeenItem {
  std::string label, schema, service, account;
};
// Searches the service through libsecret as a separate client, matching service kavrel and the
// given account. SECRET_SEARCH_ALL returns every match, so a duplicate item would show up. An
// error adds a test failure and returns whatever was found. The strings, tables, list and service
// taken from libsecret are released before returning.
std::vector<SeenItem> items_for(const std::string& account) {
  std::vector<SeenItem> out;
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) {
    ADD_FAILURE() << (err ? err->message : "no service");
    if (err) g_error_free(err);
    return out;
  }
  // The table owns neither its keys nor its values. Pointing it at string literals and at
  // account's buffer works because it is released right after the search, while account is still
  // alive.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("kavrel"));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GList* found =
      secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attrs);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    SeenItem s;
    gchar* label = secret_item_get_label(item);
    s.label = label ? label : "";
    g_free(label);
    gchar* schema = secret_item_get_schema_name(item);
    s.schema = schema ? schema : "";
    g_free(schema);
    GHashTable* a = secret_item_get_attributes(item);
    auto get = [a](const char* k) {
      const char* v = static_cast<const char*>(g_hash_table_lookup(a, k));
      return std::string(v ? v : "");
    };
    s.service = get("service");
    s.account = get("account");
    g_hash_table_unref(a);
    out.push_back(std::move(s));
  }
  g_list_free_full(found, g_object_unref);
  g_object_unref(service);
  return out;
}

// Covers a name that was never set reading null, an overwrite, names being case-sensitive, an
// empty value read back as an empty string, and a second delete still succeeding.
TEST_F(RealStore, RoundTripsThroughTheCommands) {
  const std::string value = "yt-\xF0\x9F\x94\x91\xF0\x9D\x84\x9E\xF0\x90\x8D\x88\xE2\x82\xAC";
  expect_ok("secret_get", {{"name", "youtube.key"}}, nullptr);
  expect_ok("secret_set", {{"name", "youtube.key"}, {"value", "first"}}, nullptr);
  expect_ok("secret_set", {{"name", "youtube.key"}, {"value", value}}, nullptr);
  expect_ok("secret_get", {{"name", "youtube.key"}}, value);
  expect_ok("secret_get", {{"name", "YouTube.key"}}, nullptr);

  expect_ok("secret_set", {{"name", "acled.token"}, {"value", ""}}, nullptr);
  expect_ok("secret_get", {{"name", "acled.token"}}, "");
  // secret_status returns the requested names that hold a value, in request order and with
  // duplicates kept. x.bearer is left out because it was never set.
  expect_ok("secret_status", {{"names", {"x.bearer", "acled.token", "youtube.key", "acled.token"}}},
            {"acled.token", "youtube.key", "acled.token"});

  // A value holding NUL is kept whole, not cut at the NUL.
  const std::string with_nul("a\0b", 3);
  expect_ok("secret_set", {{"name", "dot.wa.key"}, {"value", with_nul}}, nullptr);
  expect_ok("secret_get", {{"name", "dot.wa.key"}}, with_nul);

  expect_ok("secret_delete", {{"name", "youtube.key"}}, nullptr);
  expect_ok("secret_get", {{"name", "youtube.key"}}, nullptr);
  expect_ok("secret_delete", {{"name", "youtube.key"}}, nullptr);
  // After the delete, only acled.token is reported, so status reflects the removal at once.
  expect_ok("secret_status", {{"names", {"youtube.key", "acled.token"}}}, {"acled.token"});
}

TEST_F(RealStore, ItemCarriesLabelSchemaAndAttributes) {
  expect_ok("secret_set", {{"name", "youtube.key"}, {"value", "v1"}}, nullptr);
  expect_ok("secret_set", {{"name", "youtube.key"}, {"value", "v2"}}, nullptr);
  auto items = items_for("youtube.key");
  ASSERT_EQ(items.size(), 1u) << "a second store must replace the item";
  EXPECT_EQ(items[0].label, "youtube.key.kavrel");
  EXPECT_EQ(items[0].schema, ss::schema_name);
  EXPECT_EQ(items[0].service, "kavrel");
  EXPECT_EQ(items[0].account, "youtube.key");

  // And as the command-line client prints it.
  const std::string seen =
      run_capture("timeout 10 secret-tool search --all service kavrel account youtube.key 2>&1");
  EXPECT_NE(seen.find("label = youtube.key.kavrel"), std::string::npos) << seen;
  EXPECT_NE(seen.find("secret = v2"), std::string::npos) << seen;
  EXPECT_NE(seen.find("attribute.service = kavrel"), std::string::npos) << seen;
  EXPECT_NE(seen.find("attribute.account = youtube.key"), std::string::npos) << seen;
}

// The limit is counted in UTF-16 units, not bytes. 640 four-byte characters take 2560 bytes but
// count as 1280 units and are accepted, while one more ASCII character is rejected.
TEST_F(RealStore, Utf16LimitKeepsTheEarlierValue) {
  std::string at_limit;
  for (int i = 0; i < 640; ++i) at_limit += "\xF0\x9F\x94\x91";  // 1280 UTF-16 units
  expect_ok("secret_set", {{"name", "kavrel.session"}, {"value", at_limit}}, nullptr);
  expect_ok("secret_get", {{"name", "kavrel.session"}}, at_limit);
  // A rejected write keeps the earlier value, as the read after it shows.
  EXPECT_EQ(expect_err("secret_set", {{"name", "kavrel.session"}, {"value", at_limit + "a"}}),
            kavrel::platform::value_too_long_text);
  expect_ok("secret_get", {{"name", "kavrel.session"}}, at_limit);
  // 1281 one-byte characters are 1281 units, one over the limit, and the rejected first write
  // leaves no item behind.
  EXPECT_EQ(expect_err("secret_set", {{"name", "kavrel.new"}, {"value", std::string(1281, 'a')}}),
            kavrel::platform::value_too_long_text);
  expect_ok("secret_get", {{"name", "kavrel.new"}}, nullptr);
}

TEST_F(RealStore, ForeignItemThatIsNoTextFailsToRead) {
  // Another program stores bytes that are no UTF-8 under the program's entry.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    // The schema is rebuilt by hand with the program's schema name and its two string attributes,
    // so the item lands under the entry the commands read.
    s.name = ss::schema_name.data();
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  // The bytes are stored through the binary call with an octet-stream type, so they reach the
  // keyring as they are.
  SecretValue* bytes = secret_value_new("\xFF\xFE", 2, "application/octet-stream");
  GError* err = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "odd", bytes,
                                                nullptr, &err, "service", "kavrel", "account",
                                                "odd.blob", nullptr))
      << (err ? err->message : "");
  secret_value_unref(bytes);
  // Both read and status fail with the not-UTF-8 text instead of returning the bytes or counting
  // the name as set. Delete still removes the item.
  EXPECT_EQ(expect_err("secret_get", {{"name", "odd.blob"}}), kavrel::platform::not_utf8_text);
  EXPECT_EQ(expect_err("secret_status", {{"names", {"odd.blob"}}}),
            kavrel::platform::not_utf8_text);
  expect_ok("secret_delete", {{"name", "odd.blob"}}, nullptr);
  expect_ok("secret_status", {{"names", {"odd.blob"}}}, json::array());
}

TEST_F(RealStore, RestartedDaemonIsReachedAgain) {
  expect_ok("secret_set", {{"name", "opensky.clientId"}, {"value", "before"}}, nullptr);
  // The wrapper exports the daemon's PID. A missing variable gives 0, which fails the assertion
  // before any signal is sent.
  const int old_pid = std::atoi(env_or("SECRET_ENV_KEYRING_PID", "0").c_str());
  ASSERT_GT(old_pid, 0);
  ASSERT_EQ(::kill(old_pid, SIGTERM), 0);
  // Up to 30 s: a loaded machine is slow to let the daemon end.
  for (int i = 0; i < 600 && process_alive(old_pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The test goes on only once the old daemon has ended or is a zombie.
  ASSERT_FALSE(process_alive(old_pid));
  // The new daemon opens the same login keyring file; the wrapper stops it by the PID left in
  // keyring.pid.
  const std::string start =
      "timeout 60 sh -c '. \"$SECRET_ENV_SCRIPT_DIR/secret-env.sh\" && "
      "secret_env_start_keyring ci-test-password && "
      "echo $SECRET_ENV_KEYRING_PID > \"$SECRET_ENV_DIR/keyring.pid\"'";
  // A nonzero status from the start script fails the test before the commands are tried.
  ASSERT_EQ(std::system(start.c_str()), 0);
  // The value written before the restart is read through the same harness, so the store must reach
  // the new daemon rather than keep using the dead connection.
  expect_ok("secret_get", {{"name", "opensky.clientId"}}, "before");
  expect_ok("secret_set", {{"name", "opensky.clientId"}, {"value", "after"}}, nullptr);
  expect_ok("secret_get", {{"name", "opensky.clientId"}}, "after");
}

// A hung daemon: every call gives up at the store's time limit and the next one, once the
// daemon answers again, works.
class HungStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_or("SECRET_ENV_MODE") != "keyring") GTEST_SKIP() << "needs with-secret-service.sh";
  }
};

TEST_F(HungStore, CallsAreBoundedByTheTimeLimit) {
  // The store is built directly with a 1000 ms limit. Stopping the daemon with SIGSTOP makes every
  // call hang until that limit.
  auto store = kavrel::platform::make_credential_store(std::chrono::milliseconds(1000));
  auto entry = kavrel::secret_entry("acled.password");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(store->write(*entry, "pw"));
  const int pid = std::atoi(env_or("SECRET_ENV_KEYRING_PID", "0").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::string timeout_text = std::string(ss::timeout_prefix) + "1000 ms";
  for (int op = 0; op < 3; ++op) {
    const auto start = Clock::now();
    // op 0 writes, op 1 reads and maps the value away so all three give result<void>, and op 2
    // removes.
    kavrel::result<void> r = op == 0   ? store->write(*entry, "new")
                             : op == 1 ? store->read(*entry).map([](auto&&) {})
                                       : store->remove(*entry);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r) << "operation " << op;
    EXPECT_EQ(r.error(), timeout_text);
    // The window is 900 to 3000 ms: each call must wait about the limit, neither failing early nor
    // hanging well past it.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
  }
  ::kill(pid, SIGCONT);
  // The write that timed out may still have reached the daemon; either value is fine, but the
  // store must answer again.
  auto after = store->read(*entry);
  // After SIGCONT the read must succeed and find a value, either the old one or the one from the
  // timed-out write.
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(after->has_value());
}

class LockedStore : public SecretServiceCommands {
  const char* mode() const override { return "keyring"; }
};

TEST_F(LockedStore, FailsInsteadOfReadingNone) {
  expect_ok("secret_set", {{"name", "kavrel.orvik.admin"}, {"value", "token"}}, nullptr);
  expect_ok("secret_get", {{"name", "kavrel.orvik.admin"}}, "token");
  // Locked by another client, after this process has seen the collection unlocked.
  ASSERT_EQ(std::system("timeout 10 dbus-send --session --print-reply=literal "
                        "--dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);
  // Once another client locks the login collection, every command fails with the locked text, even
  // a read of a name that was never set, rather than reporting nothing stored.
  const std::string locked(ss::locked_text);
  EXPECT_EQ(expect_err("secret_get", {{"name", "kavrel.orvik.admin"}}), locked);
  EXPECT_EQ(expect_err("secret_get", {{"name", "never.set"}}), locked);
  EXPECT_EQ(expect_err("secret_set", {{"name", "kavrel.orvik.admin"}, {"value", "x"}}), locked);
  EXPECT_EQ(expect_err("secret_delete", {{"name", "kavrel.orvik.admin"}}), locked);
  EXPECT_EQ(expect_err("secret_status", {{"names", {"kavrel.orvik.admin"}}}), locked);
}

class NoDefaultCollection : public SecretServiceCommands {
  const char* mode() const override { return "no-collection"; }
};

TEST_F(NoDefaultCollection, EveryCommandFails) {
  // With no default collection, every command fails with the same fixed text.
  const std::string text(ss::no_default_collection_text);
  EXPECT_EQ(expect_err("secret_set", {{"name", "youtube.key"}, {"value", "x"}}), text);
  EXPECT_EQ(expect_err("secret_get", {{"name", "youtube.key"}}), text);
  EXPECT_EQ(expect_err("secret_delete", {{"name", "youtube.key"}}), text);
  EXPECT_EQ(expect_err("secret_status", {{"names", {"youtube.key"}}}), text);
  // The name rule is still checked first.
  EXPECT_EQ(expect_err("secret_get", {{"name", "bad name"}}), kavrel::secret_name_rule_text);
}

// No Secret Service on the bus, and no bus at all: unreachable, quickly, never "none".
class NoSecretService : public SecretServiceCommands {
  // With no-keyring, a session bus runs but no Secret Service answers on it.
  const char* mode() const override { return "no-keyring"; }
};
class NoBus : public SecretServiceCommands {
  // With no-bus, there is no session bus at all.
  const char* mode() const override { return "no-bus"; }
};

TEST_F(NoSecretService, EveryCommandFailsAsUnreachable) {
  // Both missing-service modes go through expect_unreachable and so must fail quickly with the
  // unreachable prefix.
  expect_unreachable();
}

TEST_F(NoBus, EveryCommandFailsAsUnreachable) {
  expect_unreachable();
}

}  // namespace
