// The private vault: kept keys, the file's lenient read and exact written form, number and
// string round trips, write failures, the broken lock, and a writer killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>

#include "privacy/files.hpp"
#include "privacy_fixture.hpp"

namespace {

using namespace privacy_test;
using namespace std::chrono_literals;

class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs with a null harness.
    h = start_app(Options(root.path()));
    ASSERT_TRUE(h);
  }
  fs::path folder() const { return root.path() / app_identifier; }
  fs::path file() const { return folder() / "private-vault.json"; }
  // The reply is raw text: the value's JSON, "null" when nothing is kept, or "err:" and a message.
  // The assertions compare against exactly these forms.
  std::string get(const std::string& key) { return reply_of(*h, "vault_get", {{"key", key}}); }
  // The timeout goes through to reply_of. Only the 16 MiB write below raises it above the
  // five-second default.
  std::string set(const std::string& key, json value,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return reply_of(*h, "vault_set", {{"key", key}, {"value", std::move(value)}}, timeout);
  }
  // Sorting removes any dependence on directory order. Tests use this to prove that no temporary
  // file is left beside the vault.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before h, so h is destroyed first and the app stops before its directory goes.
  TempDir root;
  std::unique_ptr<Harness> h;
};

// A read with no vault file answers null and writes no file, although the app's folder exists.
TEST_F(Vault, GetWithoutAFileCreatesNone) {
  EXPECT_EQ(get("seed"), "null");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(Vault, SetThenGet) {
  // A successful set answers "null", and the file then holds compact JSON with no whitespace.
  EXPECT_EQ(set("x:spend", 1.5), "null");
  EXPECT_EQ(get("x:spend"), "1.5");
  EXPECT_EQ(read_file(file()), R"({"x:spend":1.5})");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"private-vault.json"}) << "no temporary left";
}

// Top-level members come out sorted by key bytes ("r" < "s" < "x" < "y") whatever the call order.
// Nested objects keep the order the page sent, "z" before "a".
TEST_F(Vault, MembersInByteOrderWhateverTheCallOrder) {
  EXPECT_EQ(set("yt:quota", json::array({1, 2})), "null");
  EXPECT_EQ(set("x:spend", 2), "null");
  EXPECT_EQ(set("seed", "s"), "null");
  EXPECT_EQ(set("ratelimit:usage", json{{"z", 1}, {"a", 2}}), "null");
  // Values are kept as received, nested member order included.
  EXPECT_EQ(read_file(file()),
            R"({"ratelimit:usage":{"z":1,"a":2},"seed":"s","x:spend":2,"yt:quota":[1,2]})");
  EXPECT_EQ(get("ratelimit:usage"), R"({"z":1,"a":2})");
}

// Kept keys match byte for byte. Each near miss below, differing by case, whitespace, or a missing
// or extra character, is refused by both set and get.
TEST_F(Vault, KeysOutsideTheFourAreRefusedAsReceived) {
  // The file already holds near-miss keys, so the get checks show that a refused key stays
  // unreadable even when it is on disk.
  const std::string before = R"({"seed":1,"Seed":2,"x:spend ":3})";
  write_file(file(), before);
  for (const std::string key : {"x:spend ", " x:spend", "X:spend", "Seed", "seed\n", "", "x",
                                "x:spendx", "x:spen", "ratelimit", "yt:quota\t", "other"}) {
    SCOPED_TRACE("[" + key + "]");
    // The error quotes the key exactly as received, including trailing spaces, newlines and the
    // empty key.
    EXPECT_EQ(set(key, 1), "err:" + key + " is not kept for private sessions");
    EXPECT_EQ(get(key), "null") << "even when the file holds it";
  }
  // Refused sets leave the file byte for byte as it was, with no rewrite and no temporary.
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"private-vault.json"});
  for (const char* key : {"seed", "x:spend", "yt:quota", "ratelimit:usage"})
    EXPECT_TRUE(kavrel::vault_key_kept(key)) << key;
}

// A null value removes the key and the file is written even when nothing changes. With no file the
// result is "{}". Removing an absent key still turns the hand-written spacing below into compact
// form.
TEST_F(Vault, NullRemovesAndAlwaysRewrites) {
  EXPECT_EQ(set("seed", nullptr), "null");
  EXPECT_EQ(read_file(file()), "{}");
  write_file(file(), "{ \"seed\" : 1 ,\n \"x:spend\":2}");
  EXPECT_EQ(set("yt:quota", nullptr), "null");
  EXPECT_EQ(read_file(file()), R"({"seed":1,"x:spend":2})");
  EXPECT_EQ(set("seed", nullptr), "null");
  EXPECT_EQ(read_file(file()), R"({"x:spend":2})");
  EXPECT_EQ(get("seed"), "null");
}

// Any text that is not one JSON object in valid UTF-8 reads as an empty vault. The next set then
// replaces the whole file, dropping whatever the broken text held.
TEST_F(Vault, UnreadableFilesReadEmptyAndAreReplaced) {
  // The NUL case needs its explicit length of 15, because the literal alone would stop at the NUL.
  // The deep case must also read as empty without the app failing.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"array", "[1,2]"},
      {"null", "null"},
      {"string", "\"seed\""},
      {"truncated object", R"({"seed":1,"x:spend":)"},
      {"byte-order mark", "\xEF\xBB\xBF{\"seed\":1}"},
      {"trailing garbage", R"({"seed":1} x)"},
      {"two objects", R"({"seed":1}{})"},
      {"invalid UTF-8 in a string", "{\"seed\":\"\xff\"}"},
      {"invalid UTF-8 outside", "{\"seed\":1}\xff"},
      {"empty file", ""},
      {"comment", "{\"seed\":1} // note"},
      {"a NUL and junk after the object", std::string("{\"seed\":1}\0junk", 15)},
      {"a value nested 100,000 deep",
       "{\"seed\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_file(file(), text);
    EXPECT_EQ(get("seed"), "null");
    EXPECT_EQ(get("x:spend"), "null");
    // After each broken file, the set writes only its own member.
    EXPECT_EQ(set("x:spend", 3), "null");
    EXPECT_EQ(read_file(file()), R"({"x:spend":3})");
  }
}

// A value nested past 128 levels fails the call, and the file keeps its earlier content. 60000
// levels is far past that bound.
TEST_F(Vault, ADeepValueFromThePageFailsTheCallAndLeavesTheFile) {
  ASSERT_EQ(set("seed", 1), "null");
  json deep = json::array();
  // Each pass wraps the previous array in a new one-element array, so the loop ends 60000 deep.
  // The move avoids copying the growing tree.
  for (int i = 0; i < 60000; ++i) deep = json::array({std::move(deep)});
  EXPECT_EQ(set("seed", std::move(deep)), "err:JSON nested deeper than 128 levels");
  EXPECT_EQ(read_file(file()), R"({"seed":1})");
  EXPECT_EQ(set("x:spend", 2), "null") << "the vault still works afterwards";
}

// A string of exactly max_vault_bytes characters, plus its quotes, key and braces, serializes over
// the bound. It is refused before anything is written.
TEST_F(Vault, AWriteThatWouldOutgrowTheReadBoundIsRefused) {
  ASSERT_EQ(set("x:spend", 1), "null");
  const std::string big(kavrel::max_vault_bytes, 'a');
  // 16 MiB through the sanitizers' JSON copies takes seconds on a busy machine.
  EXPECT_EQ(set("seed", big, 60s), "err:the private vault would exceed " +
                                  std::to_string(kavrel::max_vault_bytes) + " bytes");
  EXPECT_EQ(read_file(file()), R"({"x:spend":1})");
}

// Space, tab, CR and LF around the object are accepted, unlike the byte-order mark, comment or
// trailing text above.
TEST_F(Vault, WhiteSpaceAroundTheObjectIsFine) {
  write_file(file(), " \t\r\n{\"seed\":1}\n\r\t ");
  EXPECT_EQ(get("seed"), "1");
}

// Members with unkept keys are carried through a rewrite in sorted position, with their nested
// order intact. Get still answers null for them and set refuses them.
TEST_F(Vault, OtherKeysAreCarriedButNeverReturned) {
  write_file(file(), R"({"other":{"z":1,"a":[true,null]},"seed":"s"})");
  EXPECT_EQ(get("other"), "null");
  EXPECT_EQ(set("x:spend", 1), "null");
  EXPECT_EQ(read_file(file()), R"({"other":{"z":1,"a":[true,null]},"seed":"s","x:spend":1})");
  EXPECT_EQ(set("other", 2), "err:other is not kept for private sessions");
}

// With a duplicated key the later value wins. The rewrite keeps one member, in sorted position.
TEST_F(Vault, ADuplicateKeyKeepsTheLater) {
  write_file(file(), R"({"seed":1,"x:spend":5,"seed":2})");
  EXPECT_EQ(get("seed"), "2");
  EXPECT_EQ(set("yt:quota", 0), "null");
  EXPECT_EQ(read_file(file()), R"({"seed":2,"x:spend":5,"yt:quota":0})");
}

// Integers are written exactly: past double precision, INT64_MIN and UINT64_MAX. Strings escape
// the quote, backslash and control characters, with \n in short form. DEL, é, the emoji and the
// slash come back as raw bytes.
TEST_F(Vault, NumbersAndStringsRoundTrip) {
  const std::vector<std::pair<json, std::string>> exact = {
      {json(9007199254740993LL), "9007199254740993"},  // not representable as a double
      {json(INT64_MIN), "-9223372036854775808"},
      {json(UINT64_MAX), "18446744073709551615"},
      {json(0), "0"},
      {json::parse("\"\\\"\\\\\\u0001\\n\\u001f\\u007f é😀/\""),
       "\"\\\"\\\\\\u0001\\n\\u001f\x7f \xc3\xa9\xf0\x9f\x98\x80/\""},
  };
  for (const auto& [value, text] : exact) {
    SCOPED_TRACE(text);
    EXPECT_EQ(set("seed", value), "null");
    EXPECT_EQ(read_file(file()), "{\"seed\":" + text + "}");
    EXPECT_EQ(get("seed"), text);
  }
  // Each double must come back equal and float-typed. The cases include the smallest subnormal,
  // the smallest normal, the largest finite and negative zero. The sign is checked apart because
  // -0.0 == 0.0.
  for (double d : {0.1, 1.5, 1.0, -0.0, 1e300, 5e-324, 2.2250738585072014e-308,
                   1.7976931348623157e308, 123456789012345678901234567890.0, -1.0 / 3}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(set("x:spend", d), "null");
    // This parses the stored text itself. is_number_float shows that 1.0 was not written as the
    // integer 1.
    const json back = json::parse(*read_file(file()))["x:spend"];
    ASSERT_TRUE(back.is_number_float());
    EXPECT_EQ(back.get<double>(), d);
    EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(d));
  }
}

// Each failure below leaves the vault file intact. The expected errors show that a write goes to
// private-vault.json.tmp first and is then renamed over the vault.
TEST_F(Vault, WriteFailuresLeaveTheVaultFile) {
  ASSERT_EQ(set("seed", 1), "null");
  const std::string before = *read_file(file());

  // The temporary file cannot be written.
  fs::create_directory(folder() / "private-vault.json.tmp");
  // A directory at the temporary's path makes writing it fail with EISDIR, reported through
  // os_error_text.
  EXPECT_EQ(set("seed", 2), "err:" + kavrel::files::os_error_text(EISDIR));
  EXPECT_EQ(read_file(file()), before);
  fs::remove(folder() / "private-vault.json.tmp");

  // The rename fails: the temporary stays, holding what was to be written.
  fs::remove(file());
  // A directory now stands where the vault file was, so the rename fails, also with EISDIR.
  fs::create_directories(file() / "in-the-way");
  EXPECT_EQ(set("seed", 3), "err:" + kavrel::files::os_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(file()));
  // The file was removed first, so the write started from an empty vault and the temporary holds
  // only seed:3.
  EXPECT_EQ(read_file(folder() / "private-vault.json.tmp"), R"({"seed":3})");

  // The next good write replaces the stale temporary.
  fs::remove_all(file());
  // This again starts from an empty vault. The successful rename leaves no temporary behind.
  EXPECT_EQ(set("x:spend", 4), "null");
  EXPECT_EQ(read_file(file()), R"({"x:spend":4})");
  EXPECT_FALSE(fs::exists(folder() / "private-vault.json.tmp"));
}

// A command that faults while it holds the vault lock, as a failing vault body would.
kavrel::Command faulting_command() {
  // The body takes the vault lock and throws while the guard lives, so the lock is left during
  // unwinding.
  return {"test_fault_in_vault", {}, kavrel::SyncBody([](kavrel::Ctx& ctx) -> kavrel::result<json> {
            auto guard = ctx.app.state<kavrel::PrivacyState>()->vault_lock.lock();
            throw std::runtime_error("fault while holding the vault lock");
          })};
}

// A throw while the vault lock is held marks it broken. Every later vault call that reaches the
// lock fails, and get answers null.
TEST(VaultLock, AFaultInsideBreaksItForGood) {
  TempDir root;
  auto h = start_app(Options(root.path()).with_command(faulting_command()));
  ASSERT_TRUE(h);
  const fs::path file = root.path() / app_identifier / "private-vault.json";
  ASSERT_EQ(reply_of(*h, "vault_set", {{"key", "seed"}, {"value", 1}}), "null");
  auto state = h->app().state<kavrel::PrivacyState>();
  ASSERT_TRUE(state);
  // Leaving the lock normally does not break it.
  { auto guard = state->vault_lock.lock(); }
  EXPECT_FALSE(state->vault_lock.broken());
  EXPECT_EQ(reply_of(*h, "vault_get", {{"key", "seed"}}), "1");

  // Only the "err:" prefix of the fault's reply is checked.
  EXPECT_EQ(reply_of(*h, "test_fault_in_vault").rfind("err:", 0), 0u);
  EXPECT_TRUE(state->vault_lock.broken());
  // Two rounds show that the breakage lasts across calls.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reply_of(*h, "vault_set", {{"key", "seed"}, {"value", 2}}),
              "err:poisoned lock: another task failed inside");
    EXPECT_EQ(reply_of(*h, "vault_get", {{"key", "seed"}}), "null");
  }
  // The key test comes before the lock.
  EXPECT_EQ(reply_of(*h, "vault_set", {{"key", "Seed"}, {"value", 2}}),
            "err:Seed is not kept for private sessions");
  // None of the calls after the fault reached the file.
  EXPECT_EQ(read_file(file), R"({"seed":1})");
}

// Bad arguments are refused in the command layer's own wording, and no vault file appears.
TEST_F(Vault, BadArgumentsAreRefusedBeforeTheBody) {
  EXPECT_EQ(reply_of(*h, "vault_set", {{"key", "seed"}}),
            "err:invalid args `value` for command `vault_set`: command vault_set missing required "
            "key value");
  // Only the prefix is checked for a numeric key; the rest of the message is left unchecked.
  EXPECT_EQ(reply_of(*h, "vault_get", {{"key", 1}})
                .rfind("err:invalid args `key` for command `vault_get`: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(file()));
}

// With no config folder, get answers null and every set fails, a removal by null included.
TEST(VaultWithoutFolder, GetIsNullAndSetFails) {
  auto h = start_app(Options(std::nullopt));
  ASSERT_TRUE(h);
  EXPECT_EQ(reply_of(*h, "vault_get", {{"key", "seed"}}), "null");
  EXPECT_EQ(reply_of(*h, "vault_set", {{"key", "seed"}, {"value", 1}}), "err:no config folder");
  EXPECT_EQ(reply_of(*h, "vault_set", {{"key", "seed"}, {"value", nullptr}}),
            "err:no config folder");
}

// The last extension of the file name becomes ".json.tmp", or ".json.tmp" is appended when there
// is none. A lone leading dot, as in ".hidden", is not an extension, and "..x" has ".x". Dots in
// directory names are ignored.
TEST(VaultFiles, TmpJsonPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/c/private-vault.json", "/c/private-vault.json.tmp"},
      {"/c/a.b.c", "/c/a.b.json.tmp"},
      {"/c/noext", "/c/noext.json.tmp"},
      {"/c/.hidden", "/c/.hidden.json.tmp"},
      {"/c/..x", "/c/..json.tmp"},
      {"/c/name.", "/c/name.json.tmp"},
      {"/c.d/file", "/c.d/file.json.tmp"},
      {"rel.json", "rel.json.tmp"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kavrel::tmp_json_path(in), fs::path(out)) << in;
}

// Keys sort by bytes, "A" (0x41) before "a" before "b", and are escaped like strings. A null
// member is written here, whereas set with null removes the key.
TEST(VaultFiles, StoreForm) {
  EXPECT_EQ(kavrel::store_private_vault({}), "{}");
  kavrel::PrivateVault v;
  v["b"] = 1;
  v["a\"\\"] = "x";
  v["A"] = nullptr;
  EXPECT_EQ(kavrel::store_private_vault(v), R"({"A":null,"a\"\\":"x","b":1})");
}

// A writer killed at random moments never leaves a torn vault: the file always parses and holds
// the value of the last completed write or of the one in flight.
TEST(VaultCrash, KilledWriterLeavesOldOrNewValue) {
  TempDir root;
  const fs::path vault_file = root.path() / "private-vault.json";
  // VaultPath is a callable giving the file location, which here sits directly in the temp dir.
  const kavrel::VaultPath path = [&] { return std::optional<fs::path>(vault_file); };
  kavrel::PrivacyState state(false);
  // A large seed makes each write long enough to be cut in the middle.
  const std::string seed(128 * 1024, 's');
  ASSERT_TRUE(kavrel::vault_set(state, path, "seed", seed));
  // Only the second write is timed, to size the kill window.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(kavrel::vault_set(state, path, "x:spend", 0));
  // Kill within about three writes, however fast this machine and build are.
  const auto one_write =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  // The kill window is three writes' time, but never under 2 ms.
  int max_delay_us = static_cast<int>(std::max<std::int64_t>(3 * one_write.count(), 2000));

  // The seed is random per run and traced, so a failing run can be replayed.
  const unsigned rng_seed = std::random_device{}();
  SCOPED_TRACE("rng seed " + std::to_string(rng_seed));
  std::mt19937 rng(rng_seed);

  // last is the x:spend value found in the file after the previous round, and each child counts on
  // from it.
  std::int64_t last = 0;
  int rounds = 0, moved = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // On a busy machine the child may not even start writing within the first bound, so a round
  // that moves nothing widens it, and the test goes on past its deadline until a write lands.
  const auto hard_deadline = std::chrono::steady_clock::now() + 60s;
  // The loop stops after 150 rounds, or after five seconds once any round has moved the value, and
  // in any case after 60 seconds.
  while (rounds < 150 && (std::chrono::steady_clock::now() < deadline || moved == 0) &&
         std::chrono::steady_clock::now() < hard_deadline) {
    std::uniform_int_distribution<int> delay_us(0, max_delay_us);
    ++rounds;
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(acks[0]);
      // The child writes last+1, last+2 and so on. It sends each value on the pipe only after its
      // write returned.
      for (std::int64_t v = last + 1;; ++v) {
        // Exit codes 3 and 4 mark a failed write or pipe. The parent treats any end other than
        // SIGKILL as a failure.
        if (!kavrel::vault_set(state, path, "x:spend", v)) ::_exit(3);
        if (::write(acks[1], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) ::_exit(4);
      }
    }
    ::close(acks[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer failed by itself";
    // acked ends as the last value whose write completed. It stays at last when no write completed
    // this round.
    std::int64_t acked = last, v = 0;
    while (::read(acks[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) acked = v;
    ::close(acks[0]);

    const auto text = read_file(vault_file);
    ASSERT_TRUE(text) << "round " << rounds;
    const kavrel::PrivateVault vault = kavrel::parse_private_vault(*text);
    // A torn file would not parse to both members.
    ASSERT_EQ(vault.size(), 2u) << "round " << rounds << ": torn file of " << text->size()
                                << " bytes";
    ASSERT_EQ(vault.at("seed"), seed);
    const std::int64_t found = vault.at("x:spend").get<std::int64_t>();
    // The file may also hold acked + 1, if the kill fell after that write landed but before its
    // ack was sent. For example, with acks 5, 6 and 7 read, the file may hold 7 or 8.
    ASSERT_TRUE(found == acked || found == acked + 1)
        << "round " << rounds << ": acked " << acked << ", file " << found;
    if (found != last) {
      ++moved;
    } else {
      // A round that moves nothing doubles the window, up to one second, so a slow start still
      // gets a write through.
      max_delay_us = std::min(2 * max_delay_us, 1'000'000);
    }
    last = found;
  }
  EXPECT_GT(moved, 0) << "the writer never got a write through";
}

}  // namespace
