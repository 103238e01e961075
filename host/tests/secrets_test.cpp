// The secret commands over an in-memory credential store: the name rule, the status list's
// limits, the empty value, and store failures passed through unchanged. The same commands over
// the real Secret Service are tested in secret_service/.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <shell/headless.hpp>
#include <string>
#include <vector>

#include "lib/commands.hpp"
#include "platform/credential_store.hpp"
#include "secrets/secrets.hpp"
#include "support/command_harness.hpp"

namespace {

using kavrel::json;
using kavrel::platform::CredentialEntry;
using kavrel::platform::CredentialStore;

// The rule's text is the one error every command returns for a refused name, whatever the reason,
// so each refusal below is compared against this single copy.
const std::string rule_text(kavrel::secret_name_rule_text);

// Keeps entries in a map and records every name the commands asked about, so a test can tell
// that a refused name never reached the store.
class MemoryStore final : public CredentialStore {
 public:
  // The name is recorded before anything else, so even a call that then fails shows up in
  // `touched`. The size check runs before the map write, which is why a too-long value leaves the
  // earlier value in place.
  kavrel::result<void> write(const CredentialEntry& e, std::string_view value) override {
    touched.push_back(e.user);
    if (failure) return shell::fail(*failure);
    if (auto size = kavrel::platform::check_value_size(value); !size) return size;
    entries[key(e)] = std::string(value);
    last_entry = e;
    return {};
  }
  // A missing key is an empty optional, not an error; the commands' replies below show it as JSON
  // null.
  kavrel::result<std::optional<std::string>> read(const CredentialEntry& e) override {
    touched.push_back(e.user);
    if (failure) return shell::fail(*failure);
    auto it = entries.find(key(e));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Erasing a missing key is not an error, so deleting the same name twice succeeds both times.
  kavrel::result<void> remove(const CredentialEntry& e) override {
    touched.push_back(e.user);
    if (failure) return shell::fail(*failure);
    entries.erase(key(e));
    return {};
  }

  // Service and user are joined by a newline, the same shape put() builds. Entries seeded with
  // put() are therefore found by the commands' lookups, e.g. "kavrel\na" in
  // StoreFailureTextPassesThrough.
  static std::string key(const CredentialEntry& e) { return e.service + '\n' + e.user; }
  // Seeds an entry directly, bypassing write(): seeding neither records a name in `touched` nor
  // checks the value's size.
  void put(const std::string& name, std::string value) {
    entries[std::string(kavrel::secret_service_word) + '\n' + name] = std::move(value);
  }

  std::map<std::string, std::string> entries;
  // Every name passed to write, read or remove, in call order, including calls that then fail.
  std::vector<std::string> touched;
  // When set, each store call records its name and then returns this text as its error, leaving
  // `entries` unchanged.
  std::optional<std::string> failure;
  // The entry of the last successful write, for checking the target the commands derive from a
  // name.
  std::optional<CredentialEntry> last_entry;
};

// The commands in a table on the headless shell, called as a page calls them.
class SecretCommands : public ::testing::Test {
 protected:
  // The store is built by its member initializer before SetUp runs, so secret_commands gets the
  // same object the test later seeds and inspects.
  void SetUp() override {
    commands = std::make_unique<kavrel::testing::CommandHarness>(kavrel::secret_commands(store));
  }

  shell::headless::CallResult call(const std::string& name, json args) {
    return commands->call(name, std::move(args));
  }
  // Checks both the success flag and the exact JSON value; passing nullptr expects a JSON null
  // reply.
  void expect_ok(const std::string& name, json args, const json& value) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    EXPECT_EQ(r.value, value) << name;
  }
  // A failure's value must be a JSON string holding exactly `text`.
  void expect_err(const std::string& name, json args, const std::string& text) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << ": " << r.value.dump();
    EXPECT_EQ(r.value, json(text)) << name;
  }

  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::unique_ptr<kavrel::testing::CommandHarness> commands;
};

// n copies of c, for names at and just past the length limit.
std::string names_of(std::size_t n, char c) {
  return std::string(n, c);
}

TEST(SecretName, RuleAcceptsAndRefuses) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Together the cases pin the limit at 64 (64 passes, 65 fails) and allow ASCII letters, digits,
  // dot, dash and underscore. They refuse the empty name, a space, a slash, '@', ':', any
  // non-ASCII byte, an embedded NUL and a trailing space.
  const std::vector<Case> cases = {
      {"youtube.key", true},
      {"kavrel.localkey.wrapped", true},
      {"A-Z_a-z.0-9", true},
      {"x", true},
      {names_of(64, 'k'), true},
      {names_of(65, 'k'), false},
      {"", false},
      {"youtube key", false},
      {"youtube/key", false},
      {"user@host", false},
      {"dot:wa", false},
      {"caf\xC3\xA9", false},
      // 32 accented letters are 64 bytes: refused for the letter, not for the length.
      {[] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
         return s;
       }(),
       false},
      {std::string("a\0b", 3), false},
      {"youtube.key ", false},
  };
  // Every refused name must carry the same rule text, whatever broke the rule.
  for (const auto& c : cases) {
    auto entry = kavrel::secret_entry(c.name);
    EXPECT_EQ(bool(entry), c.ok) << '"' << c.name << '"';
    if (!entry) {
      EXPECT_EQ(entry.error(), rule_text) << '"' << c.name << '"';
    }
  }
  // The rule text's length is pinned, so any change to its wording shows up here.
  EXPECT_EQ(rule_text.size(), 66u);
}

TEST(SecretName, EntryUsesServiceWordAndName) {
  // The service is the fixed service word, the user is the name unchanged, and the target is the
  // name, a dot, then the service word.
  auto entry = kavrel::secret_entry("youtube.key");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service, "kavrel");
  EXPECT_EQ(entry->user, "youtube.key");
  EXPECT_EQ(entry->target, "youtube.key.kavrel");
}

TEST(CredentialValue, Utf16UnitsAndLimit) {
  const std::string emoji = "\xF0\x9F\x94\x91";  // U+1F511: two UTF-16 units
  const std::string euro = "\xE2\x82\xAC";       // U+20AC: one unit, three bytes
  EXPECT_EQ(kavrel::platform::utf16_units(""), 0u);
  EXPECT_EQ(kavrel::platform::utf16_units("abc"), 3u);
  // Two units for the emoji, one for the euro sign and one for the two-byte é: 2 + 1 + 1 = 4.
  EXPECT_EQ(kavrel::platform::utf16_units(emoji + euro + "\xC3\xA9"), 4u);
  // Bytes that are not UTF-8 count one each, continuation bytes alone included.
  EXPECT_EQ(kavrel::platform::utf16_units("a\x80\x80"), 3u);
  // A three-byte sequence cut after two bytes is not UTF-8, so each of its bytes counts one: 2.
  EXPECT_EQ(kavrel::platform::utf16_units("\xE2\x82"), 2u);
  // A four-byte start cut after three bytes counts 3, then the whole euro sign counts 1: 4.
  EXPECT_EQ(kavrel::platform::utf16_units("\xF0\x9F\x94" + euro), 4u);

  std::string at_limit;
  for (int i = 0; i < 640; ++i) at_limit += emoji;  // 1280 units, 2560 bytes
  EXPECT_TRUE(kavrel::platform::check_value_size(at_limit));
  // One more unit crosses the limit, so the limit is 1280 UTF-16 units, whatever the byte count.
  EXPECT_FALSE(kavrel::platform::check_value_size(at_limit + "a"));
  std::string euros;
  for (int i = 0; i < 1280; ++i) euros += euro;  // 3840 bytes but 1280 units
  // Counted in units, 3840 bytes pass because they make only 1280 units.
  EXPECT_TRUE(kavrel::platform::check_value_size(euros));
  EXPECT_TRUE(kavrel::platform::check_value_size(std::string(1280, 'a')));
  // 1281 ASCII characters are 1281 units, one over, and the refusal carries the shared text.
  auto refused = kavrel::platform::check_value_size(std::string(1281, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kavrel::platform::value_too_long_text);
}

// Each bad name is sent to all four commands. secret_status gets a valid name before it, to show
// that the list is checked in order and stops at the bad name.
TEST_F(SecretCommands, BadNameIsRefusedByEveryCommandBeforeTheStore) {
  for (const std::string& name :
       {std::string(), names_of(65, 'a'), std::string("a b"), std::string("caf\xC3\xA9")}) {
    expect_err("secret_set", {{"name", name}, {"value", "v"}}, rule_text);
    expect_err("secret_get", {{"name", name}}, rule_text);
    expect_err("secret_delete", {{"name", name}}, rule_text);
    expect_err("secret_status", {{"names", {"ok.name", name}}}, rule_text);
  }
  // Only secret_status's first, valid name was looked up.
  EXPECT_EQ(store->touched, std::vector<std::string>(4, "ok.name"));
  // No write reached the map, so none of the refused sets stored anything.
  EXPECT_TRUE(store->entries.empty());
}

TEST_F(SecretCommands, RoundTripReplaceAndDelete) {
  // The value mixes four-byte and three-byte characters, quotes and a backslash, so the round trip
  // shows it passes through the JSON arguments and reply unchanged.
  const std::string value = "k-\xF0\x9F\x94\x91\xF0\x9D\x84\x9E\xE2\x82\xAC \"quoted\" \\ end";
  // Reading a secret that was never set is a success with a null reply, not an error.
  expect_ok("secret_get", {{"name", "youtube.key"}}, nullptr);
  expect_ok("secret_set", {{"name", "youtube.key"}, {"value", "first"}}, nullptr);
  ASSERT_TRUE(store->last_entry);
  // The store receives the derived target, name then ".kavrel".
  EXPECT_EQ(store->last_entry->target, "youtube.key.kavrel");
  expect_ok("secret_set", {{"name", "youtube.key"}, {"value", value}}, nullptr);
  expect_ok("secret_get", {{"name", "youtube.key"}}, value);
  // Names are not case-folded: another case is another secret.
  expect_ok("secret_get", {{"name", "YouTube.key"}}, nullptr);
  expect_ok("secret_delete", {{"name", "youtube.key"}}, nullptr);
  expect_ok("secret_get", {{"name", "youtube.key"}}, nullptr);
  // Deleting a secret that is already gone still succeeds with null.
  expect_ok("secret_delete", {{"name", "youtube.key"}}, nullptr);
}

TEST_F(SecretCommands, EmptyValueIsAValue) {
  expect_ok("secret_set", {{"name", "acled.token"}, {"value", ""}}, nullptr);
  expect_ok("secret_get", {{"name", "acled.token"}}, "");
  // Presence decides, not content: the empty value is listed and the missing "x.bearer" is left
  // out.
  expect_ok("secret_status", {{"names", {"acled.token", "x.bearer"}}}, {"acled.token"});
}

TEST_F(SecretCommands, TooLongValueKeepsTheEarlierOne) {
  expect_ok("secret_set", {{"name", "x.bearer"}, {"value", "old"}}, nullptr);
  // The store's size check refuses 1281 units, and its error text reaches the page unchanged.
  expect_err("secret_set", {{"name", "x.bearer"}, {"value", std::string(1281, 'v')}},
             std::string(kavrel::platform::value_too_long_text));
  // The refused write never reached the map, so the first value is still there.
  expect_ok("secret_get", {{"name", "x.bearer"}}, "old");
}

TEST_F(SecretCommands, StatusListsPresentNamesInOrder) {
  store->put("a", "1");
  store->put("c", "");
  // An empty list answers an empty array without asking the store anything, as the next line
  // checks.
  expect_ok("secret_status", {{"names", json::array()}}, json::array());
  EXPECT_TRUE(store->touched.empty());
  // The reply follows the order of the request and keeps repeats; "b", never stored, is dropped.
  expect_ok("secret_status", {{"names", {"c", "b", "a", "c", "a"}}}, {"c", "a", "c", "a"});
}

TEST_F(SecretCommands, StatusLooksAtTheFirst64NamesOnly) {
  json names = json::array();
  json first64 = json::array();
  // All 70 names are present, so the reply shows exactly how many were looked at.
  for (int i = 0; i < 70; ++i) {
    const std::string n = "n" + std::to_string(i);
    store->put(n, "v");
    names.push_back(n);
    if (i < 64) first64.push_back(n);
  }
  expect_ok("secret_status", {{"names", names}}, first64);
  EXPECT_EQ(store->touched.size(), 64u);

  // A bad name in 65th place is never looked at; in 3rd place it fails the call.
  json bad65 = first64;
  bad65.push_back("bad name");
  // The bad name sits at index 64, just past the cut, so it is never checked and the call
  // succeeds.
  expect_ok("secret_status", {{"names", bad65}}, first64);
  json bad3 = {"n0", "n1", "bad/name", "n3"};
  // Within the first 64, a bad name fails the whole call with the rule text.
  expect_err("secret_status", {{"names", bad3}}, rule_text);
}

TEST_F(SecretCommands, StoreFailureTextPassesThrough) {
  store->put("a", "1");
  const std::string text = "credential store unreachable: no bus";
  store->failure = text;
  // With `failure` set, every command returns the store's text as its own error.
  expect_err("secret_set", {{"name", "a"}, {"value", "v"}}, text);
  expect_err("secret_get", {{"name", "a"}}, text);
  expect_err("secret_delete", {{"name", "a"}}, text);
  // No partial list: the failure replaces the names found so far.
  expect_err("secret_status", {{"names", {"a", "b"}}}, text);
  // The entry seeded before the failure is unchanged, since each store call fails before it
  // touches the map.
  EXPECT_EQ(store->entries.at("kavrel\na"), "1");
}

TEST_F(SecretCommands, ArgumentsAreDecodedBeforeTheNameRule) {
  // A bad name with a null value fails at the key value, not with the rule text.
  auto r = call("secret_set", {{"name", "bad name"}, {"value", nullptr}});
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.value.is_string());
  // Only the prefix is compared; the rest of the message is whatever the decoder reports.
  EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `value` for command `secret_set`: ", 0),
            0u)
      << r.value.dump();
  // A missing key is reported with the command and key named, also before the store is asked.
  expect_err("secret_get", json::object(),
             "invalid args `name` for command `secret_get`: command secret_get missing required "
             "key name");
  // Unknown keys are ignored.
  expect_ok("secret_get", {{"name", "a"}, {"extra", 1}}, nullptr);
  // Only this last call reached the store: the calls that failed to decode never did.
  EXPECT_EQ(store->touched, std::vector<std::string>{"a"});
}

}  // namespace
