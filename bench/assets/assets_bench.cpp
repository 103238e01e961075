// Asset set costs, each beside a named reference measured in the same run:
//  - one lookup in the perfect hash (reference: std::unordered_map over the same keys);
//  - answering the largest asset, decompressing it whole (reference: `brotli -d -c` on the same
//    stream, output to /dev/null, process start included);
//  - start-up: a process holding a 20 MB set (reference: the same process with an empty set).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "asset_pack_lib.hpp"
#include "lib/policy.hpp"
#include "shell/assets.hpp"

extern char** environ;
const shell::AssetSet& bench_page_assets();

namespace {

constexpr std::string_view k_largest = "/refs/fm1-02-2-military-symbols.pdf";
constexpr std::string_view k_geojson = "/data/countries-50m.geojson";

// 475 keys shaped like the page's: hashed chunks and their maps, data files, one file per
// country, figures, textures, manuals and the rest.
std::vector<std::string> page_keys() {
  std::vector<std::string> keys = {"/index.html"};
  const auto add = [&](const std::string& prefix, int n, const std::string& suffix) {
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(i * 2654435761U));
      keys.push_back(prefix + id + suffix);
    }
  };
  add("/assets/chunk-", 54, ".js");
  add("/assets/chunk-", 49, ".js.map");
  add("/assets/index-", 1, ".css");
  add("/assets/draco-", 2, ".wasm");
  add("/data/dataset-", 34, ".json");
  for (int i = 0; i < 250; ++i)
    keys.push_back(std::string("/data/admin1/") + static_cast<char>('A' + i % 26) +
                   static_cast<char>('A' + (i / 26) % 26) + static_cast<char>('A' + i % 7) +
                   ".json");
  keys.push_back("/data/admin1/index.json");
  add("/humint-figs/fig-", 61, ".png");
  add("/textures/earth-", 7, ".jpg");
  add("/refs/manual-", 3, ".pdf");
  add("/brand/insignia-", 4, ".png");
  add("/fonts/NotoSans-", 3, ".ttf");
  add("/draco/draco_decoder", 3, ".js");
  add("/maplibre/maplibre-gl-", 2, ".mjs");
  return keys;
}

struct PageLikeSet {
  std::vector<std::string> keys;
  shell::pack::Pack pack;
  std::unique_ptr<shell::pack::PackView> view;
};

const PageLikeSet& page_like_set() {
  static const PageLikeSet s = [] {
    PageLikeSet p;
    p.keys = page_keys();
    std::vector<shell::pack::PackedFile> files;
    for (const auto& k : p.keys) files.push_back({k, {}, 0, {}, {}});
    auto pack = shell::pack::make_pack(std::move(files));
    if (!pack || pack->files.size() != 475) throw std::runtime_error("page-like set");
    p.pack = std::move(*pack);
    p.view = std::make_unique<shell::pack::PackView>(p.pack);
    return p;
  }();
  return s;
}

void BM_Lookup_PerfectHash(benchmark::State& state) {
  const auto& s = page_like_set();
  const auto& set = s.view->set();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.find(s.keys[i]));
    if (++i == s.keys.size()) i = 0;
  }
}
BENCHMARK(BM_Lookup_PerfectHash);

void BM_Lookup_PerfectHashMiss(benchmark::State& state) {
  const auto& s = page_like_set();
  std::vector<std::string> misses;
  for (const auto& k : s.keys) misses.push_back(k + "/index.html");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.view->set().find(misses[i]));
    if (++i == misses.size()) i = 0;
  }
}
BENCHMARK(BM_Lookup_PerfectHashMiss);

void BM_Lookup_UnorderedMapReference(benchmark::State& state) {
  const auto& s = page_like_set();
  std::unordered_map<std::string_view, const shell::AssetEntry*> map;
  for (const auto& e : s.view->set().entries()) map.emplace(e.key, &e);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(s.keys[i]));
    if (++i == s.keys.size()) i = 0;
  }
}
BENCHMARK(BM_Lookup_UnorderedMapReference);

void serve(benchmark::State& state, std::string_view path) {
  const auto& set = bench_page_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = shell::serve_asset(set, kavrel::kContentSecurityPolicy, path);
    if (!r.found() || r.key != path) state.SkipWithError("not served");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["stored_bytes"] = static_cast<double>(set.find(path)->size);
  state.counters["bytes"] = static_cast<double>(bytes);
}

int spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

void brotli_cli(benchmark::State& state, std::string_view key) {
  const shell::AssetEntry* e = bench_page_assets().find(key);
  const auto path =
      std::filesystem::temp_directory_path() / ("assets_bench_" + std::to_string(getpid()) + ".br");
  std::ofstream(path, std::ios::binary).write(e->data, static_cast<std::streamsize>(e->size));
  const std::vector<std::string> args = {BROTLI_CLI, "-d", "-c", path.string()};
  for (auto _ : state)
    if (spawn_and_wait(args) != 0) state.SkipWithError("brotli -d failed");
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e->raw_size));
}

void BM_ServeLargest(benchmark::State& state) {
  serve(state, k_largest);
}
BENCHMARK(BM_ServeLargest)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ServeLargest_BrotliCliReference(benchmark::State& state) {
  brotli_cli(state, k_largest);
}
BENCHMARK(BM_ServeLargest_BrotliCliReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServeGeoJson(benchmark::State& state) {
  serve(state, k_geojson);
}
BENCHMARK(BM_ServeGeoJson)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ServeGeoJson_BrotliCliReference(benchmark::State& state) {
  brotli_cli(state, k_geojson);
}
BENCHMARK(BM_ServeGeoJson_BrotliCliReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page entry with its policy extended by the script hashes, as a window's first request.
void BM_ServePageEntry(benchmark::State& state) {
  serve(state, "/index.html");
}
BENCHMARK(BM_ServePageEntry)->Unit(benchmark::kMicrosecond);

void spawn_probe(benchmark::State& state, std::vector<std::string> args) {
  for (auto _ : state)
    if (spawn_and_wait(args) != 0) state.SkipWithError("probe failed");
}

// Start and exit, holding the set: the set is constant data mapped with the program, so this
// matches the same program with an empty set.
void BM_StartWithAssets(benchmark::State& state) {
  spawn_probe(state, {START_PROBE});
}
BENCHMARK(BM_StartWithAssets)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_StartWithoutAssets_Reference(benchmark::State& state) {
  spawn_probe(state, {START_EMPTY});
}
BENCHMARK(BM_StartWithoutAssets_Reference)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Start, answer "/" (lookup, decoding, policy) and exit: the first request of a fresh process.
void BM_StartAndFirstRequest(benchmark::State& state) {
  spawn_probe(state, {START_PROBE, "serve"});
}
BENCHMARK(BM_StartAndFirstRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
