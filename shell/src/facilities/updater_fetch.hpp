#pragma once
// The updater's GETs, through the shell's one HTTP client: HTTPS only, redirects followed
// only to HTTPS, a bound on the body's size and one deadline for the whole fetch.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/http_engine.hpp"
#include "shell/result.hpp"

namespace shell::update {

using Clock = std::chrono::steady_clock;

struct Fetch {
  std::optional<Clock::time_point> deadline;  // for the whole check or download
  std::string timeout_text;                   // the failure when the deadline passes
  std::size_t max_bytes = SIZE_MAX;
  std::string_view what;  // "the update manifest", "the update"
  std::function<bool()> stopping;
  // The response has begun: its length, when the server gave one.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  std::function<void(std::size_t)> on_chunk;
};

// The body of `url`, which must have answered 200; runs on a thread that may wait.
result<std::string> fetch(http::Engine& engine, const std::string& url, const Fetch& f);

}  // namespace shell::update
