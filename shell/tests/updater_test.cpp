// The updater: version precedence, minisign checks, and the facility against an HTTPS feed on
// 127.0.0.1 whose certificate comes from an authority made in the test. Key pairs are made
// with the minisign tool into a temporary folder; no secret key is kept anywhere else.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "facilities/minisign.hpp"
#include "facilities/semver.hpp"
#include "shell/headless.hpp"
#include "shell/updater.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using headless::Harness;

// ---- helpers ----

std::string b64(std::string_view bytes) {
  // sodium_base64_encoded_len counts a terminating NUL, which sodium_bin2base64 writes, so the
  // last character is dropped to leave only the text. For example, 3 bytes give a length of 5 and
  // 4 characters of text.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The buffer is as long as the text, which is more than any decoding needs. len receives the
// decoded size, and only those bytes are kept.
std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                    text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

std::string read_file(const fs::path& p) {
  // Binary mode keeps bytes as they are, so program files compare byte for byte. A file that is
  // missing reads as empty.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Splits on '\n'. A final newline adds no empty last line, and a '\r' stays on its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// For text that ended with a newline this undoes lines, since each line gets its newline back.
std::string join_lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorting lets a test compare a folder's contents as one vector whatever order the directory
  // gives.
  std::sort(out.begin(), out.end());
  return out;
}

using test_support::TempDir;

// Runs a shell command with no input and with its output thrown away. Any nonzero status,
// including one for a tool that cannot be found, throws.
void run(const std::string& command) {
  const int rc = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  if (rc != 0) throw std::runtime_error("command failed: " + command);
}

// A minisign key pair made by the minisign tool, without a password.
struct KeyPair {
  fs::path pub, sec;
  std::string pub_file() const { return read_file(pub); }
  // The context's setting: base64 of the whole public key file.
  std::string setting() const { return b64(pub_file()); }
};

// The trusted comment form the updater expects: one version word and one platform word, for
// example "version:0.2.8 platform:linux-x86_64".
std::string release_comment(const std::string& version,
                            const std::string& platform = "linux-x86_64") {
  return "version:" + version + " platform:" + platform;
}

class Keys {
 public:
  // The pairs are made once per process, on first use, and every test shares the same two.
  static const Keys& get() {
    static const Keys keys;
    return keys;
  }
  // a is the pair whose public key start() gives the program as its update key; b is a second pair
  // the program does not know.
  KeyPair a, b;

  // The .minisig text of `data` signed with `key`; legacy signs the file itself ("Ed"),
  // otherwise its BLAKE2b-512 digest ("ED"). The trusted comment names the release.
  std::string sign(const KeyPair& key, std::string_view data, bool legacy = false,
                   const std::string& comment = release_comment("0.2.8")) const {
    // A process-wide counter names each data file, so no two signings share a file.
    static std::atomic<int> n{0};
    const fs::path file = m_dir.path() / ("data-" + std::to_string(n++));
    write_file(file, data);
    const fs::path sig = file.string() + ".minisig";
    // -l selects the legacy mode and -t sets the trusted comment. The comment is wrapped in single
    // quotes for the shell, so it must not contain one itself.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key.sec.string() + " -m " +
        file.string() + " -x " + sig.string() + " -t '" + comment + "'");
    return read_file(sig);
  }

 private:
  Keys() {
    a = make("a");
    b = make("b");
  }
  KeyPair make(const std::string& name) {
    KeyPair k{m_dir.path() / (name + ".pub"), m_dir.path() / (name + ".key")};
    // -W makes the key without a password, so signing asks for no input.
    run("minisign -G -W -p " + k.pub.string() + " -s " + k.sec.string());
    return k;
  }
  // The key and data files live in this folder, which goes when the function-local static is
  // destroyed at process exit.
  TempDir m_dir;
};

// A signature line rewritten: the same signature bytes, but claiming another key id.
std::string with_key_id(const std::string& sig_text, const std::string& pub_file) {
  // The second line of a .minisig decodes to a 2-byte algorithm, an 8-byte key id and then the
  // signature, and a public key's second line starts with the same algorithm and id. Copying bytes
  // 2 to 9 across makes the signature claim the other key's id while its bytes still come from the
  // first key. The id check then passes and the signature check must catch it.
  auto sig = lines(sig_text);
  std::string raw = unb64(sig[1]);
  const std::string key = unb64(lines(pub_file)[1]);
  raw.replace(2, 8, key.substr(2, 8));
  sig[1] = b64(raw);
  return join_lines(sig);
}

// Only the third line changes. The global signature on the fourth line still covers the old
// comment, so verification has to fail there.
std::string with_trusted_comment(const std::string& sig_text, const std::string& comment) {
  auto sig = lines(sig_text);
  sig[2] = "trusted comment: " + comment;
  return join_lines(sig);
}

// Formats an id the same way the verifier's messages do, so tests can build the exact error text
// they expect.
std::string key_id_of(const KeyPair& k) {
  return minisign::key_id_text(minisign::parse_public_key(k.pub_file())->key_id);
}

// ---- the feed: an HTTPS server on 127.0.0.1 ----

struct Route {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Lets a route promise more bytes than it sends. Since the server closes after the body, the
  // client sees the download end early.
  std::optional<std::size_t> declared_length;  // Content-Length sent; default: the body's
  bool no_length = false;                      // the body ends when the connection does
  // Time waited before answering, in 20 ms steps, cut short once the server is stopping.
  std::chrono::milliseconds delay{0};
};

Route answer(std::string body, unsigned status = 200) {
  Route r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A redirect has an empty body, and a Content-Length of 0 is still sent with it.
Route redirect(unsigned status, std::string location) {
  Route r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// A blocking HTTPS server that reads one request per connection and serves each connection on a
// thread of its own. It can answer with a false Content-Length or with none, which is why the feed
// does not use the loopback server. The accept thread starts the session threads, and the
// destructor joins them all.
class FeedServer {
 public:
  explicit FeedServer(std::shared_ptr<asio::ssl::context> tls)
      : m_tls(std::move(tls)),
        m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    m_thread = std::thread([this] { accept_loop(); });
  }
  // The accept thread sits in a blocking accept. Setting m_stop and then connecting once wakes it,
  // and it sees the flag and returns. Sessions still sleeping through a delay see the same flag
  // and stop early.
  ~FeedServer() {
    m_stop = true;
    tcp::socket wake(m_io);
    boost::system::error_code ec;
    wake.connect(m_acceptor.local_endpoint(), ec);
    m_thread.join();
    std::lock_guard l(m_mutex);
    // The accept thread is already joined, so no session is added while these threads are joined.
    for (auto& t : m_sessions) t.join();
  }

  unsigned short port() const { return m_acceptor.local_endpoint().port(); }
  std::string url(std::string_view path, std::string_view host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
  }
  void route(const std::string& path, Route r) {
    std::lock_guard l(m_mutex);
    m_routes[path] = std::move(r);
  }
  // A copy of every target read so far, in arrival order. A connection that fails its handshake
  // never adds one.
  std::vector<std::string> requested() {
    std::lock_guard l(m_mutex);
    return m_requested;
  }
  void forget_requests() {
    std::lock_guard l(m_mutex);
    m_requested.clear();
  }

 private:
  // A failed accept is retried unless the server is stopping. The flag is also checked after
  // accept, because the destructor's wake-up connection is accepted without error.
  void accept_loop() {
    while (!m_stop) {
      tcp::socket socket(m_io);
      boost::system::error_code ec;
      m_acceptor.accept(socket, ec);
      if (m_stop) return;
      if (ec) continue;
      std::lock_guard l(m_mutex);
      // Each accepted socket gets a thread of its own, kept in m_sessions for the destructor to
      // join.
      m_sessions.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // Reads exactly one request. If the handshake or the read fails, the connection is dropped and
  // nothing is recorded, which is why the certificate tests find no requests.
  void serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *m_tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(stream, buffer, req, ec);
    if (ec) return;
    const std::string target(req.target());
    std::optional<Route> r;
    {
      std::lock_guard l(m_mutex);
      m_requested.push_back(target);
      if (auto it = m_routes.find(target); it != m_routes.end()) r = it->second;
    }
    // A path with no route is answered with 404 and a short body.
    if (!r) r = answer("no such file", 404);
    for (auto waited = std::chrono::milliseconds(0); waited < r->delay && !m_stop;
         waited += std::chrono::milliseconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The reason phrase only follows the status range: 200 gives OK, 302 gives Moved and 404 gives
    // Failed.
    std::string head = "HTTP/1.1 " + std::to_string(r->status) + " " +
                       (r->status == 200  ? "OK"
                        : r->status < 400 ? "Moved"
                                          : "Failed") +
                       "\r\n";
    for (const auto& [n, v] : r->headers) head += n + ": " + v + "\r\n";
    // Content-Length is the declared length when one is set, otherwise the body's size. With
    // no_length it is left out, and the closing connection marks where the body ends.
    if (!r->no_length)
      head +=
          "Content-Length: " + std::to_string(r->declared_length.value_or(r->body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    // The head and the body go out in a single write.
    asio::write(stream, asio::buffer(head + r->body), ec);
    // One close_notify without waiting for the client's: the body ends here.
    SSL_shutdown(stream.native_handle());
    // Closing both directions of the TCP socket ends the stream for a client that reads until the
    // end.
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  std::shared_ptr<asio::ssl::context> m_tls;
  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::thread> m_sessions;
  std::map<std::string, Route> m_routes;
  std::vector<std::string> m_requested;
};

// ---- versions ----

TEST(SemverTest, PrecedenceFollowsTheStandardOrder) {
  // Each entry ranks below every later one.
  const std::vector<std::string> ordered = {"0.2.6",
                                            "0.2.7-0",
                                            "0.2.7-alpha",
                                            "0.2.7-alpha.1",
                                            "0.2.7-alpha.beta",
                                            "0.2.7-beta",
                                            "0.2.7-beta.2",
                                            "0.2.7-beta.11",
                                            "0.2.7-rc.1",
                                            "0.2.7",
                                            "0.2.8",
                                            "0.10.0",
                                            "1.0.0-rc.1",
                                            "1.0.0",
                                            "1.9.0",
                                            "1.10.0",
                                            "1.11.0",
                                            "2.0.0",
                                            "18446744073709551615.0.0"};
  // Every pair is compared, each in both orders and each entry with itself. The expected result is
  // the order of the two indices, i <=> j.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      const auto a = semver::parse(ordered[i]), b = semver::parse(ordered[j]);
      ASSERT_TRUE(a && b) << ordered[i] << " / " << ordered[j];
      EXPECT_EQ(semver::compare(*a, *b), i <=> j) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Build metadata plays no part; numeric identifiers beyond 64 bits still compare as numbers.
  EXPECT_EQ(semver::compare(*semver::parse("1.0.0+a.1"), *semver::parse("1.0.0+b")),
            std::strong_ordering::equal);
  // A 20-digit identifier against a 21-digit one: as numbers the shorter is smaller, while as text
  // '9' would rank above '1'.
  EXPECT_EQ(semver::compare(*semver::parse("1.0.0-99999999999999999999"),
                            *semver::parse("1.0.0-100000000000000000000")),
            std::strong_ordering::less);
  // 2 ranks below 10 as numbers, though "2" sorts after "10" as text.
  EXPECT_EQ(semver::compare(*semver::parse("1.0.0-2"), *semver::parse("1.0.0-10")),
            std::strong_ordering::less);
}

TEST(SemverTest, AcceptsOnlyTheStandardGrammar) {
  for (const char* ok : {"0.0.0", "1.2.3-0a", "1.0.0-x-y-z.--",
                         "1.0.0+0.build.1-rc.10000aaa-kk-0.1", "1.2.3-rc.1+build.007"})
    EXPECT_TRUE(semver::parse(ok)) << ok;
  // The refusals include leading zeros in numbers and in numeric prerelease parts, empty
  // identifiers, spaces around the version and a v prefix. They also include a non-ASCII character
  // and a major number one above the largest 64-bit value, which the ordered list above accepts.
  for (const char* bad :
       {"",        "1",        "1.2",        "1.2.3.4", "v1.2.3",
        " 1.2.3",  "1.2.3 ",   "01.2.3",     "1.02.3",  "1.2.03",
        "1.2.3-",  "1.2.3-01", "1.2.3-a..b", "1.2.3+",  "1.2.3+a+b",
        "1.2.3-é", "1.2.-3",   "-1.2.3",     "1..3",    "18446744073709551616.0.0",
        "latest"})
    EXPECT_FALSE(semver::parse(bad)) << bad;
}

// ---- signatures ----

TEST(MinisignTest, ChecksKeySignatureAndTrustedComment) {
  const Keys& keys = Keys::get();
  // The data is just over 5000 bytes, so the prehashed and legacy modes both sign a file of some
  // size.
  const std::string data = "the new program\n" + std::string(5000, 'x');
  const auto key = minisign::parse_public_key(keys.a.pub_file());
  ASSERT_TRUE(key) << key.error();
  // Signed in the default prehashed mode and with the default trusted comment.
  const std::string prehashed = keys.sign(keys.a, data);
  const std::string by_b = keys.sign(keys.b, data);
  // An empty error means the case must verify.
  struct Case {
    const char* name;
    std::string sig;
    std::string data;
    std::optional<std::string> error;
  } cases[] = {
      {"prehashed", prehashed, data, std::nullopt},
      {"legacy", keys.sign(keys.a, data, true), data, std::nullopt},
      {"another key", by_b, data,
       "the update is signed with another key (key id " + key_id_of(keys.b) + ", expected " +
           key_id_of(keys.a) + ")"},
      {"forged with our key id", with_key_id(by_b, keys.a.pub_file()), data,
       "the update's signature does not match the downloaded file"},
      {"file altered", prehashed, data + "!",
       "the update's signature does not match the downloaded file"},
      {"legacy, file altered", keys.sign(keys.a, data, true), "X" + data.substr(1),
       "the update's signature does not match the downloaded file"},
      {"trusted comment altered", with_trusted_comment(prehashed, "test release, reviewed"), data,
       "the trusted comment of the update's signature is not signed by the update key"},
  };
  // Every case must parse. Failures are expected only at verify, and the expected texts show its
  // order: "another key" fails on the id, the forged case passes the id and fails on the
  // signature, and an intact file with an edited comment fails only on the comment.
  for (const auto& c : cases) {
    const auto sig = minisign::parse_signature(c.sig);
    ASSERT_TRUE(sig) << c.name << ": " << sig.error();
    const auto r = minisign::verify(*key, *sig, c.data);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
  }
}

TEST(MinisignTest, RefusesFilesThatAreNotSignaturesOrKeys) {
  const Keys& keys = Keys::get();
  // A real signature split into its four lines, which the cases below spoil one at a time.
  const auto good = lines(keys.sign(keys.a, "data"));
  const auto replaced = [&](std::size_t i, std::string line) {
    auto ls = good;
    ls[i] = std::move(line);
    return join_lines(ls);
  };
  // Replacing the first two decoded bytes keeps 74 bytes but sets an algorithm that is neither Ed
  // nor ED.
  std::string raw = unb64(good[1]);
  raw.replace(0, 2, "Ex");
  const std::string prefix = "the update's signature is not a minisign signature: ";
  // substr(0, 40) leaves 40 base64 characters, which is 30 bytes instead of 74. Dropping four
  // characters from the global signature removes three bytes, so it is no longer 64 bytes.
  const std::pair<std::string, std::string> bad_sigs[] = {
      {"", "it does not have the four lines of a signature file"},
      {join_lines({good[0], good[1], good[2]}),
       "it does not have the four lines of a signature file"},
      {replaced(0, "comment: x"), "its first line is not an untrusted comment"},
      {replaced(1, "not base64!"), "its signature line is not base64 of 74 bytes"},
      {replaced(1, good[1].substr(0, 40)), "its signature line is not base64 of 74 bytes"},
      {replaced(1, b64(raw)), "its algorithm is neither Ed nor ED"},
      {replaced(2, "comment: x"), "its third line is not a trusted comment"},
      {replaced(3, good[3].substr(4)), "its global signature is not base64 of 64 bytes"},
  };
  for (const auto& [text, why] : bad_sigs) {
    const auto r = minisign::parse_signature(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), prefix + why);
  }
  // A file written with CR LF line ends is the same signature.
  std::string crlf;
  for (const auto& l : good) crlf += l + "\r\n";
  EXPECT_TRUE(minisign::parse_signature(crlf));

  // A key setting is base64 of the whole public key file, so the bad keys are made by encoding
  // altered files. The first encodes only the key line, one line where two are needed.
  const auto pub = lines(keys.a.pub_file());
  const std::string key_prefix = "the update public key is not a minisign public key: ";
  const std::pair<std::string, std::string> bad_keys[] = {
      {b64(pub[1]), "it is not a comment line and a key line"},
      {b64("comment\n" + pub[1] + "\n"), "its first line is not an untrusted comment"},
      {b64(pub[0] + "\n" + pub[1].substr(4) + "\n"), "its key line is not base64 of 42 bytes"},
      {"not base64 at all", "the setting is not base64"},
  };
  for (const auto& [setting, why] : bad_keys) {
    const auto r = minisign::parse_public_key_base64(setting);
    ASSERT_FALSE(r) << setting;
    EXPECT_EQ(r.error(), key_prefix + why);
  }
  const auto parsed = minisign::parse_public_key_base64(keys.a.setting());
  ASSERT_TRUE(parsed);
  // minisign names the key in its comment by the id it carries.
  EXPECT_NE(pub[0].find(minisign::key_id_text(parsed->key_id)), std::string::npos);
}

TEST(MinisignTest, WritesKeyIdsAsMinisignDoes) {
  // The id's bytes are a little-endian number, written in hex without leading zeros.
  EXPECT_EQ(minisign::key_id_text({0x8A, 0xA5, 0xEE, 0x31, 0xEA, 0xC5, 0xB8, 0xC2}),
            "C2B8C5EA31EEA58A");
  // The high byte is zero, so the text has 14 hex digits instead of 16.
  EXPECT_EQ(minisign::key_id_text({0x16, 0x06, 0x7F, 0xD7, 0x84, 0xA6, 0xFD, 0x00}),
            "FDA684D77F0616");
  // An empty id is the number zero and is written as "0".
  EXPECT_EQ(minisign::key_id_text({}), "0");
}

// ---- the facility ----

constexpr const char* kChannel = "updater://download/test";

// SetUpTestSuite makes one authority and one feed for every test in the suite. Each test gets its
// own folder holding a program file for the updater to replace.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_authority = new test_support::TestAuthority();
    // The feed's certificate names only localhost.
    s_server = new FeedServer(s_authority->server_context("DNS:localhost"));
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_authority;
  }

  void SetUp() override {
    // The program to be replaced is a copy of /bin/true with mode 0751, so tests can check that an
    // install brings the new bytes and keeps the mode.
    m_program = m_dir.path() / "kavrel";
    m_old_program = read_file("/bin/true");
    write_file(m_program, m_old_program);
    fs::permissions(m_program, fs::perms(0751));
    // The new build: other bytes, large enough to arrive in several chunks.
    std::mt19937 rng(7);
    // Seed 7 makes the new build the same bytes on every run.
    m_new_program = m_old_program + "\nnew build\n";
    while (m_new_program.size() < 300000) m_new_program += static_cast<char>(rng());
    // The feed outlives each test, so earlier requests are cleared here. Routes stay, and each
    // test publishes what it needs.
    server().forget_requests();
  }

  FeedServer& server() { return *s_server; }
  const Keys& keys() { return Keys::get(); }

  // The defaults used by start: one HTTPS endpoint on the feed, running version 0.2.7, the test
  // authority trusted and one platform. An empty optional leaves the facility's own default in
  // place.
  struct Config {
    std::vector<std::string> endpoints;
    std::string version = "0.2.7";
    bool trust_authority = true;
    std::vector<std::string> platforms = {"linux-x86_64"};
    std::optional<fs::path> install_path;
    std::optional<std::size_t> max_download_bytes;
    std::optional<std::chrono::milliseconds> download_time_limit;
  };
  Config config() {
    Config c;
    c.endpoints = {server().url("/files/latest.json")};
    return c;
  }

  // Builds a context with a main window allowed to call the four updater commands, the public key
  // of pair a as the update key, and options aimed at the test's program file. A harness that
  // fails to start throws with its error.
  std::unique_ptr<Harness> start(const Config& c) {
    Context ctx;
    ctx.identity.version = c.version;
    ctx.windows = {WindowConfig{}};
    ctx.updater.endpoints = c.endpoints;
    ctx.updater.pubkey = keys().a.setting();
    auto acl = std::make_shared<Acl>();
    for (const char* cmd :
         {"updater:check", "updater:download", "updater:install", "updater:download_and_install"})
      acl->allowed[cmd] = {Grant{{"main"}, {}, true, std::nullopt}};
    ctx.acl = acl;
    UpdaterOptions options;
    options.install_path = c.install_path.value_or(m_program);
    // Without this file the feed's certificate leads back to an authority the program does not
    // know.
    if (c.trust_authority) options.extra_ca_file = s_authority->ca_file();
    options.platforms = c.platforms;
    if (c.max_download_bytes) options.max_download_bytes = *c.max_download_bytes;
    if (c.download_time_limit) options.download_time_limit = *c.download_time_limit;
    Builder b;
    b.plugin(updater_facility(options));
    auto h = Harness::start(std::move(b), std::move(ctx));
    if (!h) throw std::runtime_error(h.error());
    return std::move(*h);
  }
  std::unique_ptr<Harness> start() { return start(config()); }

  // A manifest with a single platform entry and fixed notes and date. The version is given apart
  // from the signature, so a test can make the two disagree.
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature,
                              const std::string& platform = "linux-x86_64") {
    return json{{"version", version},
                {"notes", "Fixes"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }

  // Serves a release whose build is `bytes`, signed as given.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature,
               Route file = {}) {
    // The route's body is always replaced by bytes, but its status, headers, length and delay are
    // kept. A test can therefore serve the build slowly, without a length or with a false one. The
    // manifest points at the file through a localhost URL.
    file.body = bytes;
    server().route("/files/kavrel-new", file);
    server().route("/files/latest.json",
                   answer(manifest(version, server().url("/files/kavrel-new"), signature)));
  }
  void publish_signed(const std::string& version = "0.2.8") {
    // The default signature names 0.2.8 and linux-x86_64. With "0.2.7" the manifest disagrees with
    // it, but 0.2.7 is not newer than the running version, so nothing gets as far as the
    // signature.
    publish(version, m_new_program, keys().sign(keys().a, m_new_program));
  }

  static headless::CallResult call(Harness& h, const std::string& name,
                                   json args = json::object()) {
    // Calls as the main window and waits up to 20 seconds. Getting no answer at all throws, while
    // an error answer comes back with ok set to false.
    auto r = h.call("main", name, std::move(args), std::chrono::seconds(20));
    if (!r) throw std::runtime_error(name + " gave no answer");
    return *r;
  }

  // Every event the main window received on one channel, in the order they arrived.
  static std::vector<json> events_on(Harness& h, const std::string& channel) {
    std::vector<json> out;
    const auto record = h.window("main");
    for (const auto& [name, payload] : record->events)
      if (name == channel) out.push_back(payload);
    return out;
  }

  // The program's bytes are unchanged and it is still the only file in the folder, so no partial
  // download or spare copy was left beside it.
  void expect_old_program_intact() {
    EXPECT_EQ(read_file(m_program), m_old_program);
    EXPECT_EQ(listing(m_dir.path()), std::vector<std::string>{"kavrel"});
  }

  static test_support::TestAuthority* s_authority;
  static FeedServer* s_server;
  TempDir m_dir;
  fs::path m_program;
  std::string m_old_program, m_new_program;
};

test_support::TestAuthority* UpdaterTest::s_authority = nullptr;
FeedServer* UpdaterTest::s_server = nullptr;

TEST_F(UpdaterTest, CheckOffersOnlyANewerRelease) {
  auto h = start();
  const std::string url = server().url("/files/kavrel-new");
  // Only versions above the running 0.2.7 are offered. A prerelease of 0.2.7 ranks below it, and
  // 0.2.7+build.5 ranks equal to it because build metadata is ignored.
  const std::pair<const char*, bool> cases[] = {
      {"0.2.8", true},  {"0.3.0-beta.1", true}, {"1.0.0", true},   {"0.2.7", false},
      {"0.2.6", false}, {"0.2.7-rc.1", false},  {"0.1.99", false}, {"0.2.7+build.5", false},
  };
  for (const auto& [version, offered] : cases) {
    // Each signature names its own case's version, so the check gets past the signature's version
    // test.
    const std::string sig = keys().sign(keys().a, "x", false, release_comment(version));
    server().route("/files/latest.json", answer(manifest(version, url, sig)));
    const auto r = call(*h, "updater:check", {{"timeoutMs", 30000}});
    ASSERT_TRUE(r.ok) << version << ": " << r.value;
    // An offer carries only the version, the notes and the date, not the URL or the signature.
    if (offered)
      EXPECT_EQ(
          r.value.dump(),
          json({{"version", version}, {"notes", "Fixes"}, {"date", "2026-12-01T10:00:00Z"}}).dump())
          << version;
    else
      EXPECT_TRUE(r.value.is_null()) << version << ": " << r.value;
  }
  // The running version is compared as a semantic version too.
  auto odd = config();
  // "0.2" lacks a patch number, so the check fails on the running version itself.
  odd.version = "0.2";
  auto h2 = start(odd);
  const auto r = call(*h2, "updater:check");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "this program's version `0.2` is not a semantic version");
}

TEST_F(UpdaterTest, CheckFailsClearlyOnABadManifest) {
  auto h = start();
  const std::string sig = keys().sign(keys().a, "x");
  const std::string url = server().url("/files/kavrel-new");
  json full = json::parse(manifest("0.2.8", url, sig));
  // without drops one key and with replaces the value at a JSON pointer, each working on a fresh
  // copy of a valid manifest.
  const auto without = [&](const char* key) {
    json m = full;
    m.erase(key);
    return m.dump();
  };
  const auto with = [&](const json::json_pointer& at, json value) {
    json m = full;
    m[at] = std::move(value);
    return m.dump();
  };
  // A wrong type reads as missing: version 28, a number, gives the same error as no version, and
  // platforms as an array gives the same as no platforms. A day that its month does not have is
  // refused, so pub_date is checked as a real date and not only by its shape.
  const std::pair<std::string, std::string> cases[] = {
      {"<html>not json</html>", "the update manifest is not JSON"},
      {"[1, 2]", "the update manifest is not a JSON object"},
      {without("version"), "the update manifest lacks the text field `version`"},
      {with("/version"_json_pointer, 28), "the update manifest lacks the text field `version`"},
      {without("notes"), "the update manifest lacks the text field `notes`"},
      {without("pub_date"), "the update manifest lacks the text field `pub_date`"},
      {without("platforms"), "the update manifest lacks the object field `platforms`"},
      {with("/platforms"_json_pointer, json::array()),
       "the update manifest lacks the object field `platforms`"},
      {with("/version"_json_pointer, "v0.2.8"),
       "the update manifest's version `v0.2.8` is not a semantic version"},
      {with("/version"_json_pointer, "0.2.8.1"),
       "the update manifest's version `0.2.8.1` is not a semantic version"},
      {with("/pub_date"_json_pointer, "2026-02-30T10:00:00Z"),
       "the update manifest's `pub_date` `2026-02-30T10:00:00Z` is not an RFC 3339 date and time"},
      {with("/pub_date"_json_pointer, "yesterday"),
       "the update manifest's `pub_date` `yesterday` is not an RFC 3339 date and time"},
      {with("/platforms/linux-x86_64"_json_pointer, "https://example.invalid/k"),
       "the update manifest's platform `linux-x86_64` is not an object"},
      {with("/platforms/linux-x86_64"_json_pointer, {{"signature", sig}}),
       "the update manifest's platform `linux-x86_64` lacks the text field `url`"},
      {with("/platforms/linux-x86_64"_json_pointer, {{"url", url}}),
       "the update manifest's platform `linux-x86_64` lacks the text field `signature`"},
      {with("/platforms/linux-x86_64/url"_json_pointer, "http://localhost:1/files/kavrel-new"),
       "the update's download URL is not an HTTPS URL: http://localhost:1/files/kavrel-new"},
      {with("/platforms/linux-x86_64/url"_json_pointer, "/files/kavrel-new"),
       "the update's download URL is not an HTTPS URL: /files/kavrel-new"},
      {with("/platforms/linux-x86_64/signature"_json_pointer, b64(sig)),
       "the update's signature is not a minisign signature: it does not have the four lines of a "
       "signature file"},
  };
  // One harness serves every case; only the manifest route changes between them.
  for (const auto& [body, error] : cases) {
    server().route("/files/latest.json", answer(body));
    const auto r = call(*h, "updater:check", {{"timeoutMs", 30000}});
    EXPECT_FALSE(r.ok) << body;
    EXPECT_EQ(r.value, error) << body;
  }
  // Other offsets and fractions are RFC 3339 too.
  for (const char* date : {"2026-12-01T10:00:00+02:00", "2024-02-29t23:59:60.123-11:30"}) {
    // A positive offset, a lower-case t, a leap second with a fraction, and a half-hour negative
    // offset are all accepted.
    server().route("/files/latest.json", answer(with("/pub_date"_json_pointer, date)));
    EXPECT_TRUE(call(*h, "updater:check").ok) << date;
  }
}

TEST_F(UpdaterTest, NamesThePlatformKeysItTried) {
  const std::string sig = keys().sign(keys().a, "x");
  const std::string url = server().url("/files/kavrel-new");
  server().route("/files/latest.json", answer(manifest("0.2.8", url, sig, "windows-x86_64")));
  {
    auto h = start();
    const auto r = call(*h, "updater:check");
    // With one platform set, the error names that platform alone.
    EXPECT_EQ(r.value,
              "the platform `linux-x86_64` was not found in the response `platforms` object");
  }
  auto several = config();
  // Keys are tried in list order. When none is found, the error lists them all in a bracketed,
  // quoted form.
  several.platforms = {"linux-x86_64-appimage", "linux-x86_64"};
  {
    auto h = start(several);
    const auto r = call(*h, "updater:check");
    EXPECT_EQ(r.value,
              "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were "
              "found in the response `platforms` object");
  }
  // A later key of the list is taken when an earlier one is missing.
  server().route("/files/latest.json", answer(manifest("0.2.8", url, sig, "linux-x86_64")));
  auto h = start(several);
  EXPECT_TRUE(call(*h, "updater:check").ok);
  // No release newer than this one: no platform is looked for.
  server().route("/files/latest.json", answer(manifest("0.2.7", url, sig, "windows-x86_64")));
  EXPECT_TRUE(call(*h, "updater:check").value.is_null());
}

TEST_F(UpdaterTest, EndpointsMustBeSetAndHttps) {
  auto none = config();
  none.endpoints = {};
  auto h = start(none);
  for (const char* cmd : {"updater:check", "updater:download_and_install", "updater:download"}) {
    const auto r = call(*h, cmd);
    EXPECT_FALSE(r.ok) << cmd;
    // Every command that needs the feed refuses in the same way when no endpoint is set.
    EXPECT_EQ(r.value, "Updater does not have any endpoints set.") << cmd;
  }
  auto plain = config();
  plain.endpoints = {"http://localhost:" + std::to_string(server().port()) + "/files/latest.json"};
  auto h2 = start(plain);
  const auto r = call(*h2, "updater:check");
  EXPECT_EQ(r.value, "the update endpoint is not an HTTPS URL: " + plain.endpoints[0]);
  // SetUp cleared the list, so this shows that no request from the http endpoint reached the feed.
  EXPECT_TRUE(server().requested().empty());
}

TEST_F(UpdaterTest, ChecksCertificatesAndHostNames) {
  publish_signed();
  // The feed's certificate is from an authority the program does not know.
  auto untrusted = config();
  untrusted.trust_authority = false;
  auto h = start(untrusted);
  auto r = call(*h, "updater:check");
  EXPECT_FALSE(r.ok);
  // Only the start of the error is fixed; the rest comes from the TLS layer.
  EXPECT_EQ(r.value.get<std::string>().rfind("could not fetch " + untrusted.endpoints[0] + ": ", 0),
            0u)
      << r.value;
  // The certificate names "localhost", not the address.
  auto by_address = config();
  by_address.endpoints = {server().url("/files/latest.json", "127.0.0.1")};
  auto h2 = start(by_address);
  r = call(*h2, "updater:check");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.value.get<std::string>().rfind("could not fetch " + by_address.endpoints[0] + ": ", 0), 0u)
      << r.value;
  // Neither connection got as far as a request.
  EXPECT_TRUE(server().requested().empty());
}

TEST_F(UpdaterTest, FollowsRedirectsOnlyToHttps) {
  publish_signed();
  auto h = start();
  // The relative Location resolves against the feed's HTTPS URL, so following it stays on HTTPS.
  server().route("/files/moved.json", redirect(302, "/files/latest.json"));
  // The redirect to plain HTTP is refused by its scheme, and the error quotes the URL in full.
  server().route("/files/to-plain.json", redirect(301, "http://localhost:1/files/latest.json"));
  auto c = config();
  c.endpoints = {server().url("/files/moved.json")};
  auto moved = start(c);
  const auto r = call(*moved, "updater:check");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["version"], "0.2.8");

  c.endpoints = {server().url("/files/to-plain.json")};
  auto plain = start(c);
  const auto r2 = call(*plain, "updater:check");
  EXPECT_FALSE(r2.ok);
  EXPECT_EQ(r2.value,
            "the update server redirected to a URL that is not HTTPS: "
            "http://localhost:1/files/latest.json");
}

TEST_F(UpdaterTest, CheckKeepsToItsTimeLimit) {
  publish_signed();
  // The signature "x" is never examined: the answer takes 3 s and the check gives up at 300 ms.
  Route slow = answer(manifest("0.2.8", server().url("/files/kavrel-new"), "x"));
  slow.delay = std::chrono::milliseconds(3000);
  server().route("/files/slow.json", slow);
  auto c = config();
  c.endpoints = {server().url("/files/slow.json")};
  auto h = start(c);
  const auto begun = std::chrono::steady_clock::now();
  const auto r = call(*h, "updater:check", {{"timeoutMs", 300}});
  // Finishing under 2 s, well short of the 3 s delay, shows that the limit cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2000));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "the update check did not finish within 300 ms");
  // A limit of zero is refused as a bad argument.
  const auto bad = call(*h, "updater:check", {{"timeoutMs", 0}});
  EXPECT_EQ(bad.value,
            "invalid args `timeoutMs` for command `updater:check`: a time limit must be positive");
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsOverTheProgram) {
  struct Case {
    const char* name;
    bool legacy;
    bool length_known;
  } cases[] = {{"prehashed, with a length", false, true}, {"legacy, no length", true, false}};
  for (const auto& c : cases) {
    // The previous case replaced the program, so each case restores the old build and its mode.
    write_file(m_program, m_old_program);
    fs::permissions(m_program, fs::perms(0751));
    Route file;
    file.no_length = !c.length_known;
    publish("0.2.8", m_new_program, keys().sign(keys().a, m_new_program, c.legacy), file);
    auto h = start();
    const auto r = call(*h, "updater:download_and_install", {{"channel", kChannel}});
    ASSERT_TRUE(r.ok) << c.name << ": " << r.value;
    EXPECT_TRUE(r.value.is_null());

    EXPECT_EQ(read_file(m_program), m_new_program) << c.name;
    // The mode 0751 set in SetUp survives the replacement.
    EXPECT_EQ(fs::status(m_program).permissions(), fs::perms(0751)) << c.name;
    EXPECT_EQ(listing(m_dir.path()), std::vector<std::string>{"kavrel"}) << c.name;

    // Started with the length, chunks that add up to the file, then Finished.
    const auto events = events_on(*h, kChannel);
    // The events must include Started, at least two Progress events and Finished.
    ASSERT_GE(events.size(), 4u) << c.name;
    // contentLength is null when the server sent no length.
    const json length = c.length_known ? json(m_new_program.size()) : json(nullptr);
    EXPECT_EQ(events.front().dump(),
              json({{"event", "Started"}, {"data", {{"contentLength", length}}}}).dump());
    EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
    std::size_t sum = 0;
    // Every event strictly between the first and the last must be Progress, carrying only
    // chunkLength.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["event"], "Progress") << events[i];
      ASSERT_EQ(events[i]["data"].size(), 1u);
      sum += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(sum, m_new_program.size()) << c.name;
    // Relaunching is the page's call to the process facility, not the updater's.
    EXPECT_FALSE(h->restarted()) << c.name;
  }
}

TEST_F(UpdaterTest, BadDownloadsLeaveTheProgramAlone) {
  const std::string good_sig = keys().sign(keys().a, m_new_program);
  Route truncated;
  // Promises 1000 bytes more than it sends, and the server's close after the body makes the
  // download end short.
  truncated.declared_length = m_new_program.size() + 1000;
  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    Route file;
    std::string error;
  } cases[] = {
      {"signed by another key",
       m_new_program,
       keys().sign(keys().b, m_new_program),
       {},
       "the update is signed with another key (key id " + key_id_of(keys().b) + ", expected " +
           key_id_of(keys().a) + ")"},
      {"forged under our key id",
       m_new_program,
       with_key_id(keys().sign(keys().b, m_new_program), keys().a.pub_file()),
       {},
       "the update's signature does not match the downloaded file"},
      {"altered after signing",
       m_new_program.substr(0, 1000) + "?" + m_new_program.substr(1001),
       good_sig,
       {},
       "the update's signature does not match the downloaded file"},
      {"trusted comment altered",
       m_new_program,
       with_trusted_comment(good_sig, "build 2"),
       {},
       "the trusted comment of the update's signature is not signed by the update key"},
      {"truncated", m_new_program, good_sig, truncated,
       "the download of the update ended early: " + std::to_string(m_new_program.size()) + " of " +
           std::to_string(m_new_program.size() + 1000) + " bytes arrived"},
      {"redirected to plain HTTP", "", good_sig,
       redirect(302, "http://localhost:1/files/kavrel-new"),
       "the update server redirected to a URL that is not HTTPS: "
       "http://localhost:1/files/kavrel-new"},
      {"not found", "", good_sig, answer("", 404),
       "the update server answered " + server().url("/files/kavrel-new") + " with HTTP status 404"},
  };
  // One harness runs every case in turn, and each case must leave the program as it was.
  auto h = start();
  for (auto& c : cases) {
    // For the redirect and 404 cases the build is empty, and the route supplies the status.
    c.file.body = c.bytes;
    publish("0.2.8", c.bytes, c.signature, c.file);
    const auto r = call(*h, "updater:download_and_install", {{"channel", kChannel}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value, c.error) << c.name;
    expect_old_program_intact();
  }
  // No case ever reached Finished, even the altered build whose bytes all arrived, so Finished
  // comes only after verification.
  for (const auto& e : events_on(*h, kChannel)) EXPECT_NE(e["event"], "Finished") << e;

  // Nothing newer on offer: nothing to download.
  publish_signed("0.2.7");
  const auto r = call(*h, "updater:download_and_install", {{"channel", kChannel}});
  EXPECT_EQ(r.value, "there is no newer release to install");
  expect_old_program_intact();
}

TEST_F(UpdaterTest, DownloadKeepsTheBuildUntilInstall) {
  publish_signed();
  auto h = start();
  // Before any download there is no id to install.
  EXPECT_EQ(call(*h, "updater:install", {{"id", 1}}).value, "no downloaded update with id 1");
  const auto d = call(*h, "updater:download", {{"channel", kChannel}});
  ASSERT_TRUE(d.ok) << d.value;
  // A download answers with an unsigned number as its id.
  ASSERT_TRUE(d.value.is_number_unsigned()) << d.value;
  EXPECT_EQ(events_on(*h, kChannel).back().dump(), R"({"event":"Finished"})");
  // Downloaded and verified, but not yet installed.
  expect_old_program_intact();

  // The id goes back as the same JSON number that was received.
  const auto i = call(*h, "updater:install", {{"id", d.value}});
  ASSERT_TRUE(i.ok) << i.value;
  EXPECT_EQ(read_file(m_program), m_new_program);
  EXPECT_EQ(fs::status(m_program).permissions(), fs::perms(0751));
  // The kept build is gone once installed.
  EXPECT_EQ(call(*h, "updater:install", {{"id", d.value}}).value,
            "no downloaded update with id " + d.value.dump());
}

TEST_F(UpdaterTest, InstallFailsWhenTheProgramFileIsMissing) {
  publish_signed();
  auto c = config();
  // The folder "gone" does not exist, so the program file cannot be found. The error shows that
  // the failure comes at the install step.
  c.install_path = m_dir.path() / "gone" / "kavrel";
  auto h = start(c);
  const auto r = call(*h, "updater:download_and_install", {{"channel", kChannel}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind(
                "could not install the update: cannot find the program file " +
                    c.install_path->string() + ": ",
                0),
            0u)
      << r.value;
  expect_old_program_intact();
}

// The manifest is not signed: a feed that offers an old signed build as a new version, or one
// platform's build under another's key, is refused at the check and before anything is installed.
TEST_F(UpdaterTest, OffersAndInstallsOnlyTheReleaseTheSignatureNames) {
  // The manifest says 0.2.8 and linux-x86_64 in every case; only the signature's trusted comment
  // changes. A comment needs exactly one version word and one platform word, separated by a space,
  // and missing, repeated or joined words all give the same error.
  const std::pair<std::string, std::string> cases[] = {
      {release_comment("0.2.6"),
       "the update's signature is for version 0.2.6, not the manifest's 0.2.8"},
      {release_comment("0.2.8", "windows-x86_64"),
       "the update's signature is for platform windows-x86_64, not linux-x86_64"},
      {"test release", "the update's signature does not name one version and one platform in its "
                       "trusted comment"},
      {"version:0.2.8", "the update's signature does not name one version and one platform in "
                        "its trusted comment"},
      {"version:0.2.8 platform:linux-x86_64 version:0.2.6",
       "the update's signature does not name one version and one platform in its trusted "
       "comment"},
      {"version:0.2.8platform:linux-x86_64", "the update's signature does not name one version "
                                             "and one platform in its trusted comment"},
  };
  auto h = start();
  for (const auto& [comment, error] : cases) {
    SCOPED_TRACE(comment);
    publish("0.2.8", m_new_program, keys().sign(keys().a, m_new_program, false, comment));
    // The check and the install refuse with the same text, so a bad release is stopped before
    // anything is written.
    for (const char* cmd : {"updater:check", "updater:download_and_install"}) {
      const auto r = call(*h, cmd, {{"channel", kChannel}});
      EXPECT_FALSE(r.ok) << cmd;
      EXPECT_EQ(r.value, error) << cmd;
    }
    expect_old_program_intact();
  }
  // Other words beside the two, in any order, are the signer's business.
  publish("0.2.8", m_new_program,
          keys().sign(keys().a, m_new_program, false,
                      "timestamp:1765000000 platform:linux-x86_64 file:kavrel version:0.2.8"));
  EXPECT_EQ(call(*h, "updater:check").value["version"], "0.2.8");
  EXPECT_TRUE(call(*h, "updater:download_and_install").ok);
  EXPECT_EQ(read_file(m_program), m_new_program);
}

TEST_F(UpdaterTest, DownloadsAreBoundedInSizeAndTime) {
  const std::string sig = keys().sign(keys().a, m_new_program);
  auto small = config();
  // One byte under the build's size, so the build just misses the bound.
  small.max_download_bytes = m_new_program.size() - 1;
  auto h = start(small);
  const std::string too_large =
      "the update is larger than " + std::to_string(m_new_program.size() - 1) + " bytes";
  // With a length, the size is refused from the header. Without one, the refusal must come while
  // the received bytes are counted.
  for (const bool length_known : {true, false}) {
    SCOPED_TRACE(length_known);
    Route file;
    file.no_length = !length_known;
    publish("0.2.8", m_new_program, sig, file);
    const auto r = call(*h, "updater:download_and_install", {{"channel", kChannel}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, too_large);
    expect_old_program_intact();
    // An announced length over the bound is refused before any of the body is taken.
    if (length_known) {
      EXPECT_TRUE(events_on(*h, kChannel).empty());
    }
  }

  auto quick = config();
  // Only the file route is slow. The manifest comes at once, so it is the download, not the check,
  // that runs out of time.
  quick.download_time_limit = std::chrono::milliseconds(300);
  auto h2 = start(quick);
  Route slow;
  slow.delay = std::chrono::milliseconds(3000);
  publish("0.2.8", m_new_program, sig, slow);
  const auto begun = std::chrono::steady_clock::now();
  const auto r = call(*h2, "updater:download_and_install");
  // Finishing under 2 s, well short of the 3 s delay, shows that the limit ended the download.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2000));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "the download of the update did not finish within 300 ms");
  expect_old_program_intact();
}

}  // namespace
}  // namespace shell
