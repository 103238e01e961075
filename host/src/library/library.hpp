#pragma once
// The book index: a SQLite database with an FTS5 table of book pages, built by another program
// and only ever read here. library_shelf lists the indexed books under a library folder,
// library_search finds the pages that best match a full-text query.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/commands.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kavrel {

struct ShelfBook {
  std::int64_t id = 0;
  std::string title;
  std::string author;
  std::string path;
  std::int64_t pages = 0;
};

struct LibraryHit {
  std::int64_t book_id = 0;
  std::string title;
  std::string author;
  std::string path;
  std::int64_t page = 0;
  std::string text;
  double rank = 0;
};

struct LibraryShelf {
  bool available = false;
  std::vector<ShelfBook> books;
  std::string detail;
};

json to_json(const ShelfBook& book);
json to_json(const LibraryHit& hit);
json to_json(const LibraryShelf& shelf);

// The two statements the index is read with; the program that builds the index relies on
// nothing else. Kept one source line per statement line.
// clang-format off
inline constexpr std::string_view shelf_statement =
    "SELECT id, COALESCE(title, ''), COALESCE(author, ''), path, COALESCE(pages, 0) FROM books WHERE path LIKE ?1 AND status = 'indexed' ORDER BY title";
inline constexpr std::string_view search_statement =
    "SELECT h.book_id, COALESCE(b.title, ''), COALESCE(b.author, ''), b.path, h.page, h.text, h.rank FROM (\n"
    "                 SELECT book_id, page, text, bm25(pages) AS rank FROM pages\n"
    "                 WHERE pages MATCH ?1 AND book_id IN (SELECT id FROM books WHERE path LIKE ?2)\n"
    "                 ORDER BY rank LIMIT ?3\n"
    "               ) h JOIN books b ON b.id = h.book_id ORDER BY h.rank";
// clang-format on

inline constexpr std::uint32_t default_search_limit = 12;
inline constexpr std::uint32_t max_search_limit = 40;
inline constexpr int book_index_busy_timeout_ms = 5000;
// The longest one statement may run, counted from its first step (a wait for a lock counts). The commands run on the
// main thread, and a database is the indexing program's to shape (a view in place of a table
// can make a statement endless).
inline constexpr std::chrono::milliseconds book_index_time_limit{5000};

struct SqliteClose {
  void operator()(sqlite3* db) const;
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* stmt) const;
};
using Database = std::unique_ptr<sqlite3, SqliteClose>;
using Statement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// Where the index is looked for, worked out anew on every call: QUENLOR_LIBRARY_DB, else the
// profile folder (USERPROFILE, else HOME) joined with .quenlor/library/books.db.
std::filesystem::path book_index_path();
// A read-only connection to the index (never creating it), or the failure text.
result<Database> open_book_index();

// Read one row of the shelf or search statement; nothing when a column does not fit.
std::optional<ShelfBook> map_shelf_book(sqlite3_stmt* row);
std::optional<LibraryHit> map_library_hit(sqlite3_stmt* row);

// 12 when absent, otherwise at most 40.
std::uint32_t effective_search_limit(std::optional<std::uint32_t> limit);

// "the book index did not answer within N ms", when a statement ran past its time limit.
std::string book_index_too_slow_text(std::chrono::milliseconds limit);

// Never fails: a failure is reported in the shelf's detail.
LibraryShelf library_shelf(std::string_view scope,
                           std::chrono::milliseconds time_limit = book_index_time_limit);
result<std::vector<LibraryHit>> library_search(
    std::string_view fts, std::string_view scope, std::optional<std::uint32_t> limit,
    std::chrono::milliseconds time_limit = book_index_time_limit);

// library_shelf {scope} and library_search {fts, scope, limit?}, both synchronous.
std::vector<Command> library_commands();

}  // namespace kavrel
