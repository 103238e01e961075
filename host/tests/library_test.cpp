// The book index over real SQLite files that each test builds: where the index is looked for,
// the shelf and the search through the command table, and the rows that are skipped.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <shell/headless.hpp>
#include <string>
#include <vector>

#include "lib/commands.hpp"
#include "library/library.hpp"
#include "support/command_harness.hpp"

namespace {

namespace fs = std::filesystem;
using kavrel::json;

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Records each variable's value, or its absence, at construction; the destructor writes each
  // back, unsetting those that were absent.
  EnvGuard() {
    for (const char* n : {"QUENLOR_LIBRARY_DB", "USERPROFILE", "HOME"}) {
      const char* v = std::getenv(n);
      m_saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : m_saved) set(n.c_str(), v);
  }
  // A nullopt value unsets the variable; otherwise it is set, replacing any current value.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

using kavrel::testing::TempDir;

// Writes an index the way the indexing program would; values keep the types given.
class IndexWriter {
 public:
  // Opening a missing file creates it. with_pages false leaves out the FTS5 pages table, giving a
  // database where books exists but pages does not.
  explicit IndexWriter(const fs::path& file, bool with_pages = true) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    m_db.reset(raw);
    exec(
        "CREATE TABLE books (id INTEGER PRIMARY KEY, title TEXT, author TEXT, path TEXT, "
        "pages INTEGER, status TEXT)");
    if (with_pages)
      exec("CREATE VIRTUAL TABLE pages USING fts5(book_id UNINDEXED, page UNINDEXED, text)");
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    // On failure the message shows SQLite's error text and the statement; sqlite3_free accepts the
    // null left on success.
    EXPECT_EQ(sqlite3_exec(m_db.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
  // Values are SQL literals, so a test can store NULL, text or a real where an integer belongs.
  void book(const std::string& id, const std::string& title, const std::string& author,
            const std::string& path, const std::string& pages,
            const std::string& status = "'indexed'") {
    // Arguments are pasted in unquoted, so callers write text as '...' and may pass NULL, as in
    // book("2", "NULL", ...).
    exec("INSERT INTO books VALUES (" + id + ", " + title + ", " + author + ", " + path + ", " +
         pages + ", " + status + ")");
  }
  void page(const std::string& book_id, const std::string& page, const std::string& text) {
    exec("INSERT INTO pages (book_id, page, text) VALUES (" + book_id + ", " + page + ", " + text +
         ")");
  }

 private:
  kavrel::Database m_db;
};

// SetUp points the index variable at books.db in this test's temporary directory before building
// the command harness, so the commands read a file the test writes. env is declared before dir, so
// it is destroyed after it and the variables are restored last.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    db_file = dir.path() / "books.db";
    EnvGuard::set("QUENLOR_LIBRARY_DB", db_file.string());
    commands = std::make_unique<kavrel::testing::CommandHarness>(kavrel::library_commands());
  }

  shell::headless::CallResult call(const std::string& name, json args) {
    return commands->call(name, std::move(args));
  }
  json shelf(const std::string& scope) {
    auto r = call("library_shelf", {{"scope", scope}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  json search(json args) {
    auto r = call("library_search", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // Collects the titles of a shelf answer's books in the order returned.
  static std::vector<std::string> titles(const json& shelf) {
    std::vector<std::string> out;
    for (const auto& b : shelf["books"]) out.push_back(b["title"].get<std::string>());
    return out;
  }

  EnvGuard env;
  TempDir dir;
  fs::path db_file;
  std::unique_ptr<kavrel::testing::CommandHarness> commands;
};

// Pins the statements' exact text by length, newline count, the absence of a trailing newline and
// one indented fragment, so any edit to either statement shows here.
TEST(BookIndexStatements, AreTheFixedTexts) {
  EXPECT_EQ(kavrel::shelf_statement.size(), 146u);
  EXPECT_EQ(kavrel::search_statement.size(), 381u);
  EXPECT_EQ(std::count(kavrel::search_statement.begin(), kavrel::search_statement.end(), '\n'), 4);
  EXPECT_NE(kavrel::search_statement.back(), '\n');
  EXPECT_NE(kavrel::search_statement.find(
                "\n                 ORDER BY rank LIMIT ?3\n               ) h"),
            std::string_view::npos);
}

// Traced from the cases: a set index variable is used as is, relative or empty included, unless it
// holds the \xFF byte, when it counts as unset. Next comes USERPROFILE, then HOME, each joined
// with .quenlor/library/books.db, and a trailing slash gives no doubled separator. With neither
// usable, the path stays relative.
TEST(BookIndexPath, FollowsTheEnvironment) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> db, userprofile, home;
    std::string path;
  };
  const std::string bad = "/bad\xFF";
  const std::vector<Case> cases = {
      {"/data/books.db", "/u", "/h", "/data/books.db"},
      {"rel/books.db", std::nullopt, "/h", "rel/books.db"},
      {"", std::nullopt, "/h", ""},  // set but empty: names no file
      {bad, std::nullopt, "/h", "/h/.quenlor/library/books.db"},
      {std::nullopt, "/u", "/h", "/u/.quenlor/library/books.db"},
      {std::nullopt, bad, "/h/", "/h/.quenlor/library/books.db"},
      {std::nullopt, std::nullopt, std::nullopt, ".quenlor/library/books.db"},
      {std::nullopt, std::nullopt, bad, ".quenlor/library/books.db"},
  };
  for (const auto& c : cases) {
    EnvGuard::set("QUENLOR_LIBRARY_DB", c.db);
    EnvGuard::set("USERPROFILE", c.userprofile);
    EnvGuard::set("HOME", c.home);
    EXPECT_EQ(kavrel::book_index_path().string(), c.path)
        << c.db.value_or("-") << " " << c.userprofile.value_or("-") << " " << c.home.value_or("-");
  }
}

// No limit gives 12, zero stays 0, and anything above 40 is capped at 40, up to the largest 32-bit
// value.
TEST(BookIndexLimit, EffectiveLimit) {
  EXPECT_EQ(kavrel::effective_search_limit(std::nullopt), 12u);
  EXPECT_EQ(kavrel::effective_search_limit(0), 0u);
  EXPECT_EQ(kavrel::effective_search_limit(7), 7u);
  EXPECT_EQ(kavrel::effective_search_limit(40), 40u);
  EXPECT_EQ(kavrel::effective_search_limit(4294967295u), 40u);
}

// With only HOME set and no file there, the shelf answers unavailable with the looked-for path and
// the search fails with the same text. Nothing is created on the way.
TEST_F(Library, NoIndexAtTheProfilePathCreatesNothing) {
  EnvGuard::set("QUENLOR_LIBRARY_DB", std::nullopt);
  EnvGuard::set("USERPROFILE", std::nullopt);
  EnvGuard::set("HOME", dir.path().string());
  const std::string text =
      "No book index at " + (dir.path() / ".quenlor" / "library" / "books.db").string();
  EXPECT_EQ(shelf("").dump(),
            json({{"available", false}, {"books", json::array()}, {"detail", text}}).dump());
  auto r = call("library_search", {{"fts", "x"}, {"scope", ""}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json(text));
  EXPECT_FALSE(fs::exists(dir.path() / ".quenlor"));

  // An empty QUENLOR_LIBRARY_DB names no file (SQLite would otherwise open a temporary one).
  EnvGuard::set("QUENLOR_LIBRARY_DB", "");
  EXPECT_EQ(shelf("")["detail"], "No book index at ");
}

// A folder as the index opens no database. detail is non-empty and does not start with "No book
// index" (rfind at 0 tests the prefix), and search fails with that same text.
TEST_F(Library, FolderOrForeignFileGivesTheDatabaseText) {
  EnvGuard::set("QUENLOR_LIBRARY_DB", dir.path().string());
  json s = shelf("");
  EXPECT_EQ(s["available"], false);
  EXPECT_EQ(s["books"], json::array());
  const std::string detail = s["detail"].get<std::string>();
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(detail.rfind("No book index", 0), std::string::npos) << detail;
  auto r = call("library_search", {{"fts", "x"}, {"scope", ""}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json(detail));

  // A file that is no database fails at the first read, with the database's text.
  const fs::path text_file = dir.path() / "notes.txt";
  {
    // A file that exists gets past the no-index answer and reaches SQLite.
    std::FILE* f = std::fopen(text_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("these are notes, not a database, and long enough to have a header\n", f);
    std::fclose(f);
  }
  EnvGuard::set("QUENLOR_LIBRARY_DB", text_file.string());
  EXPECT_EQ(shelf("").dump(),
            R"({"available":false,"books":[],"detail":"file is not a database"})");
  r = call("library_search", {{"fts", "x"}, {"scope", ""}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("file is not a database"));

  // A database without the tables fails at prepare, with the database's text.
  EnvGuard::set("QUENLOR_LIBRARY_DB", db_file.string());
  { IndexWriter w(db_file, /*with_pages=*/false); }
  r = call("library_search", {{"fts", "x"}, {"scope", ""}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("no such table: pages"));
}

// Traced from the answers: only rows with status 'indexed' and a path are listed, so Draft and
// Pathless drop out. Order is by title, with NULL read as "" first, and NULL pages reads as 0.
// detail counts the books listed.
TEST_F(Library, ShelfScopeAndOrder) {
  {
    IndexWriter w(db_file);
    w.book("1", "'Zebra'", "'Ann'", "'/Lib/Zoo/z.pdf'", "10");
    w.book("2", "NULL", "NULL", "'/Lib/Unknown/u.pdf'", "NULL");
    w.book("3", "'Apple'", "'Bo'", "'/lib/fruit/a.pdf'", "3");
    w.book("4", "'Mango'", "'Cy'", "'/Lab/fruit/m.pdf'", "4");
    w.book("5", "'Draft'", "'Di'", "'/Lib/draft.pdf'", "1", "'queued'");
    w.book("6", "'Pathless'", "'Ed'", "NULL", "2");
  }
  json all = shelf("");
  EXPECT_EQ(titles(all), (std::vector<std::string>{"", "Apple", "Mango", "Zebra"}));
  EXPECT_EQ(all["detail"], "4 books indexed");
  EXPECT_EQ(all["available"], true);
  EXPECT_EQ(all["books"][0].dump(),
            R"({"id":2,"title":"","author":"","path":"/Lib/Unknown/u.pdf","pages":0})");
  EXPECT_EQ(all["books"][3].dump(),
            R"({"id":1,"title":"Zebra","author":"Ann","path":"/Lib/Zoo/z.pdf","pages":10})");

  // LIKE ignores ASCII case, and "_" / "%" in the scope are wildcards.
  EXPECT_EQ(titles(shelf("/LIB/")), (std::vector<std::string>{"", "Apple", "Zebra"}));
  EXPECT_EQ(titles(shelf("/L_b/fruit")), (std::vector<std::string>{"Apple", "Mango"}));
  EXPECT_EQ(titles(shelf("%fruit")), (std::vector<std::string>{"Apple", "Mango"}));

  json one = shelf("/Lib/Zoo");
  EXPECT_EQ(one["detail"], "1 books indexed");
  // When nothing matches, available turns false while detail still reports a count of 0.
  EXPECT_EQ(shelf("/nowhere").dump(),
            R"({"available":false,"books":[],"detail":"0 books indexed"})");
}

// Rows are skipped, not failed on, when pages holds text or a real, when the title is text that is
// not valid UTF-8, or when it is a blob. detail counts only the rows kept.
TEST_F(Library, ShelfSkipsRowsThatDoNotFit) {
  {
    IndexWriter w(db_file);
    w.book("1", "'Good'", "'A'", "'/l/g'", "1");
    w.book("2", "'Text pages'", "'A'", "'/l/t'", "'many'");
    w.book("3", "'Real pages'", "'A'", "'/l/r'", "2.5");
    w.book("4", "CAST(x'ff' AS TEXT)", "'A'", "'/l/b'", "1");
    w.book("5", "x'41'", "'A'", "'/l/blob'", "1");
  }
  json s = shelf("/l");
  EXPECT_EQ(titles(s), std::vector<std::string>{"Good"});
  EXPECT_EQ(s["detail"], "1 books indexed");
}

// Traced from the hits: the scope filters on book path (book 3 is out under /lib/) and status is
// not checked. Pages whose page number is text or a real are skipped, leaving three hits.
TEST_F(Library, SearchRanksJoinsAndSkips) {
  {
    IndexWriter w(db_file);
    w.book("1", "'Harbour Atlas'", "'Ann'", "'/lib/maps/atlas.pdf'", "3");
    w.book("2", "NULL", "NULL", "'/lib/misc/notes.pdf'", "2", "'queued'");
    w.book("3", "'Other shelf'", "'Bo'", "'/elsewhere/o.pdf'", "1");
    w.page("1", "1", "'harbour harbour harbour pilots'");
    w.page("1", "2", "'a harbour among many other words of a long page about ships'");
    w.page("1", "'three'", "'harbour with a text page number'");
    w.page("1", "4.5", "'harbour with a real page number'");
    w.page("2", "1", "'harbour notes'");
    w.page("3", "1", "'harbour elsewhere'");
  }
  json hits = search({{"fts", "harbour"}, {"scope", "/lib/"}});
  ASSERT_EQ(hits.size(), 3u) << hits.dump();
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& h : hits) got.emplace_back(h["bookId"], h["page"]);
  // Best first: the page with three occurrences, the short page, then the long page.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {2, 1}, {1, 2}}));
  // Hits come in ascending rank, so the lowest rank is first.
  for (std::size_t i = 1; i < hits.size(); ++i)
    EXPECT_LE(hits[i - 1]["rank"].get<double>(), hits[i]["rank"].get<double>());

  // A book that is not 'indexed' still gives hits; its NULL title and author read as "".
  json notes = hits[1];
  EXPECT_LT(notes["rank"].get<double>(), 0);
  notes.erase("rank");
  EXPECT_EQ(notes.dump(),
            R"({"bookId":2,"title":"","author":"","path":"/lib/misc/notes.pdf","page":1,)"
            R"("text":"harbour notes"})");
  // The order checked here is not alphabetical, so the JSON type keeps keys in insertion order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : hits[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bookId", "title", "author", "path", "page", "text",
                                            "rank"}));

  // An empty scope covers every book, and "/ELSE" matching /elsewhere shows that scope matching
  // ignores ASCII case in search too.
  EXPECT_EQ(search({{"fts", "pilots"}, {"scope", ""}}).size(), 1u);
  EXPECT_EQ(search({{"fts", "harbour"}, {"scope", "/ELSE"}}).size(), 1u);
  // A query FTS5 cannot parse answers no hits, without an error.
  EXPECT_EQ(search({{"fts", "\"harbour"}, {"scope", ""}}), json::array());
  EXPECT_EQ(search({{"fts", "nomatch"}, {"scope", ""}}), json::array());
}

// Fifty matching pages exceed the cap of 40, so the cap shows in the counts. BEGIN and COMMIT wrap
// the fifty inserts in one transaction.
TEST_F(Library, SearchLimit) {
  {
    IndexWriter w(db_file);
    w.book("1", "'Big'", "'A'", "'/lib/big.pdf'", "50");
    w.exec("BEGIN");
    for (int i = 1; i <= 50; ++i)
      w.page("1", std::to_string(i), "'common word " + std::to_string(i) + "'");
    w.exec("COMMIT");
  }
  const json base = {{"fts", "common"}, {"scope", "/lib"}};
  auto with = [&](json limit) {
    json a = base;
    a["limit"] = std::move(limit);
    return a;
  };
  EXPECT_EQ(search(base).size(), 12u);
  // A null limit behaves as an absent one, giving 12; 100 and 4294967295 are both cut to 40.
  EXPECT_EQ(search(with(nullptr)).size(), 12u);
  EXPECT_EQ(search(with(0)), json::array());
  EXPECT_EQ(search(with(5)).size(), 5u);
  EXPECT_EQ(search(with(100)).size(), 40u);
  EXPECT_EQ(search(with(4294967295u)).size(), 40u);
  // Values that are not an unsigned 32-bit integer are refused by argument parsing: a negative, a
  // fraction, 4294967296 (one past the largest) and a numeric string.
  for (json bad : {json(-1), json(2.5), json(4294967296u), json("3")}) {
    auto r = call("library_search", with(bad));
    EXPECT_FALSE(r.ok) << bad.dump();
    ASSERT_TRUE(r.value.is_string());
    EXPECT_EQ(
        r.value.get<std::string>().rfind("invalid args `limit` for command `library_search`: ", 0),
        0u)
        << r.value.dump();
  }
  // scope is required even though it may be empty.
  auto missing = call("library_search", {{"fts", "common"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, json("invalid args `scope` for command `library_search`: command "
                                "library_search missing required key scope"));
}

// Unchanged modification time and size, and no journal or WAL file, show that both commands only
// read the index.
TEST_F(Library, IndexIsOnlyRead) {
  {
    IndexWriter w(db_file);
    w.book("1", "'Only'", "'A'", "'/l/o'", "1");
  }
  const auto before = fs::last_write_time(db_file);
  const auto size = fs::file_size(db_file);
  EXPECT_EQ(shelf("")["detail"], "1 books indexed");
  EXPECT_EQ(search({{"fts", "x"}, {"scope", ""}}), json::array());
  EXPECT_EQ(fs::last_write_time(db_file), before);
  EXPECT_EQ(fs::file_size(db_file), size);
  EXPECT_FALSE(fs::exists(dir.path() / "books.db-journal"));
  EXPECT_FALSE(fs::exists(dir.path() / "books.db-wal"));
}

// The indexing program shapes the database; one whose books is an endless view must not hold
// the main thread past the time limit.
TEST_F(Library, AnEndlessStatementStopsAtTheTimeLimit) {
  {
    // books is a view over a recursive CTE with no end, so reading all of it never finishes. pages
    // holds one matching row so the search also reaches the view.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &raw), SQLITE_OK);
    kavrel::Database db(raw);
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "CREATE VIEW books(id, title, author, path, pages, status) AS "
                           "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                           "SELECT n, 't' || n, 'a', '/l/' || n, 1, 'indexed' FROM r;"
                           "CREATE VIRTUAL TABLE pages USING fts5(book_id UNINDEXED, "
                           "page UNINDEXED, text);"
                           "INSERT INTO pages VALUES (1, 1, 'river');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  using namespace std::chrono_literals;
  const auto limit = 300ms;
  const std::string text = "the book index did not answer within 300 ms";
  auto started = std::chrono::steady_clock::now();
  // Both functions are called directly with a 300 ms limit. The 5 s bound guards against a hang,
  // and the answer names the limit in milliseconds.
  const auto shelf = kavrel::library_shelf("", limit);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(shelf.available);
  EXPECT_TRUE(shelf.books.empty());
  EXPECT_EQ(shelf.detail, text);

  started = std::chrono::steady_clock::now();
  // The search reports the same text as an error rather than as an empty list.
  const auto hits = kavrel::library_search("river", "", std::nullopt, limit);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error(), text);
}

}  // namespace
