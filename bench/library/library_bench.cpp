// library_search against the sqlite3 command-line tool, same statement, same file, same run.
//
// Builds a deterministic fixture index (books x pages of Zipf-distributed synthetic words), then
// for each query times R calls of the command body (open, prepare, bind, step, rows to JSON,
// close) and one sqlite3 process that runs the same statement R times with the arguments
// written in as literals. The tool's per-query time is its run minus a run that only starts,
// opens the file and loads the schema.
//
//   library_bench [--pages N] [--repeat R] [--keep DIR]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "library/library.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// Pronounceable synthetic words, so that prefixes and stems behave like text.
std::vector<std::string> make_vocabulary(std::size_t n) {
  static const char* syllables[] = {"ka",  "ro",  "mi",  "tel", "sun", "dra", "po",  "ve",
                                    "lin", "gor", "ash", "ni",  "que", "bar", "sto", "fe",
                                    "ul",  "zan", "mor", "ti",  "hal", "ep",  "do",  "rus"};
  const std::size_t ns = sizeof syllables / sizeof *syllables;
  std::vector<std::string> words;
  for (std::size_t i = 0; words.size() < n; ++i) {
    std::string w;
    std::size_t v = i;
    do {
      w += syllables[v % ns];
      v /= ns;
    } while (v);
    words.push_back(w);
  }
  return words;
}

// SQLITE_DONE and SQLITE_ROW pass as well as SQLITE_OK, so the same check wraps exec, prepare and
// step; any other code prints the connection's message and ends the process.
void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::cerr << what << ": " << sqlite3_errmsg(db) << "\n";
  std::exit(1);
}

void build_fixture(const fs::path& file, int page_count, const std::vector<std::string>& vocab) {
  // Removing the file first means a kept folder is rebuilt from empty rather than added to.
  fs::remove(file);
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  auto exec = [db](const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
  };
  exec("PRAGMA journal_mode = OFF");
  exec("PRAGMA synchronous = OFF");
  exec(
      "CREATE TABLE books (id INTEGER PRIMARY KEY, title TEXT, author TEXT, path TEXT, pages "
      "INTEGER, status TEXT)");
  // Only text is tokenized; book_id and page are stored beside it but cannot be matched.
  exec("CREATE VIRTUAL TABLE pages USING fts5(book_id UNINDEXED, page UNINDEXED, text)");
  // All inserts run in one transaction, closed by the COMMIT after both statements are finalized.
  exec("BEGIN");

  // Zipf weights: the word of rank r is drawn with weight 1 / (r + 1).
  std::vector<double> cumulative(vocab.size());
  double total = 0;
  // Running sums of the weights: for three words they are 1, 1.5 and 1.833, and total ends at
  // 1.833.
  for (std::size_t r = 0; r < vocab.size(); ++r) cumulative[r] = total += 1.0 / double(r + 1);
  // A fixed nonzero seed makes every build draw the same words; a zero state would stay zero
  // forever.
  Rng rng{0x9E3779B97F4A7C15ull};
  auto word = [&]() -> const std::string& {
    // x falls in [0, total); lower_bound takes the first sum not below it, so with the sums above
    // x = 1.2 picks rank 1, and the min keeps a rounding overshoot inside the vocabulary.
    const double x = rng.unit() * total;
    auto it = std::lower_bound(cumulative.begin(), cumulative.end(), x);
    return vocab[std::min<std::size_t>(it - cumulative.begin(), vocab.size() - 1)];
  };

  const int pages_per_book = 100;
  // Rounds up: 20000 pages give 200 books, 20050 give 201, the last holding 50 pages.
  const int books = (page_count + pages_per_book - 1) / pages_per_book;
  sqlite3_stmt* book = nullptr;
  sqlite3_stmt* page = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO books VALUES (?, ?, ?, ?, ?, 'indexed')", -1, &book,
                           nullptr),
        db, "prepare books");
  check(sqlite3_prepare_v2(db, "INSERT INTO pages (book_id, page, text) VALUES (?, ?, ?)", -1,
                           &page, nullptr),
        db, "prepare pages");
  int written = 0;
  for (int b = 1; b <= books; ++b) {
    const std::string title = word() + " " + word();
    const std::string author = "Author " + std::to_string(b % 37);
    char shelf[32];
    // Books spread over shelf-00 to shelf-09 by b % 10, so the "narrow scope" query under shelf-03
    // sees the books with b % 10 == 3.
    std::snprintf(shelf, sizeof shelf, "shelf-%02d", b % 10);
    const std::string path =
        "/library/" + std::string(shelf) + "/book-" + std::to_string(b) + ".pdf";
    // Every book takes 100 pages except possibly the last, which takes what remains.
    const int n = std::min(pages_per_book, page_count - written);
    sqlite3_bind_int64(book, 1, b);
    sqlite3_bind_text(book, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(book, 3, author.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(book, 4, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(book, 5, n);
    check(sqlite3_step(book), db, "insert book");
    // Reset lets the statement run again; each column is bound anew on the next pass.
    sqlite3_reset(book);
    for (int p = 1; p <= n; ++p, ++written) {
      std::string text;
      // Pages hold 150 to 299 words, with ". " in place of the space before every 17th word.
      const int words = 150 + static_cast<int>(rng.next() % 150);
      for (int w = 0; w < words; ++w) {
        if (w) text += (w % 17 == 0) ? ". " : " ";
        text += word();
      }
      sqlite3_bind_int64(page, 1, b);
      sqlite3_bind_int64(page, 2, p);
      // SQLITE_TRANSIENT has SQLite copy the text, which goes out of scope at the end of the loop
      // body.
      sqlite3_bind_text(page, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(page), db, "insert page");
      sqlite3_reset(page);
    }
  }
  sqlite3_finalize(book);
  sqlite3_finalize(page);
  exec("COMMIT");
  // The FTS5 optimize command merges the index into one b-tree, so every query reads the same
  // settled index.
  exec("INSERT INTO pages(pages) VALUES ('optimize')");
  sqlite3_close(db);
}

// Single quotes are doubled: O'Brien becomes 'O''Brien'.
std::string sql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Each placeholder's first occurrence in the command's statement is replaced by a literal, so the
// tool runs the same SQL text with the arguments written in; the scope gets a trailing %.
std::string with_literals(const std::string& fts, const std::string& scope, std::uint32_t limit) {
  std::string sql(kavrel::search_statement);
  auto put = [&sql](const std::string& param, const std::string& value) {
    sql.replace(sql.find(param), param.size(), value);
  };
  put("?1", sql_literal(fts));
  put("?2", sql_literal(scope + "%"));
  put("?3", std::to_string(limit));
  return sql;
}

// The time covers the whole process, start and exit included, which is why a baseline run is
// subtracted; output goes to /dev/null and any failing run ends the benchmark.
double run_cli(const fs::path& db, const fs::path& script) {
  const std::string cmd =
      "sqlite3 -readonly -batch '" + db.string() + "' < '" + script.string() + "' > /dev/null";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "sqlite3 failed: " << cmd << "\n";
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Takes a copy so the caller's order is kept; for an even count it is the upper middle, {1,2,3,4}
// giving 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Query {
  std::string label;
  std::string fts;
  std::string scope;
  // Empty means no limit is passed to the command; the tool's statement gets
  // effective_search_limit of it instead.
  std::optional<std::uint32_t> limit;
};

}  // namespace

int main(int argc, char** argv) {
  int pages = 20000;
  int repeat = 20;
  std::optional<fs::path> keep;
  // Options are read in pairs, so an unknown option skips its value and a trailing lone argument
  // is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--pages")
      pages = std::atoi(argv[i + 1]);
    else if (a == "--repeat")
      repeat = std::atoi(argv[i + 1]);
    else if (a == "--keep")
      keep = argv[i + 1];
  }
  if (std::system("sqlite3 -version > /dev/null") != 0) {
    std::cerr << "the sqlite3 command-line tool is needed\n";
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "kavrel-library-bench-XXXXXX").string();
  // mkdtemp fills the X's in place; with --keep the given folder is used and left behind
  // afterwards.
  const fs::path dir = keep ? *keep : fs::path(::mkdtemp(tmpl.data()));
  fs::create_directories(dir);
  const fs::path db = dir / "books.db";

  // The queries index up to vocab[4000], so the vocabulary must stay larger than that.
  const auto vocab = make_vocabulary(6000);
  const auto build_start = Clock::now();
  build_fixture(db, pages, vocab);
  const double build_s = std::chrono::duration<double>(Clock::now() - build_start).count();
  ::setenv("QUENLOR_LIBRARY_DB", db.c_str(), 1);

  std::cout << "fixture: " << pages << " pages, " << (pages + 99) / 100 << " books, "
            << fs::file_size(db) / (1024 * 1024) << " MiB, built in " << build_s << " s\n";
  std::cout << "sqlite " << sqlite3_libversion() << "; " << repeat << " calls per query\n\n";

  const std::vector<Query> queries = {
      {"most common word", vocab[0], "/library/", std::nullopt},
      {"common word, limit 40", vocab[3], "/library/", 40},
      {"mid-frequency word", vocab[120], "/library/", std::nullopt},
      {"rare word", vocab[4000], "/library/", std::nullopt},
      {"two words (AND)", vocab[30] + " " + vocab[300], "/library/", std::nullopt},
      {"phrase", "\"" + vocab[1] + " " + vocab[2] + "\"", "/library/", std::nullopt},
      {"prefix", vocab[25].substr(0, 3) + "*", "/library/", std::nullopt},
      {"OR of two", vocab[500] + " OR " + vocab[900], "/library/", std::nullopt},
      {"narrow scope", vocab[10], "/library/shelf-03/", std::nullopt},
      {"no match", "zzzzqx", "/library/", std::nullopt},
  };

  // Baseline of the tool: start, open, load the schema, run nothing of the search.
  const fs::path base_script = dir / "base.sql";
  {
    // WHERE 0 returns no row yet needs the schema read, the part of a run shared by every query
    // script.
    std::ofstream f(base_script);
    f << "SELECT count(*) FROM books WHERE 0;\n";
  }
  std::vector<double> base_runs;
  for (int i = 0; i < 5; ++i) base_runs.push_back(run_cli(db, base_script));
  const double base_us = median(base_runs);
  std::cout << "sqlite3 start + open baseline: " << base_us << " us\n\n";

  std::printf("%-24s %5s %12s %12s %12s %8s\n", "query", "hits", "ours mean", "ours p50", "sqlite3",
              "ratio");
  std::vector<double> ratios;
  for (const auto& q : queries) {
    // Ours: the command body with its JSON answer.
    std::size_t hits = 0;
    std::size_t bytes = 0;
    // The result is turned into JSON as the command answers it, and bytes sums the dumped sizes so
    // that text is used.
    auto once = [&] {
      auto r = kavrel::library_search(q.fts, q.scope, q.limit);
      if (!r) {
        std::cerr << q.label << ": " << r.error() << "\n";
        std::exit(1);
      }
      kavrel::json out = kavrel::json::array();
      for (const auto& h : *r) out.push_back(kavrel::to_json(h));
      hits = r->size();
      bytes += out.dump().size();
    };
    // Three untimed calls come before the timed ones.
    for (int i = 0; i < 3; ++i) once();
    std::vector<double> ours;
    for (int i = 0; i < repeat; ++i) {
      const auto start = Clock::now();
      once();
      ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double ours_mean = 0;
    for (double v : ours) ours_mean += v;
    ours_mean /= ours.size();

    // The tool: the same statement `repeat` times in one process.
    const fs::path script = dir / "query.sql";
    {
      std::ofstream f(script);
      const std::string sql =
          with_literals(q.fts, q.scope, kavrel::effective_search_limit(q.limit));
      // One tool process runs the statement repeat times, spreading its start over that many
      // calls.
      for (int i = 0; i < repeat; ++i) f << sql << ";\n";
    }
    std::vector<double> cli_runs;
    for (int i = 0; i < 3; ++i) cli_runs.push_back(run_cli(db, script));
    // For example a median of 52000 us, a baseline of 12000 us and 20 repeats give 2000 us a
    // query; a run faster than the baseline counts as 0.
    const double cli_us = std::max(0.0, median(cli_runs) - base_us) / repeat;
    const double ratio = ours_mean / cli_us;
    ratios.push_back(ratio);
    std::printf("%-24s %5zu %9.1f us %9.1f us %9.1f us %7.2fx\n", q.label.c_str(), hits, ours_mean,
                median(ours), cli_us, ratio);
  }
  double log_sum = 0;
  // The mean of the logs gives a geometric mean, so ratios 2 and 0.5 average to 1.
  for (double r : ratios) log_sum += std::log(r);
  std::printf("\ngeometric mean ratio (ours / sqlite3): %.2fx\n",
              std::exp(log_sum / ratios.size()));
  // Only a temporary folder is removed; a --keep folder stays with its database and scripts.
  if (!keep) fs::remove_all(dir);
  return 0;
}
