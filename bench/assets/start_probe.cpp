// A process that starts, takes the asset set and exits, or with "serve" first answers one
// request for the page entry. Built once with the benchmark's asset set (20 MB of streams) and
// once with an empty set: the difference of the two plain starts is what carrying the set costs.
#include <string_view>

#include "shell/assets.hpp"

#ifdef PROBE_WITH_ASSETS
const shell::AssetSet& bench_page_assets();
#else
const shell::AssetSet& bench_page_assets() {
  static constexpr shell::AssetSet empty{shell::AssetTables{}};
  return empty;
}
#endif

int main(int argc, char** argv) {
  const shell::AssetSet& set = bench_page_assets();
  if (argc > 1 && std::string_view(argv[1]) == "serve") {
    const auto r = shell::serve_asset(set, "default-src 'self'", "/");
    return r.found() && !r.body.empty() ? 0 : 1;
  }
#ifdef PROBE_WITH_ASSETS
  return set.size() > 0 ? 0 : 1;
#else
  return set.size() == 0 ? 0 : 1;
#endif
}
