// The HTTP facility against servers on 127.0.0.1, called as a page calls it.
#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <future>

#include "shell/facilities.hpp"
#include "shell/headless.hpp"
#include "support/loopback_server.hpp"
#include "support/test_authority.hpp"

namespace shell {
namespace {

using headless::Harness;
using test_support::Canned;
using test_support::LoopbackServer;

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts a terminating NUL, which the encoder writes and pop_back
  // removes; "x" gets 5 bytes and ends as "eA==".
  out.pop_back();
  return out;
}

std::string unb64(const std::string& text) {
  // Decoded base64 is never longer than its text, so the text's size is enough room; the string is
  // cut to the decoded length afterwards.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    ADD_FAILURE() << "bad base64 from the facility";
  out.resize(len);
  return out;
}

// zlib's own framings: 16 + 15 window bits is gzip, 15 is the zlib wrapper HTTP calls deflate.
std::string compress(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus 32 bytes of slack lets a single deflate call with Z_FINISH write the whole
  // stream, and total_out trims the unused tail.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string text_of(std::size_t n) {
  std::string s;
  // Numbered lines are appended until n bytes are reached, then the text is cut to exactly n, so
  // the last line may be partial.
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the body\n";
  s.resize(n);
  return s;
}

json headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  json h = json::array();
  // Headers travel as an array of [name, value] pairs, which keeps their order and allows the same
  // name twice.
  for (auto [n, v] : list) h.push_back(json::array({n, v}));
  return h;
}

// The scope of a grant: loopback by address and by name, any port, both schemes, plus one
// path-limited pattern for the redirect cases.
std::shared_ptr<Acl> loopback_acl(bool with_scope = true) {
  auto acl = std::make_shared<Acl>();
  // Scope id 1 ties the grant to the URL patterns below; without a scope the facility admits no
  // URL at all, as AGrantWithoutScopeAdmitsNoUrl checks.
  const Grant g{{"main"}, {}, true, with_scope ? std::optional<std::uint64_t>(1) : std::nullopt};
  for (const char* c :
       {"http:fetch", "http:send", "http:read_body", "http:cancel", "http:cancel_body"})
    acl->allowed[c] = {g};
  acl->scopes[1] = ScopeLists{
      {json{{"url", "http://127.0.0.1:*/allowed/*"}}, json{{"url", "http://localhost:*/allowed/*"}},
       json{{"url", "https://127.0.0.1:*/*"}}},
      {}};
  return acl;
}

class HttpFacilityTest : public ::testing::Test {
 protected:
  void start(HttpOptions options = {}, std::shared_ptr<Acl> acl = loopback_acl()) {
    Builder b;
    // Only the HTTP facility is plugged in, so every call reaches it through the harness as the
    // "main" window.
    b.plugin(http_facility(std::move(options)));
    Context ctx;
    ctx.identity.product_name = "shell-test";
    ctx.acl = std::move(acl);
    auto h = Harness::start(std::move(b), std::move(ctx));
    // ASSERT in a void helper only returns from start; m_harness then stays null.
    ASSERT_TRUE(h) << h.error();
    m_harness = std::move(*h);
  }

  headless::CallResult call(const std::string& name, json args) {
    auto r = m_harness->call("main", name, std::move(args));
    if (!r) {
      // A call with no reply records a failure and yields a default CallResult, so the test goes
      // on with ok false.
      ADD_FAILURE() << name << " got no reply";
      return {};
    }
    return *r;
  }

  // fetch + send: the response head, or the failure text of either step.
  headless::CallResult open(json fetch_args) {
    auto f = call("http:fetch", std::move(fetch_args));
    if (!f.ok) return f;
    // The rid from fetch is kept for the send, the body reads and the cancels that follow.
    m_rid = f.value["rid"].get<std::uint64_t>();
    return call("http:send", {{"rid", m_rid}});
  }

  // Reads the body to its end; the sizes of the chunks go to `sizes`.
  std::string read_all(std::vector<std::size_t>* sizes = nullptr) {
    std::string body;
    // The bound of 100000 reads ends a body that never reports done instead of looping forever.
    for (int i = 0; i < 100000; ++i) {
      auto r = call("http:read_body", {{"rid", m_rid}});
      if (!r.ok) {
        ADD_FAILURE() << "read_body failed: " << r.value;
        break;
      }
      // Each chunk arrives as base64 under "data"; "done" marks the last one.
      std::string chunk = unb64(r.value["data"].get<std::string>());
      if (sizes) sizes->push_back(chunk.size());
      body += chunk;
      if (r.value["done"].get<bool>()) break;
    }
    return body;
  }

  static json request(const std::string& url, json extra = json::object()) {
    // A GET with no headers and a null body; keys in extra replace these, as with
    // {"method","post"}.
    json a = {{"method", "GET"}, {"url", url}, {"headers", json::array()}, {"body", nullptr}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  std::unique_ptr<Harness> m_harness;
  std::uint64_t m_rid = 0;
};

TEST_F(HttpFacilityTest, SendsTheRequestAndReturnsHeadAndBody) {
  start();
  LoopbackServer server;
  auto head =
      open(request(server.base() + "/allowed/echo?q=1",
                   {{"method", "post"},
                    {"headers", headers({{"X-Test", "  a b  "}, {"Content-Type", "text/plain"}})},
                    {"body", b64("hello\r\nworld")}}));
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(head.value["status"], 200);
  EXPECT_EQ(head.value["statusText"], "OK");
  EXPECT_EQ(head.value["url"], server.base() + "/allowed/echo?q=1");
  EXPECT_EQ(head.value["rid"], m_rid);
  EXPECT_TRUE(std::find(head.value["headers"].begin(), head.value["headers"].end(),
                        json::array({"Content-Type", "application/json"})) !=
              head.value["headers"].end())
      << head.value["headers"];
  const json echoed = json::parse(read_all());
  EXPECT_EQ(echoed["body"], "hello\r\nworld");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");  // the standard methods in upper case, as fetch sends them
  EXPECT_EQ(seen[0].target, "/allowed/echo?q=1");
  EXPECT_EQ(seen[0].values("X-Test"), std::vector<std::string>{"a b"});
  EXPECT_EQ(seen[0].values("Content-Type"), std::vector<std::string>{"text/plain"});
  // Without an Origin of its own the request carries the calling page's origin.
  EXPECT_EQ(seen[0].values("Origin"), std::vector<std::string>{"app://main"});
  // A request body is sent without an Expect header.
  EXPECT_TRUE(seen[0].values("Expect").empty());
  // A finished body is forgotten.
  EXPECT_EQ(call("http:read_body", {{"rid", m_rid}}).value,
            "no request with id " + std::to_string(m_rid));
}

TEST_F(HttpFacilityTest, AnEmptyOriginSendsNoOriginAtAll) {
  start();
  LoopbackServer server;
  struct Case {
    json headers;
    std::vector<std::string> origin;
  };
  // An empty Origin removes the header even when another spelling of the name comes first; a
  // non-empty one is sent as given.
  const Case cases[] = {
      {headers({{"Origin", ""}}), {}},
      {headers({{"origin", "app://other"}, {"Origin", ""}}), {}},
      {headers({{"Origin", "http://127.0.0.1:11434"}}), {"http://127.0.0.1:11434"}},
  };
  for (const auto& c : cases) {
    auto head = open(request(server.base() + "/allowed/echo", {{"headers", c.headers}}));
    ASSERT_TRUE(head.ok) << head.value;
    // Reading the body to its end finishes each request before the next case opens another on the
    // same fixture.
    read_all();
    EXPECT_EQ(server.seen().back().values("Origin"), c.origin) << c.headers;
  }
}

TEST_F(HttpFacilityTest, DecodesGzipAndDeflateBodies) {
  start();
  LoopbackServer server;
  const std::string body = text_of(300000);
  // 16 + 15 window bits make gzip framing and 15 the zlib wrapper, matching each Content-Encoding
  // name.
  const std::pair<const char*, int> encodings[] = {{"gzip", 16 + 15}, {"deflate", 15}};
  for (auto [name, bits] : encodings) {
    const std::string path = std::string("/allowed/") + name;
    server.route(path, Canned{200,
                              {{"Content-Encoding", name}, {"Content-Type", "text/plain"}},
                              compress(body, bits)});
    auto head = open(request(server.base() + path));
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(read_all(), body) << name;
    // The facility asks for compressed bodies itself, so Accept-Encoding reaches the server.
    EXPECT_FALSE(server.seen().back().values("Accept-Encoding").empty());
  }
}

TEST_F(HttpFacilityTest, StreamsALargeBodyInBoundedChunks) {
  HttpOptions options;
  // A 512 KiB body window against a 48 MiB body: without readers the server should stall below 16
  // MiB.
  options.body_window = 512 << 10;
  start(options);
  LoopbackServer server;
  const std::size_t total = 48u << 20;
  auto head = open(request(server.base() + "/allowed/stream?bytes=" + std::to_string(total)));
  ASSERT_TRUE(head.ok) << head.value;
  // Nobody reads: the transfer holds its window and the sockets' buffers, then waits.
  std::size_t last = 0;
  // The check counts as stalled once two polls 150 ms apart see the same nonzero byte count.
  LoopbackServer::eventually([&] {
    const std::size_t now = server.streamed();
    const bool still = now == last && now > 0;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return still;
  });
  EXPECT_LT(server.streamed(), 16u << 20) << "the body was not held back";

  std::vector<std::size_t> sizes;
  const std::string body = read_all(&sizes);
  ASSERT_EQ(body.size(), total);
  // Every 4099th byte is compared with the server's pattern, 12280 positions across the 48 MiB.
  for (std::size_t i = 0; i < total; i += 4099) ASSERT_EQ(body[i], test_support::pattern(i)) << i;
  // No chunk may exceed 256 KiB, half the configured window.
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 256u << 10);
}

TEST_F(HttpFacilityTest, CancelEndsTheTransferMidBody) {
  start();
  LoopbackServer server;
  auto head = open(request(server.base() + "/allowed/hang"));
  ASSERT_TRUE(head.ok) << head.value;
  // "/allowed/hang" never finishes, so the first read returns what has arrived with done false.
  auto first = call("http:read_body", {{"rid", m_rid}});
  ASSERT_TRUE(first.ok);
  EXPECT_FALSE(first.value["done"].get<bool>());

  // A read waiting for more data is answered by the cancel.
  auto pending = std::async(std::launch::async, [&] {
    return m_harness->call("main", "http:read_body", {{"rid", m_rid}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(call("http:cancel", {{"rid", m_rid}}).ok);
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // The dump is cut to 200 characters to keep a failure message short.
  EXPECT_EQ(r->value.dump().substr(0, 200), "\"request canceled\"");
  EXPECT_TRUE(LoopbackServer::eventually([&] { return server.aborted(); }))
      << "the connection stayed open";
  EXPECT_TRUE(call("http:cancel", {{"rid", m_rid}}).ok);  // a second cancel is harmless
}

TEST_F(HttpFacilityTest, CancelBodyEndsAWaitingRead) {
  start();
  LoopbackServer server;
  ASSERT_TRUE(open(request(server.base() + "/allowed/hang")).ok);
  ASSERT_TRUE(call("http:read_body", {{"rid", m_rid}}).ok);
  auto pending = std::async(std::launch::async, [&] {
    return m_harness->call("main", "http:read_body", {{"rid", m_rid}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(call("http:cancel_body", {{"rid", m_rid}}).ok);
  auto r = pending.get();
  ASSERT_TRUE(r && r->ok);
  // Unlike http:cancel, cancel_body answers the waiting read with an empty, finished chunk instead
  // of an error.
  EXPECT_EQ(r->value.dump().substr(0, 200), R"({"data":"","done":true})");
  EXPECT_TRUE(LoopbackServer::eventually([&] { return server.aborted(); }));
}

TEST_F(HttpFacilityTest, EveryRedirectTargetIsCheckedBeforeItIsFetched) {
  start();
  LoopbackServer server;
  const std::string base = server.base();
  const auto redirect = [&](const std::string& to, int code) {
    // The server's redirect route answers with the given status code and a Location of "to".
    return base + "/allowed/redirect?code=" + std::to_string(code) + "&to=" + to;
  };

  // Out of the scope: refused, and the target never sees a request.
  auto out = open(request(redirect("/forbidden/echo", 302)));
  ASSERT_FALSE(out.ok) << out.value.dump().substr(0, 400);
  EXPECT_EQ(out.value, "url not allowed on the configured scope: " + base + "/forbidden/echo");
  auto lan = open(request(redirect("http://192.168.1.5/allowed/echo", 301)));
  EXPECT_EQ(lan.value, "url not allowed on the configured scope: http://192.168.1.5/allowed/echo");
  // rfind at position 0 tests for the prefix: no request may have reached a /forbidden/ path.
  for (const auto& s : server.seen()) EXPECT_NE(s.target.rfind("/forbidden/", 0), 0u) << s.target;

  // 303 turns a POST into a GET without its body; 307 keeps both.
  struct Case {
    int code;
    const char* method;
    const char* body;
  };
  // A 302 after a POST also arrives as a GET without the body.
  for (const Case c : {Case{303, "GET", ""}, Case{307, "POST", "payload"}, Case{302, "GET", ""}}) {
    auto head = open(request(redirect("/allowed/echo", c.code),
                             {{"method", "POST"},
                              {"headers", headers({{"Content-Type", "text/plain"}})},
                              {"body", b64("payload")}}));
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["url"], base + "/allowed/echo");
    read_all();
    const auto last = server.seen().back();
    EXPECT_EQ(last.method, c.method) << c.code;
    EXPECT_EQ(last.body, c.body) << c.code;
  }

  // Credentials stay with their origin: 127.0.0.1 -> localhost is another origin.
  auto cross =
      open(request(redirect(server.base("localhost") + "/allowed/echo", 302),
                   {{"headers", headers({{"Authorization", "Bearer t"}, {"X-Keep", "1"}})}}));
  ASSERT_TRUE(cross.ok) << cross.value;
  read_all();
  const auto seen = server.seen();
  EXPECT_EQ(seen[seen.size() - 2].values("Authorization"), std::vector<std::string>{"Bearer t"});
  EXPECT_TRUE(seen.back().values("Authorization").empty());
  EXPECT_EQ(seen.back().values("X-Keep"), std::vector<std::string>{"1"});

  // A redirect loop ends.
  server.route("/allowed/loop", Canned{302, {{"Location", "/allowed/loop"}}, ""});
  // Each hop returns 302 to itself, so only the facility's redirect limit ends the chain.
  EXPECT_EQ(open(request(base + "/allowed/loop")).value, "too many redirects");
}

TEST_F(HttpFacilityTest, BadInputFailsAndSendsNothing) {
  start();
  LoopbackServer server;
  const std::string ok_url = server.base() + "/allowed/echo";
  struct Case {
    json args;
    std::string text;
  };
  const Case cases[] = {
      {request("not a url"), "invalid url not a url: "},
      {request(server.base() + "/forbidden/echo"),
       "url not allowed on the configured scope: " + server.base() + "/forbidden/echo"},
      {request("http://10.0.0.1:9/allowed/echo"),
       "url not allowed on the configured scope: http://10.0.0.1:9/allowed/echo"},
      {request("file:///etc/passwd"),
       "url not allowed on the configured scope: file:///etc/passwd"},
      {request(ok_url, {{"headers", headers({{"Bad Name", "x"}})}}),
       "invalid header name: Bad Name"},
      {request(ok_url, {{"headers", headers({{"X-A", "a\r\nInjected: 1"}})}}),
       "invalid header value for X-A"},
      {request(ok_url, {{"headers", headers({{"X-A", "a\nb"}})}}), "invalid header value for X-A"},
      {request(ok_url, {{"headers", json::array({json::array({"X-A"})})}}),
       "invalid args `headers`"},
      {request(ok_url, {{"method", "POST"}, {"body", "not base64!"}}),
       "the request body is not valid base64"},
      {request(ok_url, {{"body", b64("x")}}), "a GET request cannot have a body"},
      {request(ok_url, {{"method", "CONNECT"}}), "HTTP method CONNECT is not allowed"},
      {request(ok_url, {{"method", "GE T"}}), "invalid HTTP method: GE T"},
      {json{{"method", "GET"}},
       "invalid args `url` for command `http:fetch`: command http:fetch missing required key url"},
  };
  for (const auto& c : cases) {
    auto r = call("http:fetch", c.args);
    EXPECT_FALSE(r.ok) << c.args;
    ASSERT_TRUE(r.value.is_string()) << r.value;
    // Only the leading text is compared, since some messages go on with parser details.
    EXPECT_EQ(r.value.get<std::string>().substr(0, c.text.size()), c.text) << c.args;
  }
  // The short wait gives any request that slipped out time to reach the server before it is
  // checked for none.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server.seen().empty());
  // Unknown and wrongly typed rids fail with their own texts and send nothing either.
  EXPECT_EQ(call("http:send", {{"rid", 12345}}).value, "no request with id 12345");
  EXPECT_EQ(
      call("http:read_body", {{"rid", "x"}}).value,
      "invalid args `rid` for command `http:read_body`: invalid type: string \"x\", expected u64");
}

TEST_F(HttpFacilityTest, AGrantWithoutScopeAdmitsNoUrl) {
  start({}, loopback_acl(false));
  LoopbackServer server;
  EXPECT_EQ(call("http:fetch", request(server.base() + "/allowed/echo")).value,
            "url not allowed on the configured scope: " + server.base() + "/allowed/echo");
}

TEST_F(HttpFacilityTest, ConnectionFailuresReachSend) {
  start();
  unsigned short closed_port;
  {
    // The server closes when this block ends, so its port is expected to refuse connections.
    LoopbackServer gone;
    closed_port = gone.port();
  }
  auto head = open(request("http://127.0.0.1:" + std::to_string(closed_port) + "/allowed/echo"));
  ASSERT_FALSE(head.ok);
  // "onnect" matches a failure text that spells it "Connect" or "connect".
  EXPECT_NE(head.value.get<std::string>().find("onnect"), std::string::npos) << head.value;
}

class HttpsTest : public HttpFacilityTest {
 protected:
  // Every HTTPS test issues its server certificates from this authority.
  test_support::TestAuthority m_authority;
};

TEST_F(HttpsTest, CertificateAndHostNameAreChecked) {
  HttpOptions options;
  // The authority's CA file is trusted in addition to the system's authorities.
  options.extra_ca_file = m_authority.ca_file();
  start(options);
  LoopbackServer good(m_authority.server_context("IP:127.0.0.1,DNS:localhost"));
  auto head = open(request(good.base() + "/echo"));
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(head.value["status"], 200);
  EXPECT_EQ(json::parse(read_all())["method"], "GET");

  // A certificate for another name, from the same authority.
  LoopbackServer wrong_name(m_authority.server_context("DNS:elsewhere.example"));
  auto refused = open(request(wrong_name.base() + "/echo"));
  EXPECT_FALSE(refused.ok);
  // The name check fails during the handshake, so the server never records a request.
  EXPECT_TRUE(wrong_name.seen().empty());
}

TEST_F(HttpsTest, AnUnknownAuthorityIsRefused) {
  start();  // the system's authorities only
  LoopbackServer server(m_authority.server_context("IP:127.0.0.1"));
  auto head = open(request(server.base() + "/echo"));
  ASSERT_FALSE(head.ok);
  EXPECT_NE(head.value.get<std::string>().find("certificate"), std::string::npos) << head.value;
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace shell
