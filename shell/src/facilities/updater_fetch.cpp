#include "facilities/updater_fetch.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <future>
#include <memory>
#include <mutex>

#include "facilities/updater_manifest.hpp"

namespace shell::update {

namespace {

constexpr int max_redirects = 10;
// A stalled server must not hold a check or a download forever.
constexpr std::chrono::seconds stall_limit{60};
// How often a wait looks whether the program is ending.
constexpr std::chrono::milliseconds stop_poll{100};

// What the redirect check, on the engine's thread, tells the fetch.
struct Hops {
  std::mutex mutex;
  std::string url;  // the URL the response being read came from
  int count = 0;
  std::optional<std::string> refusal;
};

std::optional<std::uint64_t> content_length(const http::ResponseHead& head) {
  for (const auto& h : head.headers) {
    if (h.name.size() != 14 ||
        !std::equal(h.name.begin(), h.name.end(), "content-length",
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      continue;
    std::uint64_t v = 0;
    const auto* end = h.value.data() + h.value.size();
    if (auto [p, ec] = std::from_chars(h.value.data(), end, v); ec == std::errc() && p == end)
      return v;
  }
  return std::nullopt;
}

// Waits for the engine's answer to one call, or for the deadline or the program's end; the
// reason it gave up, when it did.
template <class T>
std::optional<std::string> wait(std::future<T>& answer, const Fetch& f) {
  for (;;) {
    auto until = Clock::now() + stop_poll;
    if (f.deadline) until = std::min(until, *f.deadline);
    if (answer.wait_until(until) == std::future_status::ready) return std::nullopt;
    if (f.stopping && f.stopping()) return std::string("the program is ending");
    if (f.deadline && Clock::now() >= *f.deadline) return f.timeout_text;
  }
}

}  // namespace

result<std::string> fetch(http::Engine& engine, const std::string& url, const Fetch& f) {
  if (f.deadline && Clock::now() >= *f.deadline) return fail(f.timeout_text);
  auto parsed = parse_request_url(url);
  if (!parsed) return fail("could not fetch " + url + ": " + parsed.error());

  auto hops = std::make_shared<Hops>();
  hops->url = url;
  http::Request request;
  request.method = "GET";
  request.url = std::move(*parsed);
  request.headers = {{"User-Agent", "shell-updater"}};
  request.https_only = true;
  request.accept_encodings = false;
  request.stall_limit = stall_limit;
  request.check_redirect = [hops](const ParsedUrl& target) -> result<void> {
    std::lock_guard l(hops->mutex);
    if (!is_https_url(target.text))
      hops->refusal = "the update server redirected to a URL that is not HTTPS: " + target.text;
    else if (++hops->count > max_redirects)
      hops->refusal = "the update server redirected too many times";
    if (hops->refusal) return fail(*hops->refusal);
    hops->url = target.text;
    return {};
  };
  const std::uint64_t id = engine.start(std::move(request));
  const auto give_up = [&](std::string text) {
    engine.cancel(id);
    return fail(std::move(text));
  };
  const auto current_url = [&] {
    std::lock_guard l(hops->mutex);
    return hops->url;
  };

  auto head_promise = std::make_shared<std::promise<result<http::ResponseHead>>>();
  auto head_answer = head_promise->get_future();
  engine.head(id, [head_promise](result<http::ResponseHead> h) {
    head_promise->set_value(std::move(h));
  });
  if (auto stopped = wait(head_answer, f)) return give_up(std::move(*stopped));
  const auto head = head_answer.get();
  if (!head) {
    std::lock_guard l(hops->mutex);
    if (hops->refusal) return give_up(*hops->refusal);
    return give_up("could not fetch " + hops->url + ": " + head.error());
  }
  // Interim responses, redirects and errors carry bodies that are not the file.
  if (head->status != 200)
    return give_up("the update server answered " + current_url() + " with HTTP status " +
                   std::to_string(head->status));
  const auto too_large = [&] {
    return give_up(std::string(f.what) + " is larger than " + std::to_string(f.max_bytes) +
                   " bytes");
  };
  const auto length = content_length(*head);
  // Refused before a byte of the body is taken; a body of the announced length is then held
  // in one buffer that never grows by copying.
  if (length && *length > f.max_bytes) return too_large();
  std::string body;
  if (length) body.reserve(static_cast<std::size_t>(*length));
  if (f.on_start) f.on_start(length);
  const auto ended_early = [&] {
    return give_up("the download of " + std::string(f.what) + " ended early: " +
                   std::to_string(body.size()) + " of " + std::to_string(*length) +
                   " bytes arrived");
  };

  for (;;) {
    auto chunk_promise = std::make_shared<std::promise<result<http::Chunk>>>();
    auto chunk_answer = chunk_promise->get_future();
    engine.read(id, [chunk_promise](result<http::Chunk> c) {
      chunk_promise->set_value(std::move(c));
    });
    if (auto stopped = wait(chunk_answer, f)) return give_up(std::move(*stopped));
    auto chunk = chunk_answer.get();
    if (!chunk) {
      if (length && body.size() < *length) return ended_early();
      return give_up("could not fetch " + current_url() + ": " + chunk.error());
    }
    if (chunk->data.size() > f.max_bytes - body.size()) return too_large();
    body += chunk->data;
    if (!chunk->data.empty() && f.on_chunk) f.on_chunk(chunk->data.size());
    if (chunk->done) break;
  }
  // curl reports a short body itself; this also covers a server that ends the stream cleanly.
  if (length && *length != body.size()) return ended_early();
  return body;
}

}  // namespace shell::update
