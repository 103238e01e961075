// The updater facility: release check, download, signature check and installation of the
// program file. The network and disk work runs on the runtime's blocking pool; the page hears
// the download's progress as events on the channel it names, and the reply follows the last
// of them through the same queue, so no event arrives after the call has ended.
//
// The manifest is read by updater_manifest, the signed claim checked by updater_claim, the
// build fetched by updater_fetch (over the shell's HTTP engine) and installed by
// updater_install.
#include <chrono>
#include <cmath>
#include <mutex>

#include "facilities/common.hpp"
#include "facilities/http_engine.hpp"
#include "facilities/minisign.hpp"
#include "facilities/semver.hpp"
#include "facilities/updater_claim.hpp"
#include "facilities/updater_fetch.hpp"
#include "facilities/updater_install.hpp"
#include "facilities/updater_manifest.hpp"
#include "shell/program.hpp"
#include "shell/updater.hpp"

namespace shell {

namespace {

using update::Clock;
using update::Fetch;
using update::Release;

constexpr std::string_view no_endpoints = "Updater does not have any endpoints set.";
// A manifest is a few lines of JSON; anything far larger is not one.
constexpr std::size_t max_manifest_bytes = 1 << 20;

// ---- the facility ----

struct Kept {
  std::uint64_t id = 0;
  std::shared_ptr<const std::string> bytes;
};

struct State {
  UpdaterOptions options;
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::optional<Kept> kept;  // the verified build of the last "download"
  std::mutex install_mutex;

  // Started at the first check or download: most runs never make one.
  http::Engine& engine() {
    std::lock_guard l(m_engine_mutex);
    if (!m_engine) {
      http::EngineOptions o;
      o.extra_ca_file = options.extra_ca_file;
      m_engine = std::make_unique<http::Engine>(std::move(o));
    }
    return *m_engine;
  }

 private:
  std::mutex m_engine_mutex;
  std::unique_ptr<http::Engine> m_engine;
};

json started(std::optional<std::uint64_t> length) {
  json data = json::object();
  data["contentLength"] = length ? json(*length) : json(nullptr);
  return json{{"event", "Started"}, {"data", std::move(data)}};
}

json progress(std::size_t chunk) {
  return json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}};
}

class UpdaterFacility final : public facility::Base {
 public:
  explicit UpdaterFacility(UpdaterOptions options)
      : Base("updater"), m_state(std::make_shared<State>()) {
    if (options.platforms.empty()) options.platforms = {std::string(update_platform())};
    if (!options.install_path) options.install_path = program_file();
    m_state->options = std::move(options);
  }

 protected:
  bool handle(App& app, std::string_view command, Call& call, const ScopeLists*) override {
    const facility::Args args(call);
    if (command == "check") {
      auto limit = args.optional_number("timeoutMs");
      if (!limit) return answer(call, fail(limit.error()));
      if (*limit && **limit <= 0)
        return answer(call, fail(args.invalid("timeoutMs", "a time limit must be positive")));
      run(app, call, [state = m_state, app = &app, limit = *limit]() -> result<json> {
        Limits limits;
        if (limit) {
          const double ms = std::min(std::ceil(*limit), 864e5 * 365);
          limits.deadline = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
          limits.timeout_text = "the update check did not finish within " +
                                std::to_string(static_cast<std::int64_t>(ms)) + " ms";
        }
        auto release = find_release(*app, *state, limits);
        if (!release) return fail(release.error());
        if (!*release) return json(nullptr);
        // Only a release that the signature names is offered; the file itself is checked when
        // it has been downloaded.
        const auto key = minisign::parse_public_key_base64(app->context().updater.pubkey);
        if (!key) return fail(key.error());
        if (auto ok = minisign::verify_trusted_comment(*key, (*release)->signature); !ok)
          return fail(ok.error());
        if (auto ok = update::check_signed_claim(**release); !ok) return fail(ok.error());
        return json{{"version", (*release)->version},
                    {"notes", (*release)->notes},
                    {"date", (*release)->date}};
      });
      return true;
    }
    if (command == "download_and_install" || command == "download") {
      auto channel = args.optional_string("channel");
      if (!channel) return answer(call, fail(channel.error()));
      const bool install = command == "download_and_install";
      run(app, call,
          [state = m_state, app = &app, window = call.window, channel = *channel,
           install]() -> result<json> {
            const auto emit = [&](const json& payload) {
              if (channel) app->emit_to(window, *channel, payload);
            };
            auto bytes = download(*app, *state, emit);
            if (!bytes) return fail(bytes.error());
            if (!install) {
              std::lock_guard l(state->mutex);
              const std::uint64_t id = state->next_id++;
              state->kept = Kept{id, std::make_shared<const std::string>(std::move(*bytes))};
              emit(json{{"event", "Finished"}});
              return json(id);
            }
            if (auto ok = install_bytes(*state, *bytes); !ok) return fail(ok.error());
            emit(json{{"event", "Finished"}});
            return json(nullptr);
          });
      return true;
    }
    if (command == "install") {
      auto id = args.id("id");
      if (!id) return answer(call, fail(id.error()));
      std::shared_ptr<const std::string> bytes;
      {
        std::lock_guard l(m_state->mutex);
        if (m_state->kept && m_state->kept->id == *id) bytes = m_state->kept->bytes;
      }
      if (!bytes) return answer(call, fail("no downloaded update with id " + std::to_string(*id)));
      run(app, call, [state = m_state, bytes, id = *id]() -> result<json> {
        if (auto ok = install_bytes(*state, *bytes); !ok) return fail(ok.error());
        std::lock_guard l(state->mutex);
        if (state->kept && state->kept->id == id) state->kept.reset();
        return json(nullptr);
      });
      return true;
    }
    return false;
  }

 private:
  static bool answer(Call& call, result<json> r) {
    call.reply.finish(std::move(r));
    return true;
  }

  // Runs `job` on the blocking pool and answers the call with its result. The answer goes
  // through the main thread's queue, behind the events the job emitted.
  template <class Job>
  static void run(App& app, Call& call, Job job) {
    auto reply = std::make_shared<Reply>(std::move(call.reply));
    app.runtime().spawn(
        run_task(app, std::move(reply), std::function<result<json>()>(std::move(job))));
  }

  static task<void> run_task(App& app, std::shared_ptr<Reply> reply,
                             std::function<result<json>()> job) {
    result<json> r = fail("the update task failed");
    try {
      r = co_await app.runtime().blocking(std::move(job));
    } catch (const std::exception& e) {
      r = fail(std::string("the update task failed: ") + e.what());
    }
    app.post([reply, r = std::move(r)]() { reply->finish(r); });
  }

  static Fetch base_fetch(App& app) {
    Fetch f;
    f.stopping = [&app] { return app.runtime().io().stopped(); };
    return f;
  }

  struct Limits {
    std::optional<Clock::time_point> deadline;
    std::string timeout_text;
  };

  static result<std::optional<Release>> find_release(App& app, State& state,
                                                     const Limits& limits) {
    const UpdaterConfig& config = app.context().updater;
    if (config.endpoints.empty()) return fail(std::string(no_endpoints));
    for (const auto& endpoint : config.endpoints)
      if (!update::is_https_url(endpoint))
        return fail("the update endpoint is not an HTTPS URL: " + endpoint);
    const std::string& running = app.context().identity.version;
    const auto current = semver::parse(running);
    if (!current) return fail("this program's version `" + running + "` is not a semantic version");

    Fetch f = base_fetch(app);
    f.what = "the update manifest";
    f.max_bytes = max_manifest_bytes;
    f.deadline = limits.deadline;
    f.timeout_text = limits.timeout_text;
    // Endpoints are tried in order; the first that answers with a manifest decides.
    std::string last_error;
    for (const auto& endpoint : config.endpoints) {
      auto body = update::fetch(state.engine(), endpoint, f);
      if (!body) {
        last_error = body.error();
        continue;
      }
      auto release = update::parse_manifest(*body, *current, state.options.platforms);
      if (release) return release;
      last_error = release.error();
    }
    return fail(last_error);
  }

  // The newer release's build, downloaded and verified, within one deadline for the manifest
  // and the build together.
  template <class Emit>
  static result<std::string> download(App& app, State& state, const Emit& emit) {
    const auto key = minisign::parse_public_key_base64(app.context().updater.pubkey);
    if (!key) return fail(key.error());
    const auto limit = state.options.download_time_limit;
    const Limits limits{Clock::now() + limit, "the download of the update did not finish within " +
                                                  std::to_string(limit.count()) + " ms"};
    auto release = find_release(app, state, limits);
    if (!release) return fail(release.error());
    if (!*release) return fail("there is no newer release to install");
    Fetch f = base_fetch(app);
    f.what = "the update";
    f.max_bytes = state.options.max_download_bytes;
    f.deadline = limits.deadline;
    f.timeout_text = limits.timeout_text;
    f.on_start = [&](std::optional<std::uint64_t> length) { emit(started(length)); };
    f.on_chunk = [&](std::size_t n) { emit(progress(n)); };
    auto bytes = update::fetch(state.engine(), (*release)->url, f);
    if (!bytes) return fail(bytes.error());
    if (auto ok = minisign::verify(*key, (*release)->signature, *bytes); !ok)
      return fail(ok.error());
    // The version compared with the running one must be the signed one, not only the
    // manifest's word for it.
    if (auto ok = update::check_signed_claim(**release); !ok) return fail(ok.error());
    return bytes;
  }

  static result<void> install_bytes(State& state, const std::string& bytes) {
    if (!state.options.install_path)
      return fail("could not install the update: the program file is not known");
    std::lock_guard l(state.install_mutex);
    return update::install_program(*state.options.install_path, bytes);
  }

  std::shared_ptr<State> m_state;
};

}  // namespace

std::string_view update_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(_WIN32) && defined(_M_X64)
  return "windows-x86_64";
#else
  return "unknown";
#endif
}

std::unique_ptr<Facility> updater_facility(UpdaterOptions options) {
  return std::make_unique<UpdaterFacility>(std::move(options));
}

}  // namespace shell
