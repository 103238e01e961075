// `ais_start` and `ais_stop`: the only code that touches AisState. They run one at a time, in
// the order the pages sent them, so a start followed by a stop always ends with no relay.
#include <boost/asio/system_executor.hpp>

#include "ais/ais.hpp"

namespace kavrel {

AisState::AisState() : order(shell::asio::system_executor()) {}

// What one relay task sends to the pages passes here, until the task is stopped or replaced:
// from then on it says nothing, however long it takes to end, so the pages never hear a
// status of a relay that is no longer theirs.
class RelayVoice {
 public:
  explicit RelayVoice(AisEmit pages) : m_pages(std::move(pages)) {}

  void say(std::string_view event, shell::JsonText payload, shell::DeliveryReport report) {
    std::lock_guard l(m_mutex);
    if (!m_pages) {
      report.sent({});  // to no window: nothing holds the relay's next batch back
      return;
    }
    if (event == ais_status_event) m_last_status = payload.text();
    m_pages(event, std::move(payload), std::move(report));
  }

  // A relay that the page replaces has ended, or is about to; its last words go unheard.
  void silence() {
    std::lock_guard l(m_mutex);
    m_pages = nullptr;
  }

  // Tells the relay to stop. When that reached it, the pages hear it closed now, with the count
  // of its last status, rather than whenever it has finished with its connection.
  void stop(shell::Sender<AisControl>& control) {
    std::lock_guard l(m_mutex);
    if (control.send(AisControl{AisControl::Stop{}}) && m_pages)
      emit_ais_status(m_pages, "closed", "Stopped", last_messages());
    m_pages = nullptr;
  }

 private:
  std::uint64_t last_messages() const {
    if (!m_last_status) return 0;
    const auto status = shell::json::parse(*m_last_status, nullptr, false);
    const auto it = status.find("messages");
    return it != status.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  }

  std::mutex m_mutex;
  AisEmit m_pages;
  std::shared_ptr<const std::string> m_last_status;
};

namespace {

std::vector<Box> boxes_from(const json& v) {
  std::vector<Box> boxes;
  boxes.reserve(v.size());
  for (const auto& b : v) {
    boxes.push_back(Box{{b[0][0].get<double>(), b[0][1].get<double>()},
                        {b[1][0].get<double>(), b[1][1].get<double>()}});
  }
  return boxes;
}

std::shared_ptr<AisState> state_of(shell::App& app) {
  return app.state<AisState>();
}

shell::task<result<json>> ais_start(Ctx& ctx, std::shared_ptr<const RelayConfig> config) {
  const auto& key = ctx.args.str("key");
  const auto& boxes_json = ctx.args.value("boxes");
  if (ais_key_is_blank(key)) co_return shell::fail("No " + std::string(ais_service) + " API key");
  if (boxes_json.size() < 1 || boxes_json.size() > 50)
    co_return shell::fail("Between 1 and 50 bounding boxes are needed");
  auto state = state_of(ctx.app);
  if (!state) co_return shell::fail("AisState is not registered");
  auto boxes = boxes_from(boxes_json);

  if (state->sender && state->sender->send(AisControl{AisControl::Boxes{boxes}}))
    co_return json(nullptr);  // the running relay keeps its own key
  if (state->voice) state->voice->silence();
  auto [sender, receiver] = shell::make_channel<AisControl>(ctx.app.runtime().executor());
  state->sender = std::move(sender);
  shell::App& app = ctx.app;
  state->voice = std::make_shared<RelayVoice>(
      [&app](std::string_view event, shell::JsonText payload, shell::DeliveryReport report) {
        app.emit(event, std::move(payload), std::move(report));
      });
  AisEmit emit = [voice = state->voice](std::string_view event, shell::JsonText payload,
                                        shell::DeliveryReport report) {
    voice->say(event, std::move(payload), std::move(report));
  };
  ctx.app.runtime().spawn(ais_relay_task(ctx.app.runtime(), std::move(emit), std::move(config),
                                         key, std::move(boxes), std::move(receiver)));
  co_return json(nullptr);
}

shell::task<result<json>> ais_stop(Ctx& ctx) {
  auto state = state_of(ctx.app);
  if (!state) co_return json(nullptr);
  // A start always stores both.
  auto sender = std::exchange(state->sender, std::nullopt);
  auto voice = std::exchange(state->voice, nullptr);
  if (sender && voice) voice->stop(*sender);
  co_return json(nullptr);
}

CallOrder* order_of(shell::App& app) {
  auto state = state_of(app);
  return state ? &state->order : nullptr;
}

}  // namespace

std::vector<Command> ais_commands(RelayConfig config) {
  auto shared = std::make_shared<const RelayConfig>(std::move(config));
  std::vector<Command> commands;
  commands.push_back(
      Command{"ais_start",
              {ArgSpec{"key", true, arg::string()}, ArgSpec{"boxes", true, arg::boxes()}},
              AsyncBody([shared](Ctx& ctx) { return ais_start(ctx, shared); }),
              order_of});
  commands.push_back(
      Command{"ais_stop", {}, AsyncBody([](Ctx& ctx) { return ais_stop(ctx); }), order_of});
  return commands;
}

std::vector<Command> ais_commands() {
  return ais_commands(production_relay_config());
}

}  // namespace kavrel
