// What the fuzz build leaves out, stood in for: the icon group the program build generates,
// and the AIS relay's entry points (the relay's source does not build with clang 16). The
// command table asks for the relay's configuration when it is built; the relay itself would
// run only inside a command's body, which no target runs.
#include <cstdio>
#include <cstdlib>

#include "ais/ais.hpp"
#include "platform/icon.hpp"

namespace kavrel {

namespace {
[[noreturn]] void unreachable(const char* what) {
  std::fprintf(stderr, "the fuzz build has no %s\n", what);
  std::abort();
}
}  // namespace

RelayConfig production_relay_config() { return {}; }

shell::task<void> ais_relay_task(shell::Runtime&, AisEmit, std::shared_ptr<const RelayConfig>,
                                 std::string, std::vector<Box>, shell::Receiver<AisControl>) {
  unreachable("AIS relay");
  co_return;
}

void emit_ais_status(const AisEmit&, std::string_view, std::string_view, std::uint64_t) {
  unreachable("AIS relay status");
}

namespace platform {
std::span<const std::uint8_t> embedded_icon_group() { return {}; }
}  // namespace platform

}  // namespace kavrel
