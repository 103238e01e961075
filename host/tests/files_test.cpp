// Open and save dialogs, played with the headless shell's scripted dialog and real files.
#include <gtest/gtest.h>

#include <fstream>
#include <shell/headless.hpp>

#include "app/command_table.hpp"

using shell::json;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh directory and a headless harness whose invoke handler is
// dispatch_command. A test queues the dialog's answer with script_dialog before each call, and
// dialogs_shown afterwards reports what each dialog was given.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and different tests apart. remove_all
    // first clears anything left by an earlier run that stopped before TearDown.
    dir = fs::temp_directory_path() / ("kavrel-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    shell::Builder b;
    b.invoke_handler(kavrel::dispatch_command);
    auto h = shell::headless::Harness::start(std::move(b), shell::Context{});
    ASSERT_TRUE(h);
    harness = std::move(*h);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& bytes) {
    auto p = dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is therefore complete before the dialog is scripted to return it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  shell::headless::CallResult call(const std::string& name, json args) {
    // Generous: the 50 MiB cases run under the sanitizers too.
    auto r = harness->call("main", name, std::move(args), std::chrono::seconds(120));
    // EXPECT rather than ASSERT, plus a default-constructed result when no reply comes, lets the
    // caller's own checks still run and report.
    EXPECT_TRUE(r);
    return r.value_or(shell::headless::CallResult{});
  }
  // The filter sent by the open_text calls here, except the cancel case. The first test checks
  // that the dialog received it unchanged.
  json open_text() { return {{"filters", json::array({{{"name", "Data or plugin"}, {"extensions", {"csv", "json", "txt", "tsv"}}}})}}; }
  fs::path dir;
  std::unique_ptr<shell::headless::Harness> harness;
};

TEST_F(FilesTest, OpenTextAnswersNameAndTextUnchanged) {
  struct Case {
    std::string name, content;
  };
  // The answer is [file name without folder, text]. CRLF and LF are kept as written, an empty file
  // gives "", and a non-ASCII file name comes back as the same bytes.
  const Case cases[] = {
      {"plain.csv", "a,b\r\n1,2\n"},
      {"empty.txt", ""},
      {"bom.json", "\xEF\xBB\xBF{\"x\":1}"},  // the mark stays as U+FEFF
      {"snow \xE2\x98\x83.tsv", "k\tv\n"},
  };
  for (const auto& c : cases) {
    harness->script_dialog(write(c.name, c.content));
    auto r = call("open_text", open_text());
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, json::array({c.name, c.content})) << c.name;
  }
  // Each entry pairs the default name (first) with the filter list (second); only the first dialog
  // is inspected.
  auto shown = harness->dialogs_shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].second.size(), 1u);
  EXPECT_EQ(shown[0].second[0].name, "Data or plugin");
  EXPECT_EQ(shown[0].second[0].extensions, (std::vector<std::string>{"csv", "json", "txt", "tsv"}));
}

TEST_F(FilesTest, OpenTextSizeLimitIsInclusive) {
  // 52,428,800 is 50 × 1024 × 1024. A file of exactly that size opens and comes back whole, while
  // one byte more is refused with the text below.
  std::string exact(52'428'800, 'a');
  harness->script_dialog(write("exact.txt", exact));
  auto ok = call("open_text", open_text());
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value[1].get_ref<const std::string&>().size(), 52'428'800u);
  exact.push_back('a');
  harness->script_dialog(write("over.txt", exact));
  auto over = call("open_text", open_text());
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.value, json("files over 50 MB are not supported for plugins"));
}

TEST_F(FilesTest, OpenTextRefusesWhatIsNotUtf8OrNotThere) {
  // Each of these byte strings is not valid UTF-8, and each is refused with a string message
  // rather than converted. After them, a scripted path that does not exist is refused too.
  for (const char* bytes : {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80", "ok\xF0\x9F"}) {
    harness->script_dialog(write("latin1.txt", bytes));
    auto r = call("open_text", open_text());
    EXPECT_FALSE(r.ok) << bytes;
    EXPECT_TRUE(r.value.is_string());
  }
  harness->script_dialog(dir / "missing.txt");
  EXPECT_FALSE(call("open_text", open_text()).ok);
}

// A cancelled dialog is scripted as nullopt. Both commands then succeed with null, and save_bytes
// writes no file, so the directory stays empty.
TEST_F(FilesTest, CancelAnswersNullAndTouchesNothing) {
  harness->script_dialog(std::nullopt);
  EXPECT_EQ(call("open_text", {{"filters", json::array()}}).value, json(nullptr));
  harness->script_dialog(std::nullopt);
  auto r = call("save_bytes", {{"defaultName", "x.csv"}, {"filters", json::array()}, {"data", {1, 2}}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, json(nullptr));
  EXPECT_TRUE(fs::is_empty(dir));
  // An empty filter list still shows the dialog.
  EXPECT_EQ(harness->dialogs_shown().size(), 2u);
}

// The 1000-byte file is overwritten with 4 bytes and ends exactly 4 bytes long, so writing
// truncates. 0 and 255 show that bytes pass through unchanged, NUL included;
// dialogs_shown().back().first is the given defaultName.
TEST_F(FilesTest, SaveBytesTruncatesAndAnswersThePath) {
  auto target = write("out.csv", std::string(1000, 'x'));
  harness->script_dialog(target);
  auto r = call("save_bytes", {{"defaultName", "countries.csv"},
                               {"filters", json::array({{{"name", "CSV"}, {"extensions", {"csv"}}}})},
                               {"data", {104, 105, 0, 255}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, json(target.string()));
  EXPECT_EQ(slurp(target), std::string("hi\0\xFF", 4));
  EXPECT_EQ(harness->dialogs_shown().back().first, "countries.csv");

  // An empty data array still creates the file, with size zero.
  auto empty = dir / "empty.bin";
  harness->script_dialog(empty);
  ASSERT_TRUE(call("save_bytes", {{"defaultName", "e"}, {"filters", json::array()}, {"data", json::array()}}).ok);
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);

  // When the chosen folder does not exist, the call fails and no folder is created for it.
  harness->script_dialog(dir / "no-such-folder" / "x.csv");
  auto failed = call("save_bytes", {{"defaultName", "x"}, {"filters", json::array()}, {"data", {1}}});
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

// Malformed arguments are refused with a message naming the argument and the command. data entries
// must fit an unsigned byte, so 256 and -1 fail, and no case reaches a dialog.
TEST_F(FilesTest, BadArgumentsAreRefusedBeforeAnyDialog) {
  struct Case {
    const char* cmd;
    json args;
    const char* text;
  };
  const Case cases[] = {
      {"open_text", {{"filters", json::array({{{"extensions", {"csv"}}}})}},
       "invalid args `filters` for command `open_text`: missing field `name`"},
      {"open_text", {{"filters", json::array({{{"name", "CSV"}}})}},
       "invalid args `filters` for command `open_text`: missing field `extensions`"},
      {"save_bytes", {{"defaultName", "x"}, {"filters", json::array()}, {"data", {1, 256}}},
       "invalid args `data` for command `save_bytes`: invalid value: integer `256`, expected u8"},
      {"save_bytes", {{"defaultName", "x"}, {"filters", json::array()}, {"data", {-1}}},
       "invalid args `data` for command `save_bytes`: invalid value: integer `-1`, expected u8"},
      {"save_bytes", {{"filters", json::array()}, {"data", json::array()}},
       "invalid args `defaultName` for command `save_bytes`: command save_bytes missing required key defaultName"},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json(c.text));
  }
  EXPECT_TRUE(harness->dialogs_shown().empty());
}

}  // namespace
