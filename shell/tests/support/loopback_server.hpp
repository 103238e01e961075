/*
 * Runs an HTTP/1.1 test server on a free loopback port. The constructor starts a coroutine accept
 * loop on a private io_context, which one background thread runs, and each connection gets its own
 * session coroutine, behind a TLS handshake when a context was given. A session reads requests one
 * after another, records each under the mutex, and hands it to respond, which answers with a
 * canned route, an echo, a redirect or a streamed body. Tests read the records and counters from
 * their own thread, so the lists sit behind m_mutex and the counters are atomic. The destructor
 * stops the context and joins the thread.
 */
#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests of the HTTP facility, plain or over TLS with a
// certificate the test makes (see test_authority.hpp). It records every request it reads.
//
// Routes, matched by the last segment of the path so that any prefix ("/allowed/echo",
// "/forbidden/echo") reaches the same behaviour:
//   a canned response set with route(path, ...)   matched first, on the whole path
//   .../echo                 200, the request as JSON: {method, target, headers, body}
//   .../redirect?to=U&code=C a redirect (default 302) to U (percent-decoded)
//   .../stream?bytes=N       200, N bytes of pattern(i) in chunks of 64 KiB; streamed() counts
//                            the bytes written so far
//   .../hang                 200, one chunk of 1 KiB, then nothing until the client goes;
//                            aborted() then turns true
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Byte i of a streamed body depends on i alone, so a client can check any range it received. For
// example, i = 1000 gives (7000 + 1000/997) % 26 = 7001 % 26 = 7, which is 'h'.
inline char pattern(std::size_t i) {
  return static_cast<char>('a' + (i * 7 + i / 997) % 26);
}

// One request as the server read it. Headers keep their order and their duplicates, so a test can
// see every value sent under one name.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Collects every value sent under a header name, matched without regard to case and in the order
  // received. A header that is absent gives an empty vector.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (beast::iequals(n, name)) out.push_back(v);
    return out;
  }
};

// A fixed answer for one exact path. Its headers are inserted rather than set, so a name given
// twice is sent twice.
struct Canned {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class LoopbackServer {
 public:
  // Binding port 0 lets the system pick a free port, which port() reads back. The accept loop is
  // queued on the context before the thread starts running it.
  explicit LoopbackServer(std::shared_ptr<asio::ssl::context> tls = nullptr)
      : m_tls(std::move(tls)),
        m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(m_io, accept_loop(), asio::detached);
    m_thread = std::thread([this] { m_io.run(); });
  }
  // Stopping the context makes run return even while sessions are still suspended, a hanging
  // stream among them, so the join does not wait for a client to close.
  ~LoopbackServer() {
    m_io.stop();
    m_thread.join();
  }

  unsigned short port() const { return m_acceptor.local_endpoint().port(); }
  // The host can be a name rather than the address, so a TLS client checks the certificate against
  // that name. The scheme follows from whether a TLS context was given.
  std::string base(std::string_view host = "127.0.0.1") const {
    return std::string(m_tls ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(port());
  }

  // A later route for the same path replaces the earlier one.
  void route(std::string path, Canned c) {
    std::lock_guard l(m_mutex);
    m_routes[std::move(path)] = std::move(c);
  }
  // Returns a copy, so the caller can read it while sessions keep appending.
  std::vector<Seen> seen() {
    std::lock_guard l(m_mutex);
    return m_seen;
  }
  std::size_t streamed() const { return m_streamed.load(); }
  bool aborted() const { return m_aborted.load(); }

  // Waits until pred() holds, up to the timeout.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

 private:
  // This completion token hands the error code back in a tuple instead of throwing, so each
  // failure can end its coroutine quietly.
  static constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  // The loop ends on the first accept error, which is also how it ends when the acceptor closes.
  // Each connection runs detached, so a failing session does not stop the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await m_acceptor.async_accept(tuple);
      if (ec) co_return;
      if (m_tls) {
        asio::co_spawn(m_io, tls_session(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(m_io, plain_session(std::move(socket)), asio::detached);
      }
    }
  }

  // The TLS stream lives in this coroutine's frame, and session only borrows it by reference while
  // this coroutine waits on it.
  asio::awaitable<void> tls_session(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *m_tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
    if (ec) co_return;
    co_await session(stream);
  }

  asio::awaitable<void> plain_session(tcp::socket socket) { co_await session(socket); }

  template <class Stream>
  asio::awaitable<void> session(Stream& stream) {
    // The buffer outlives each request, so bytes read past the end of one request, the start of a
    // pipelined next one, stay for the next read.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, tuple);
      if (ec) co_return;
      Seen s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      for (const auto& f : req)
        s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      s.body = req.body();
      {
        std::lock_guard l(m_mutex);
        m_seen.push_back(s);
      }
      // The connection closes when respond returns false: a write failed, the client did not ask
      // to keep the connection alive, or a hanging stream ended.
      if (!co_await respond(stream, req, s)) co_return;
    }
  }

  // Takes the first key=value pair whose key matches and percent-decodes its value. A missing
  // query or key gives an empty string, and so does a key without '='. For example,
  // to=%2Fecho&code=307 gives "/echo" for to.
  static std::string query_value(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      const auto eq = pair.find('=');
      // substr(0, npos) is the whole pair, so a key written without '=' is compared as a whole.
      if (pair.substr(0, eq) != key) continue;
      std::string out;
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    return {};
  }

  template <class Stream>
  asio::awaitable<bool> respond(Stream& stream, const bhttp::request<bhttp::string_body>& req,
                                const Seen& s) {
    // Canned routes match on the path without its query, while the built-in behaviours look only
    // at the last segment. For example, /a/echo?x=1 gives the path /a/echo and the last segment
    // echo.
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    const std::string last = path.substr(path.rfind('/') + 1);
    std::optional<Canned> canned;
    {
      std::lock_guard l(m_mutex);
      // The route is copied out under the lock, so the response is built without holding it.
      if (auto it = m_routes.find(path); it != m_routes.end()) canned = it->second;
    }
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    // Echoes the client's keep-alive wish, which decides whether session reads another request on
    // this connection.
    res.keep_alive(req.keep_alive());
    if (canned) {
      res.result(canned->status);
      for (const auto& [n, v] : canned->headers) res.insert(n, v);
      res.body() = canned->body;
    } else if (last == "echo") {
      nlohmann::ordered_json j;
      j["method"] = s.method;
      j["target"] = s.target;
      j["body"] = s.body;
      j["headers"] = s.headers;
      res.result(200);
      res.set(bhttp::field::content_type, "application/json");
      res.body() = j.dump();
    } else if (last == "redirect") {
      const std::string code = query_value(target, "code");
      // A redirect without a code is sent as 302. Any other number given is sent as the status as
      // it is.
      res.result(code.empty() ? 302 : std::stoi(code));
      res.set(bhttp::field::location, query_value(target, "to"));
      res.body() = "moved";
    } else if (last == "stream" || last == "hang") {
      // Streaming writes its own header and chunks, so it returns here without reaching
      // prepare_payload. hang passes a total of 0 because its single chunk has a fixed size.
      co_return co_await stream_body(
          stream, last == "hang" ? 0 : std::stoull(query_value(target, "bytes")), last == "hang");
    } else {
      res.result(404);
      res.body() = "no such route";
    }
    // Sets Content-Length from the body, so the client knows where each response ends on a
    // connection that stays open.
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, res, tuple);
    co_return !ec && res.keep_alive();
  }

  template <class Stream>
  asio::awaitable<bool> stream_body(Stream& stream, std::size_t total, bool hang) {
    // Chunked encoding leaves the total unannounced. Only the header goes through the serializer;
    // the chunks are written by hand below.
    bhttp::response<bhttp::empty_body> res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/octet-stream");
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    if (auto [ec, n] = co_await bhttp::async_write_header(stream, sr, tuple); ec) co_return false;
    // A hanging body starts with one small chunk, which a client reads in one piece.
    const std::size_t step = hang ? 1024 : 64 << 10;
    std::string chunk;
    // For 150000 bytes the chunks are 65536, 65536 and 18928 bytes, while a hanging body sends a
    // single 1024-byte chunk. Each byte is pattern() of its offset in the whole body, not in its
    // chunk.
    for (std::size_t sent = 0; sent < (hang ? step : total);) {
      const std::size_t len = std::min(step, (hang ? step : total) - sent);
      chunk.resize(len);
      for (std::size_t i = 0; i < len; ++i) chunk[i] = pattern(sent + i);
      auto [ec, n] =
          co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(chunk)), tuple);
      // A failed write means the client left in the middle of the body, which aborted() then
      // reports.
      if (ec) {
        m_aborted = true;
        co_return false;
      }
      sent += len;
      // streamed() grows by whole chunks, each time a write completes.
      m_streamed += len;
    }
    if (hang) {
      // Nothing more is sent; a read returns when the client closes the connection.
      char byte;
      co_await stream.async_read_some(asio::buffer(&byte, 1), tuple);
      m_aborted = true;
      co_return false;
    }
    // The last, empty chunk ends the body, so the connection can carry another request.
    auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), tuple);
    co_return !ec;
  }

  // m_io is declared before m_acceptor, so it is already built when the initializer list hands it
  // to the acceptor.
  std::shared_ptr<asio::ssl::context> m_tls;
  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::thread m_thread;
  // Guards m_routes and m_seen, which both the server thread and the test thread touch.
  std::mutex m_mutex;
  std::map<std::string, Canned> m_routes;
  std::vector<Seen> m_seen;
  std::atomic<std::size_t> m_streamed{0};
  std::atomic<bool> m_aborted{false};
};

}  // namespace test_support
