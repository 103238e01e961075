/*
 * Reads the book index. book_index_path picks the file from the environment, and open_book_index
 * opens it read-only with a busy timeout. Each query opens its own connection, prepares its
 * statement, binds a scope prefix pattern and reads rows through read_rows. read_rows runs under a
 * TimeBound whose progress handler interrupts SQLite past the deadline. The map functions turn
 * each row into ShelfBook or LibraryHit, dropping any row whose columns have the wrong type.
 * library_shelf folds failures into the shelf's detail, library_search returns them as errors, and
 * library_commands exposes both as synchronous commands serialised with the to_json functions.
 */
#include "library/library.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <shell/utf8.hpp>

namespace kavrel {

void SqliteClose::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}
void SqliteFinalize::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

json to_json(const ShelfBook& book) {
  json j = json::object();
  j["id"] = book.id;
  j["title"] = book.title;
  j["author"] = book.author;
  j["path"] = book.path;
  j["pages"] = book.pages;
  return j;
}

json to_json(const LibraryHit& hit) {
  json j = json::object();
  j["bookId"] = hit.book_id;
  j["title"] = hit.title;
  j["author"] = hit.author;
  j["path"] = hit.path;
  j["page"] = hit.page;
  j["text"] = hit.text;
  j["rank"] = hit.rank;
  return j;
}

json to_json(const LibraryShelf& shelf) {
  json books = json::array();
  for (const auto& b : shelf.books) books.push_back(to_json(b));
  json j = json::object();
  j["available"] = shelf.available;
  j["books"] = std::move(books);
  j["detail"] = shelf.detail;
  return j;
}

namespace {

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> text_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // A value that is not UTF-8 counts as unset, so book_index_path falls through to the next
  // variable.
  if (!shell::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string db_error(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// A text column as UTF-8; nothing when it holds another type or bytes that are no text.
std::optional<std::string> text_column(sqlite3_stmt* row, int i) {
  // The type must be text exactly; a NULL or a number is not converted.
  if (sqlite3_column_type(row, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
  const int n = sqlite3_column_bytes(row, i);
  // A null pointer is read as the empty text.
  std::string_view bytes(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
  if (!shell::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::int64_t> integer_column(sqlite3_stmt* row, int i) {
  // Only a stored integer is accepted; a float or a text is not converted.
  if (sqlite3_column_type(row, i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(row, i);
}

std::optional<double> number_column(sqlite3_stmt* row, int i) {
  const int type = sqlite3_column_type(row, i);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  // bm25 gives a float; an integer is accepted too and widened.
  return sqlite3_column_double(row, i);
}

result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Owned before rc is checked, so any handle that came back is finalized on every path.
  Statement stmt(raw);
  if (rc != SQLITE_OK) return shell::fail(db_error(db));
  return stmt;
}

// LIKE pattern of a scope: the scope as a prefix. Nothing in it is escaped, so "%" and "_"
// inside it stay wildcards.
std::string scope_pattern(std::string_view scope) {
  // With scope "books/" the pattern is "books/%".
  return std::string(scope) + "%";
}

bool bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be passed.
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

// Ends a statement that runs past its time limit: SQLite asks the handler every few thousand
// steps of its program and interrupts the statement when the handler says so.
class TimeBound {
 public:
  TimeBound(sqlite3* db, std::chrono::milliseconds limit)
      : m_db(db), m_deadline(std::chrono::steady_clock::now() + limit) {
    // SQLite calls check after about every 4000 virtual machine instructions of a running
    // statement.
    sqlite3_progress_handler(m_db, 4000, &TimeBound::check, this);
  }
  TimeBound(const TimeBound&) = delete;
  TimeBound& operator=(const TimeBound&) = delete;
  // Removes the handler so no later statement on this connection calls into a destroyed object.
  ~TimeBound() { sqlite3_progress_handler(m_db, 0, nullptr, nullptr); }
  bool expired() const { return m_expired; }

 private:
  static int check(void* self_ptr) {
    auto* self = static_cast<TimeBound*>(self_ptr);
    if (std::chrono::steady_clock::now() >= self->m_deadline) self->m_expired = true;
    // A non-zero answer interrupts the statement, and once expired the handler keeps answering 1.
    return self->m_expired ? 1 : 0;
  }

  sqlite3* m_db;
  std::chrono::steady_clock::time_point m_deadline;
  bool m_expired = false;
};

// Reads rows until the statement ends or fails; a failure ends the list without a report, but
// running out of time fails the whole read.
template <class T, class Map>
result<std::vector<T>> read_rows(sqlite3* db, sqlite3_stmt* stmt, Map map,
                                 std::chrono::milliseconds limit) {
  const TimeBound bound(db, limit);
  std::vector<T> rows;
  // An interrupt or any other error ends the loop just like the end of the rows.
  while (sqlite3_step(stmt) == SQLITE_ROW)
    if (auto row = map(stmt)) rows.push_back(std::move(*row));
  // Only the time limit becomes a failure; another error keeps the rows read so far.
  if (bound.expired()) return shell::fail(book_index_too_slow_text(limit));
  return rows;
}

}  // namespace

std::filesystem::path book_index_path() {
  if (auto db = text_env("QUENLOR_LIBRARY_DB")) return std::filesystem::path(*db);
  std::filesystem::path profile;
  if (auto p = text_env("USERPROFILE"))
    profile = *p;
  else if (auto h = text_env("HOME"))
    profile = *h;
  // With no profile variable set, the profile is empty and the path is relative to the working
  // directory.
  return profile / ".quenlor" / "library" / "books.db";
}

result<Database> open_book_index() {
  const std::filesystem::path path = book_index_path();
  struct stat st {};
  // A missing file fails here with a message naming the path, and the read-only open never creates
  // one.
  if (::stat(path.c_str(), &st) != 0) return shell::fail("No book index at " + path.string());
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  // Owned before rc is checked, since SQLite may return a handle even when opening fails, and it
  // must be closed.
  Database db(raw);
  if (rc != SQLITE_OK)
    return shell::fail(db ? db_error(db.get()) : std::string(sqlite3_errstr(rc)));
  // A step that meets a lock waits up to 5000 ms before it fails as busy.
  if (sqlite3_busy_timeout(db.get(), book_index_busy_timeout_ms) != SQLITE_OK)
    return shell::fail(db_error(db.get()));
  return db;
}

std::optional<ShelfBook> map_shelf_book(sqlite3_stmt* row) {
  auto id = integer_column(row, 0);
  auto title = text_column(row, 1);
  auto author = text_column(row, 2);
  auto path = text_column(row, 3);
  auto pages = integer_column(row, 4);
  // A row with a wrong-typed column is skipped: a NULL path, which the statement does not
  // COALESCE, drops that book.
  if (!id || !title || !author || !path || !pages) return std::nullopt;
  return ShelfBook{*id, std::move(*title), std::move(*author), std::move(*path), *pages};
}

std::optional<LibraryHit> map_library_hit(sqlite3_stmt* row) {
  auto book_id = integer_column(row, 0);
  auto title = text_column(row, 1);
  auto author = text_column(row, 2);
  auto path = text_column(row, 3);
  auto page = integer_column(row, 4);
  auto text = text_column(row, 5);
  auto rank = number_column(row, 6);
  if (!book_id || !title || !author || !path || !page || !text || !rank) return std::nullopt;
  return LibraryHit{
      *book_id, std::move(*title), std::move(*author), std::move(*path), *page, std::move(*text),
      *rank};
}

std::uint32_t effective_search_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return default_search_limit;
  // 100 gives 40; 0 stays 0.
  return std::min(*limit, max_search_limit);
}

std::string book_index_too_slow_text(std::chrono::milliseconds limit) {
  return "the book index did not answer within " + std::to_string(limit.count()) + " ms";
}

LibraryShelf library_shelf(std::string_view scope, std::chrono::milliseconds time_limit) {
  LibraryShelf shelf;
  // Returns the shelf with available false, no books, and the failure text as detail.
  auto fail = [&shelf](std::string text) {
    shelf.detail = std::move(text);
    return shelf;
  };
  auto db = open_book_index();
  if (!db) return fail(std::move(db.error()));
  auto stmt = prepare(db->get(), shelf_statement);
  if (!stmt) return fail(std::move(stmt.error()));
  if (!bind_text(stmt->get(), 1, scope_pattern(scope))) return fail(db_error(db->get()));
  auto books = read_rows<ShelfBook>(db->get(), stmt->get(), map_shelf_book, time_limit);
  if (!books) return fail(std::move(books.error()));
  shelf.books = std::move(*books);
  // No books under the scope counts as unavailable, and the detail then reads "0 books indexed".
  shelf.available = !shelf.books.empty();
  shelf.detail = std::to_string(shelf.books.size()) + " books indexed";
  return shelf;
}

result<std::vector<LibraryHit>> library_search(std::string_view fts, std::string_view scope,
                                               std::optional<std::uint32_t> limit,
                                               std::chrono::milliseconds time_limit) {
  const std::uint32_t effective = effective_search_limit(limit);
  auto db = open_book_index();
  if (!db) return tl::unexpected(std::move(db.error()));
  auto stmt = prepare(db->get(), search_statement);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  // ?1 takes the FTS query, ?2 the scope pattern, and ?3 the row cap that the inner query applies
  // before the join.
  if (!bind_text(stmt->get(), 1, std::string(fts)) ||
      !bind_text(stmt->get(), 2, scope_pattern(scope)) ||
      sqlite3_bind_int64(stmt->get(), 3, effective) != SQLITE_OK)
    return shell::fail(db_error(db->get()));
  // A query FTS5 cannot parse fails at the first step and so gives no hits, like no match.
  return read_rows<LibraryHit>(db->get(), stmt->get(), map_library_hit, time_limit);
}

std::vector<Command> library_commands() {
  std::vector<Command> commands;
  commands.push_back(Command{"library_shelf",
                             {ArgSpec{"scope", true, arg::string(), false}},
                             SyncBody([](Ctx& ctx) -> result<json> {
                               // Runs with the default time limit.
                               return to_json(library_shelf(ctx.args.str("scope")));
                             })});
  commands.push_back(Command{
      "library_search",
      {ArgSpec{"fts", true, arg::string(), false}, ArgSpec{"scope", true, arg::string(), false},
       ArgSpec{"limit", false, arg::integer(0, 4294967295u), false}},
      SyncBody([](Ctx& ctx) -> result<json> {
        std::optional<std::uint32_t> limit;
        // The spec keeps the value within 0 to 4294967295, so the cast loses nothing, and
        // effective_search_limit then caps it at 40.
        if (const json* l = ctx.args.find("limit"))
          limit = static_cast<std::uint32_t>(l->get<std::uint64_t>());
        auto hits = library_search(ctx.args.str("fts"), ctx.args.str("scope"), limit);
        if (!hits) return tl::unexpected(std::move(hits.error()));
        json out = json::array();
        for (const auto& h : *hits) out.push_back(to_json(h));
        return out;
      })});
  return commands;
}

}  // namespace kavrel
