#pragma once
// One named call from a page, and its one reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "shell/result.hpp"

namespace shell {

// The reply channel of one call. It accepts one reply, from any thread; the shell delivers it
// to the calling page on the main thread. A reply dropped unanswered answers nothing.
class Reply {
 public:
  using Sink = std::function<void(bool ok, json value)>;
  Reply() = default;
  explicit Reply(Sink sink) : m_sink(std::make_shared<Sink>(std::move(sink))) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void ok(json value) { send(true, std::move(value)); }
  void err_value(json value) { send(false, std::move(value)); }
  void err(std::string_view text) { send(false, json(std::string(text))); }
  // Resolves with the value or rejects with the text.
  void finish(result<json> r) {
    if (r) ok(std::move(*r));
    else err(std::string_view(r.error()));
  }
  bool pending() const { return m_sink != nullptr; }

 private:
  void send(bool ok, json value) {
    if (auto s = std::move(m_sink)) (*s)(ok, std::move(value));
  }
  std::shared_ptr<Sink> m_sink;
};

using Bytes = std::vector<std::uint8_t>;

struct Call {
  std::string name;
  std::variant<json, Bytes> payload = json::object();
  std::string window;  // label of the calling window
  std::string origin;  // origin of the calling page, e.g. "app://main"
  Reply reply;

  const json* args() const { return std::get_if<json>(&payload); }
};

}  // namespace shell
