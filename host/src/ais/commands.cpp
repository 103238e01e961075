// `ais_start` and `ais_stop`: the only code that touches AisState. They hold its lock only
// while they look at and change the stored sender.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/system_executor.hpp>

#include "ais/ais.hpp"

namespace kavrel {

AisState::AisState() : mutex(shell::asio::system_executor()) {}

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

  auto guard = co_await state->mutex.lock();
  if (state->sender && state->sender->send(AisControl{AisControl::Boxes{boxes}}))
    co_return json(nullptr);  // the running relay keeps its own key
  auto [sender, receiver] = shell::make_channel<AisControl>(ctx.app.runtime().executor());
  state->sender = std::move(sender);
  shell::App& app = ctx.app;
  AisEmit emit = [&app](std::string_view event, shell::JsonText payload,
                        shell::DeliveryReport report) {
    app.emit(event, std::move(payload), std::move(report));
  };
  ctx.app.runtime().spawn(ais_relay_task(std::move(emit), std::move(config), key, std::move(boxes),
                                         std::move(receiver)));
  co_return json(nullptr);
}

shell::task<result<json>> ais_stop(Ctx& ctx) {
  auto state = state_of(ctx.app);
  if (!state) co_return json(nullptr);
  auto guard = co_await state->mutex.lock();
  if (auto sender = std::exchange(state->sender, std::nullopt))
    sender->send(AisControl{AisControl::Stop{}});
  co_return json(nullptr);
}

}  // namespace

std::vector<Command> ais_commands(RelayConfig config) {
  auto shared = std::make_shared<const RelayConfig>(std::move(config));
  std::vector<Command> commands;
  commands.push_back(
      Command{"ais_start",
              {ArgSpec{"key", true, arg::string()}, ArgSpec{"boxes", true, arg::boxes()}},
              AsyncBody([shared](Ctx& ctx) { return ais_start(ctx, shared); })});
  commands.push_back(Command{"ais_stop", {}, AsyncBody([](Ctx& ctx) { return ais_stop(ctx); })});
  return commands;
}

std::vector<Command> ais_commands() {
  return ais_commands(production_relay_config());
}

}  // namespace kavrel
