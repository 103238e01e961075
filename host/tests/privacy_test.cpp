// Private sessions: the flags file's read and written forms, the three privacy commands, the
// private-session decision of set-up, and what closing the main window and the tray do.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "privacy/files.hpp"
#include "privacy_fixture.hpp"

namespace {

using namespace privacy_test;
using namespace std::chrono_literals;
using kavrel::Flags;

// The app's own folder under the temporary root; the started app keeps privacy.json directly
// inside it, and set-up is expected to create it when it is missing.
fs::path config_folder(const TempDir& root) {
  return root.path() / app_identifier;
}
// The flags file as the started app sees it. The PrivacyFlags tests instead pass the root itself
// as the folder to the read and write helpers, so their file sits one level higher.
fs::path flags_file(const TempDir& root) {
  return config_folder(root) / "privacy.json";
}

// ---- the read form ----

struct ReadCase {
  // One table row for parse_privacy_flags: a label for SCOPED_TRACE, the exact input bytes, and
  // the flags expected back.
  const char* name;
  std::string text;
  std::optional<Flags> expected;  // nothing: the file is unreadable (both flags false)
};

// Each case goes through parse_privacy_flags alone, with no file system. A row that expects
// nullopt means the whole text is rejected, not that the good member still counts: for example
// {"always":true} x must not give Flags{true, false}.
TEST(PrivacyFlags, ReadForm) {
  // Accepted rows skip unknown members of any valid JSON value and leave missing flags false.
  // Rejected rows cover duplicate known members, flags that are not booleans, anything after the
  // object, white space other than space, tab, CR and LF, a byte-order mark, and invalid JSON,
  // invalid UTF-8 or nesting 1000 or 100000 deep even inside members that are otherwise ignored.
  const std::vector<ReadCase> cases = {
      {"only always", R"({"always":true})", Flags{true, false}},
      {"only next", R"({"next":true})", Flags{false, true}},
      {"both, other order", R"({"next":true,"always":false})", Flags{false, true}},
      {"empty object", "{}", Flags{}},
      {"other members skipped whatever their values",
       R"({"other":[1,{"a":null,"b":[]}],"always":true,"x":"\u00e9\"","n":-1.5e+3,"z":null})",
       Flags{true, false}},
      {"names are case-sensitive", R"({"Always":true,"NEXT":true})", Flags{}},
      {"an escaped name is the same name", R"({"\u0061lways":true})", Flags{true, false}},
      {"white space around every token", " \t\r\n{ \"always\" :\ttrue ,\n\"next\" : false }\r\n ",
       Flags{true, false}},
      {"known member twice", R"({"always":true,"always":true})", std::nullopt},
      {"known member twice, other between", R"({"next":false,"x":1,"next":false})", std::nullopt},
      {"null for always", R"({"always":null})", std::nullopt},
      {"the number 1 for always", R"({"always":1,"next":true})", std::nullopt},
      {"a string for next", R"({"next":"true"})", std::nullopt},
      {"trailing garbage", R"({"always":true} x)", std::nullopt},
      {"a second object", R"({"always":true}{})", std::nullopt},
      {"form feed is no white space", "{\"always\":true}\f", std::nullopt},
      {"vertical tab is no white space", "\v{\"always\":true}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"always\":true}", std::nullopt},
      {"not JSON", "always=true", std::nullopt},
      {"empty file", "", std::nullopt},
      {"null", "null", std::nullopt},
      {"an array", "[true]", std::nullopt},
      {"a bare boolean", "true", std::nullopt},
      {"trailing comma", R"({"always":true,})", std::nullopt},
      {"truncated", R"({"always":true)", std::nullopt},
      {"misspelt literal", R"({"always":tru})", std::nullopt},
      {"bad number in another member", R"({"x":01,"always":true})", std::nullopt},
      {"bad escape in another member", R"({"x":"\q","always":true})", std::nullopt},
      {"lone surrogate escape", R"({"x":"\ud800","always":true})", std::nullopt},
      {"raw control character in a string", "{\"x\":\"a\tb\",\"always\":true}", std::nullopt},
      {"invalid UTF-8 in another member", "{\"x\":\"\xff\",\"always\":true}", std::nullopt},
      {"very deep nesting in another member",
       "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"always\":true}",
       std::nullopt},
      {"a NUL and junk after the object", std::string("{\"always\":true}\0junk", 20),
       std::nullopt},
      {"a NUL inside a string", std::string("{\"x\":\"a\0b\",\"always\":true}", 23),
       std::nullopt},
      {"nested 100,000 deep in another member",
       "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"always\":true}",
       std::nullopt},
  };
  // SCOPED_TRACE tags each failure with the row's name; EXPECT_EQ lets the loop go on past a
  // failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kavrel::parse_privacy_flags(c.text), c.expected);
  }
}

// read_privacy_flags_in turns every failure into Flags{}, with both flags false. No folder, no
// file and a file the parser rejects all read the same way, so the read side never reports an
// error to its caller.
TEST(PrivacyFlags, ReadFromFolder) {
  TempDir root;
  const auto folder = root.path();
  EXPECT_EQ(kavrel::read_privacy_flags_in(folder), Flags{}) << "missing file";
  EXPECT_EQ(kavrel::read_privacy_flags_in(std::nullopt), Flags{}) << "no folder";
  // Both flags set shows that the two members are read independently of each other.
  write_file(folder / "privacy.json", R"({"always":true,"next":true})");
  EXPECT_EQ(kavrel::read_privacy_flags_in(folder), (Flags{true, true}));
  write_file(folder / "privacy.json", R"({"always":1})");
  EXPECT_EQ(kavrel::read_privacy_flags_in(folder), Flags{}) << "unreadable reads as defaults";
  EXPECT_EQ(read_file(folder / "privacy.json"), R"({"always":1})") << "reading never repairs";
}

// ---- the written form ----

TEST(PrivacyFlags, WrittenFormByteForByte) {
  TempDir root;
  const auto folder = root.path();
  // A longer old file shows that the write truncates.
  write_file(folder / "privacy.json",
             std::string(200, ' ') + R"({"always":false,"other":[1,2,3]})");
  // One row for each of the four flag combinations. The loop writes them in turn over the same
  // file, so each write must replace the previous one entirely, starting with the 200 leading
  // spaces and the extra member of the seeded file.
  const std::vector<std::pair<Flags, std::string>> cases = {
      {{false, false}, R"({"always":false,"next":false})"},
      {{true, false}, R"({"always":true,"next":false})"},
      {{false, true}, R"({"always":false,"next":true})"},
      {{true, true}, R"({"always":true,"next":true})"},
  };
  for (const auto& [flags, text] : cases) {
    ASSERT_TRUE(kavrel::write_privacy_flags_in(folder, flags.always, flags.next));
    EXPECT_EQ(read_file(folder / "privacy.json"), text);
    // Reading the file back checks that the written form is one the strict parser accepts and that
    // it round-trips to the same flags.
    EXPECT_EQ(kavrel::read_privacy_flags_in(folder), flags);
  }
  // Written in place: nothing else appears in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"privacy.json"});
}

TEST(PrivacyFlags, WriteFailures) {
  // Without a folder the error is the fixed text "no config folder". The commands pass on that
  // same text behind err: in NoConfigFolder.
  EXPECT_EQ(kavrel::write_privacy_flags_in(std::nullopt, true, false).error(), "no config folder");
  TempDir root;
  // A directory at the file's path makes the write fail, and the error expected from it is EISDIR.
  fs::create_directory(root.path() / "privacy.json");
  auto r = kavrel::write_privacy_flags_in(root.path(), true, false);
  ASSERT_FALSE(r);
  // The error is the OS message for the errno. os_error_text agrees with strerror here, so a
  // command's reply can be predicted from the errno alone.
  EXPECT_EQ(r.error(), kavrel::files::os_error_text(EISDIR));
  EXPECT_EQ(r.error(), std::string(std::strerror(EISDIR)));
}

// ---- the commands ----

TEST(PrivacyCommands, StatusAnswersSessionAndFileReadAnew) {
  TempDir root;
  // --private makes this session private no matter what the file says. privacy_status reports the
  // session flag and the file's always flag separately.
  auto h = start_app(Options(root.path()).with_args({"kavrel", "--private"}));
  ASSERT_TRUE(h);
  EXPECT_EQ(reply_of(*h, "privacy_status"), R"({"private":true,"always":false})");
  // privacy_status reads the file again on every call. Editing it while the app runs changes
  // always at once, while private stays fixed for the session.
  write_file(flags_file(root), R"({"always":true})");
  EXPECT_EQ(reply_of(*h, "privacy_status"), R"({"private":true,"always":true})");
  // A file the parser rejects reports always as false instead of making the command fail.
  write_file(flags_file(root), R"({"always":null})");
  EXPECT_EQ(reply_of(*h, "privacy_status"), R"({"private":true,"always":false})");
}

TEST(PrivacyCommands, SetAlways) {
  TempDir root;
  auto h = start_app(Options(root.path()));
  ASSERT_TRUE(h);
  // privacy_set_always replies JSON null on success and writes the full two-member form. Because
  // there was no file, next is written as false.
  EXPECT_EQ(reply_of(*h, "privacy_set_always", {{"on", true}}), "null");
  EXPECT_EQ(read_file(flags_file(root)), R"({"always":true,"next":false})");
  // The session stays normal; the flag shows at once.
  EXPECT_EQ(reply_of(*h, "privacy_status"), R"({"private":false,"always":true})");

  // next is carried over; other members go.
  write_file(flags_file(root), R"({"next":true,"always":true,"other":1})");
  // next is taken from the file as it stands at this call, not as set-up saw it. Set-up saw no
  // file, yet next stays true here because the file written just above holds true.
  EXPECT_EQ(reply_of(*h, "privacy_set_always", {{"on", false}}), "null");
  EXPECT_EQ(read_file(flags_file(root)), R"({"always":false,"next":true})");
}

TEST(PrivacyCommands, BadArgumentsTouchNothing) {
  TempDir root;
  auto h = start_app(Options(root.path()));
  ASSERT_TRUE(h);
  // A missing key fails argument parsing with this full text, and the command body never runs.
  EXPECT_EQ(reply_of(*h, "privacy_set_always"),
            "err:invalid args `on` for command `privacy_set_always`: command privacy_set_always "
            "missing required key on");
  // For a null where a boolean is required, only the prefix of the reply is compared; the text
  // after it is not checked.
  EXPECT_EQ(reply_of(*h, "privacy_set_always", {{"on", nullptr}})
                .rfind("err:invalid args `on` for command `privacy_set_always`: ", 0),
            0u);
  EXPECT_EQ(reply_of(*h, "privacy_restart", {{"private", 1}})
                .rfind("err:invalid args `private` for command `privacy_restart`: ", 0),
            0u);
  // A rejected call must neither create the file nor cause a restart.
  EXPECT_FALSE(fs::exists(flags_file(root)));
  EXPECT_FALSE(h->restarted());
}

TEST(PrivacyCommands, NoConfigFolder) {
  // Options(std::nullopt) starts the app with no config folder at all.
  auto h = start_app(Options(std::nullopt).with_args({"kavrel"}));
  ASSERT_TRUE(h);
  // Status still answers and reports defaults, because reads fall back to Flags{} when there is no
  // folder.
  EXPECT_EQ(reply_of(*h, "privacy_status"), R"({"private":false,"always":false})");
  EXPECT_EQ(reply_of(*h, "privacy_set_always", {{"on", true}}), "err:no config folder");
  // privacy_restart writes the flags first. When that write fails it replies with the error and
  // does not restart.
  EXPECT_EQ(reply_of(*h, "privacy_restart", {{"private", true}}), "err:no config folder");
  EXPECT_FALSE(h->restarted());
  EXPECT_FALSE(h->wait_exit(50ms)) << "a failed restart leaves the process running";
}

TEST(PrivacyCommands, WriteErrorIsTheSystemText) {
  TempDir root;
  auto h = start_app(Options(root.path()));
  ASSERT_TRUE(h);
  fs::create_directories(flags_file(root));  // a folder where the file should be
  // The expected reply is err: followed by the OS text for EISDIR, the same text that
  // WriteFailures gets from the direct write call.
  const std::string text = "err:" + kavrel::files::os_error_text(EISDIR);
  EXPECT_EQ(reply_of(*h, "privacy_set_always", {{"on", true}}), text);
  // privacy_restart fails with the same text and leaves the process running without a restart.
  EXPECT_EQ(reply_of(*h, "privacy_restart", {{"private", true}}), text);
  EXPECT_FALSE(h->restarted());
  // The failed writes change nothing that can be seen. The session stays normal, and always reads
  // false because the path holds a directory, not a file.
  EXPECT_EQ(reply_of(*h, "privacy_status"), R"({"private":false,"always":false})");
}

TEST(PrivacyCommands, RestartWritesFlagsThenRestartsWithTheSameArguments) {
  struct Case {
    std::string before;
    bool to_private;
    std::string after;
  };
  // Each row gives the file before, the mode asked for, and the exact file after. next becomes the
  // mode asked for. always is kept when a private restart is asked for and cleared when a normal
  // one is, as the first row shows going from true to false. An empty before means no file, and a
  // rejected file counts as both flags false.
  const std::vector<Case> cases = {
      {R"({"always":true,"next":false})", false, R"({"always":false,"next":false})"},
      {R"({"always":true,"next":false})", true, R"({"always":true,"next":true})"},
      {R"({"always":false,"next":false})", true, R"({"always":false,"next":true})"},
      {"", true, R"({"always":false,"next":true})"},
      {R"({"always":1})", false, R"({"always":false,"next":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + (c.to_private ? " -> private" : " -> normal"));
    TempDir root;
    // The argument list holds an absolute program path, --private and an argument with a space in
    // it. This shows that the restart passes every argument through unchanged, argv[0] included.
    const std::vector<std::string> args = {"/opt/kavrel/kavrel", "--private", "two words", "x"};
    auto h = start_app(Options(root.path()).with_args(args));
    ASSERT_TRUE(h);
    if (!c.before.empty()) write_file(flags_file(root), c.before);
    // The call is never answered: the process restarts.
    EXPECT_EQ(reply_of(*h, "privacy_restart", {{"private", c.to_private}}, 300ms), "none");
    // The old process exits with status 0, and the harness records the argument list the restart
    // used.
    EXPECT_EQ(h->wait_exit(), 0);
    EXPECT_EQ(h->restarted(), args);
    EXPECT_EQ(read_file(flags_file(root)), c.after);
  }
}

// ---- set-up's decision ----

struct SetupCase {
  // One start of the app: the file placed before it, the command line, whether the session should
  // be private, and the file expected afterwards.
  const char* name;
  std::optional<std::string> file;  // privacy.json before the start
  std::vector<std::string> args;
  bool is_private;
  std::optional<std::string> file_after;  // nothing: still as it was
};

TEST(Setup, PrivateSessionDecision) {
  // The form set-up writes when it consumes a true next from a file that had always false or
  // missing: both members, both false.
  const std::string consumed = R"({"always":false,"next":false})";
  // Spacing and an extra member show whether set-up rewrote the file.
  const std::string always_only = R"({ "always": true, "other": 1 })";
  // The session is private when --private appears as an exact argument anywhere, argv[0] included,
  // or when the file's always or next is true. A true next is cleared by rewriting the file in the
  // two-member form. A file with only always true, or a file the parser rejects, is left
  // untouched.
  const std::vector<SetupCase> cases = {
      {"no file, no switch", std::nullopt, {"kavrel"}, false, std::nullopt},
      {"next consumed", R"({"always":false,"next":true})", {"kavrel"}, true, consumed},
      {"always is not rewritten", always_only, {"kavrel"}, true, std::nullopt},
      {"always and next: next consumed, other members dropped",
       R"({"always":true,"next":true,"other":5})",
       {"kavrel"},
       true,
       R"({"always":true,"next":false})"},
      {"switch and next: next still consumed",
       R"({"next":true})",
       {"kavrel", "--private"},
       true,
       consumed},
      {"unreadable file reads as defaults and stays",
       R"({"always":1,"next":true})",
       {"kavrel"},
       false,
       std::nullopt},
      {"switch last", std::nullopt, {"kavrel", "a", "b", "--private"}, true, std::nullopt},
      {"switch as argv[0]", std::nullopt, {"--private", "kavrel"}, true, std::nullopt},
      {"leading space", std::nullopt, {"kavrel", " --private"}, false, std::nullopt},
      {"trailing space", std::nullopt, {"kavrel", "--private "}, false, std::nullopt},
      {"other case", std::nullopt, {"kavrel", "--Private"}, false, std::nullopt},
      {"with a value", std::nullopt, {"kavrel", "--private=1"}, false, std::nullopt},
      {"single dash", std::nullopt, {"kavrel", "-private"}, false, std::nullopt},
      {"slash", std::nullopt, {"kavrel", "/private"}, false, std::nullopt},
      {"invalid UTF-8 argument",
       std::nullopt,
       {"kavrel",
        "--priv\xff"
        "ate",
        "\xc0\xaf"},
       false,
       std::nullopt},
      {"invalid UTF-8 before the switch",
       std::nullopt,
       {"kavrel", "\xff", "--private"},
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // Only rows with a file write one. Other rows start with no file at all.
    if (c.file) write_file(flags_file(root), *c.file);
    auto h = start_app(Options(root.path()).with_args(c.args));
    ASSERT_TRUE(h);
    // The session flag is checked both through the command and through the main window's incognito
    // setting, and the two must agree.
    const auto status = json::parse(reply_of(*h, "privacy_status"));
    EXPECT_EQ(status["private"], c.is_private);
    auto main = h->window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->config.incognito, c.is_private);
    EXPECT_TRUE(fs::is_directory(config_folder(root))) << "the folder is created";
    // When file_after is unset, the expected value is the row's own file. Set-up must then leave
    // the file byte for byte as it was, and a row without a file expects none to appear.
    EXPECT_EQ(read_file(flags_file(root)), c.file_after ? c.file_after : c.file);
  }
}

TEST(Setup, ARegisteredPrivacyStateIsLeftAlone) {
  TempDir root;
  // A PrivacyState that holds false is registered before set-up, against a command line that asks
  // for a private session.
  auto preset = std::make_shared<kavrel::PrivacyState>(false);
  auto h =
      start_app(Options(root.path()).with_args({"kavrel", "--private"}).with_privacy_state(preset));
  ASSERT_TRUE(h);
  // Set-up does not replace a state that is already registered. The same shared object is still in
  // place, and privacy_status reports its value instead of the switch's.
  EXPECT_EQ(h->app().state<kavrel::PrivacyState>(), preset);
  EXPECT_EQ(reply_of(*h, "privacy_status"), R"({"private":false,"always":false})");
  // The window still follows this start's own decision.
  EXPECT_TRUE(h->window("main")->config.incognito);
}

TEST(Setup, MainWindowFromACopyOfTheSettings) {
  TempDir root;
  auto h = start_app(Options(root.path()).with_args({"kavrel", "--private"}));
  ASSERT_TRUE(h);
  // The window the shell created carries create true, the title, width 1600, and incognito from
  // this start's decision.
  auto main = h->window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->config.create);
  EXPECT_EQ(main->config.title, "KAVREL");
  EXPECT_EQ(main->config.width, 1600);
  // The app's own settings for main keep incognito and create false, so set-up built the window
  // from a modified copy and left the stored entry unchanged.
  const auto* own = h->app().context().window("main");
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(own->incognito);
  EXPECT_FALSE(own->create);
  // Only main exists; the settings produce no other window.
  EXPECT_EQ(h->app().window_labels(), std::vector<std::string>{"main"});
}

TEST(Setup, TrayIconSettings) {
  // When an icon is given, it reaches the tray unchanged: its width and pixel bytes are compared
  // with these.
  shell::Icon icon{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (bool with_icon : {false, true}) {
    SCOPED_TRACE(with_icon ? "icon" : "no icon");
    TempDir root;
    auto h = start_app(Options(root.path())
                           .with_icon(with_icon ? std::optional<shell::Icon>(icon) : std::nullopt));
    ASSERT_TRUE(h);
    auto tray = h->tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "kavrel");
    EXPECT_EQ(tray->tooltip, "KAVREL: daily brief at 08:00 US Eastern");
    // Exactly two menu entries, in this order. The ids open and quit are the ones the WindowEvents
    // tests send to the tray menu.
    ASSERT_EQ(tray->menu.size(), 2u);
    EXPECT_EQ(tray->menu[0].id, "open");
    EXPECT_EQ(tray->menu[0].label, "Open KAVREL");
    EXPECT_TRUE(tray->menu[0].enabled);
    EXPECT_EQ(tray->menu[1].id, "quit");
    EXPECT_EQ(tray->menu[1].label, "Quit KAVREL");
    EXPECT_TRUE(tray->menu[1].enabled);
    // Left clicks do not open the menu, so they reach on_icon, which
    // OpenAndLeftReleaseBringTheWindowBack shows bringing the window back.
    EXPECT_FALSE(tray->menu_on_left_click);
    EXPECT_TRUE(tray->on_menu);
    EXPECT_TRUE(tray->on_icon);
    // With no icon given, the tray gets none rather than some default.
    ASSERT_EQ(tray->icon.has_value(), with_icon);
    if (with_icon) {
      EXPECT_EQ(tray->icon->width, 2u);
      EXPECT_EQ(tray->icon->rgba, icon.rgba);
    }
  }
}

TEST(Setup, WithoutAMainWindowOnlyTheTray) {
  TempDir root;
  // The app starts with no main window in its settings, yet set-up still builds the tray.
  auto h = start_app(Options(root.path()).without_main_window());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->tray());
  EXPECT_TRUE(h->app().window_labels().empty());
  // open and an empty icon event have no window to show, and they must not create one.
  h->tray_menu("open");
  h->tray_icon_event({});
  EXPECT_TRUE(h->app().window_labels().empty());
  // The app stays up with no windows at all. Only quit ends it, with status 0.
  EXPECT_FALSE(h->wait_exit(50ms));
  h->tray_menu("quit");
  EXPECT_EQ(h->wait_exit(), 0);
}

TEST(Setup, AWindowErrorEndsSetUpWithThatError) {
  TempDir root;
  auto h = start_app(Options(root.path()));
  ASSERT_TRUE(h);
  // This is set inside the on_main callback, so ASSERT_TRUE(second) also checks that the callback
  // ran.
  std::optional<shell::result<void>> second;
  // A second run finds "main" taken: the shell's own text comes back unchanged.
  h->on_main([&](shell::App& app) { second = kavrel::setup_app(app); });
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  // setup_app returns the shell's window error as its own result, with the wording kept exactly as
  // the shell gave it.
  EXPECT_EQ(second->error(), "a window labelled main already exists");
}

// ---- windows and tray ----

class WindowEvents : public ::testing::Test {
 protected:
  // Every test starts a normal session with close-to-tray off and adds two pop-out windows, so
  // three windows exist before any close.
  void SetUp() override {
    h = start_app(Options(root.path()));
    ASSERT_TRUE(h);
    h->on_main([](shell::App& app) {
      for (const char* label : {"popout-a", "popout-b"}) {
        shell::WindowConfig w;
        w.label = label;
        ASSERT_TRUE(app.create_window(w));
      }
    });
  }
  // Sets the close-to-tray switch through the command and requires the null success reply.
  void keep_in_tray(bool on) { ASSERT_EQ(reply_of(*h, "tray_keep", {{"enabled", on}}), "null"); }
  // Takes a snapshot of the main window's record. If the window is missing, this adds a failure
  // and returns a default record so callers can still read its fields.
  shell::headless::WindowRecord main() {
    auto w = h->window("main");
    EXPECT_TRUE(w);
    return w ? *w : shell::headless::WindowRecord{};
  }
  // Hides main by switching close-to-tray on and then closing it. The window must still exist
  // afterwards but not be visible.
  void hide_main() {
    keep_in_tray(true);
    h->request_close("main");
    ASSERT_TRUE(h->window("main"));
    ASSERT_FALSE(main().visible);
  }

  // Declared before h, so h is destroyed first, while the temporary folder still exists.
  TempDir root;
  std::unique_ptr<Harness> h;
};

TEST_F(WindowEvents, CloseWithCloseToTrayOnHides) {
  keep_in_tray(true);
  // With the switch on, a close request hides main instead of closing it, and the process keeps
  // running.
  h->request_close("main");
  EXPECT_FALSE(main().visible);
  EXPECT_FALSE(h->wait_exit(100ms));
  EXPECT_EQ(h->app().window_labels(), (std::vector<std::string>{"main", "popout-a", "popout-b"}));
  // Closing every pop-out still leaves the hidden main window and the process.
  h->request_close("popout-a");
  h->request_close("popout-b");
  EXPECT_FALSE(h->wait_exit(100ms));
  // Only the hidden main window is left, and the process is still running.
  EXPECT_EQ(h->app().window_labels(), std::vector<std::string>{"main"});
}

// A desktop without a tray host (stock GNOME) shows no icon to bring a hidden window back.
TEST_F(WindowEvents, CloseToTrayWithoutATrayIconClosesAsIfOff) {
  keep_in_tray(true);
  // With no tray host, the close takes the normal path and the process exits with 0, even though
  // the switch is on.
  h->set_tray_host(false);
  h->request_close("main");
  EXPECT_EQ(h->wait_exit(), 0);
}

TEST_F(WindowEvents, CloseToTrayHidesOnceATrayHostShowsTheIcon) {
  keep_in_tray(true);
  h->set_tray_host(false);
  // The host coming back makes hiding work again. Only the tray host's state at the time of the
  // close counts.
  h->set_tray_host(true);
  h->request_close("main");
  EXPECT_FALSE(main().visible);
  EXPECT_FALSE(h->wait_exit(100ms));
}

TEST_F(WindowEvents, CloseWithCloseToTrayOffEndsTheProgram) {
  // The switch starts off, so closing main ends the program.
  h->request_close("main");
  EXPECT_EQ(h->wait_exit(), 0);
}

TEST_F(WindowEvents, ClosingAPopOutClosesOnlyIt) {
  // A pop-out closes on its own and does not end the process.
  h->request_close("popout-a");
  EXPECT_FALSE(h->wait_exit(100ms));
  EXPECT_EQ(h->app().window_labels(), (std::vector<std::string>{"main", "popout-b"}));
}

TEST_F(WindowEvents, KeepOnThenOffThenClose) {
  keep_in_tray(true);
  // The last setting wins: turning the switch off after on makes the close end the program as
  // usual.
  keep_in_tray(false);
  h->request_close("main");
  EXPECT_EQ(h->wait_exit(), 0);
}

TEST_F(WindowEvents, BadTrayKeepLeavesTheFlag) {
  keep_in_tray(true);
  // Rejected tray_keep calls, one with the wrong type and one with no key, leave the earlier true
  // in place. The close below shows this by hiding main.
  EXPECT_EQ(reply_of(*h, "tray_keep", {{"enabled", "no"}})
                .rfind("err:invalid args `enabled` for command `tray_keep`: ", 0),
            0u);
  EXPECT_EQ(reply_of(*h, "tray_keep"),
            "err:invalid args `enabled` for command `tray_keep`: command tray_keep missing "
            "required key enabled");
  h->request_close("main");
  EXPECT_FALSE(main().visible);
  EXPECT_FALSE(h->wait_exit(100ms));
}

TEST_F(WindowEvents, QuitEndsWhateverTheSwitch) {
  keep_in_tray(true);
  // quit ends the program with status 0 even while close-to-tray is on.
  h->tray_menu("quit");
  EXPECT_EQ(h->wait_exit(), 0);
}

TEST_F(WindowEvents, OpenAndLeftReleaseBringTheWindowBack) {
  // A left-button release is the icon event that brings the window back;
  // OtherTrayEventsChangeNothing covers the others.
  const shell::TrayIconEvent left_up{shell::TrayIconEvent::Kind::click, shell::MouseButton::left,
                                     shell::ButtonState::up};
  // The open menu item and the left release each go through the same three states: hidden,
  // minimized, and shown but unfocused.
  for (bool by_menu : {true, false}) {
    SCOPED_TRACE(by_menu ? "menu open" : "left release");
    auto bring_back = [&] {
      if (by_menu) {
        h->tray_menu("open");
      } else {
        h->tray_icon_event(left_up);
      }
    };

    // Each of the three states must end with main visible, not minimized, and focused.
    hide_main();
    bring_back();
    EXPECT_TRUE(main().visible);
    EXPECT_FALSE(main().minimized);
    EXPECT_TRUE(main().focused);

    h->minimize("main");
    ASSERT_TRUE(main().minimized);
    bring_back();
    EXPECT_TRUE(main().visible);
    EXPECT_FALSE(main().minimized);
    EXPECT_TRUE(main().focused);

    // Shown already: it only gets the focus.
    h->on_main([](shell::App& app) { ASSERT_TRUE(app.window("popout-a")->focus()); });
    // Focusing popout-a takes the focus away from main, so the next step has to move it back.
    ASSERT_FALSE(main().focused);
    bring_back();
    EXPECT_TRUE(main().visible);
    EXPECT_TRUE(main().focused);
  }
  // Bringing the window back, six times over, never ends the process.
  EXPECT_FALSE(h->wait_exit(50ms));
}

TEST_F(WindowEvents, OtherTrayEventsChangeNothing) {
  using K = shell::TrayIconEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  // Presses, right and middle clicks, double clicks and pointer movements over the icon. None of
  // them is a left release.
  const std::vector<shell::TrayIconEvent> events = {
      {K::click, B::left, S::down},      {K::click, B::right, S::up},
      {K::click, B::right, S::down},     {K::click, B::middle, S::up},
      {K::double_click, B::left, S::up}, {K::enter, B::left, S::up},
      {K::move, B::left, S::up},         {K::leave, B::left, S::up},
  };
  hide_main();
  for (const auto& e : events) h->tray_icon_event(e);
  // Menu ids are matched exactly: a different case, a trailing space or an empty id does nothing.
  h->tray_menu("Open");
  h->tray_menu("open ");
  h->tray_menu("");
  EXPECT_FALSE(main().visible);

  // open shows main again, so the next check starts from a minimized window, which the same events
  // must also leave minimized.
  h->tray_menu("open");
  h->minimize("main");
  for (const auto& e : events) h->tray_icon_event(e);
  EXPECT_TRUE(main().minimized);
  EXPECT_FALSE(h->wait_exit(50ms));
}

TEST_F(WindowEvents, DestroyedMainWindowEndsTheProgramEvenWhenKeptInTray) {
  keep_in_tray(true);
  // Closing main directly through the shell, rather than with a close request, skips the hide and
  // ends the program even with the switch on.
  h->on_main([](shell::App& app) { (void)app.window("main")->close(); });
  EXPECT_EQ(h->wait_exit(), 0);
}

}  // namespace
