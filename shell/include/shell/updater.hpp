#pragma once
// The updater facility: signed updates of the program file. It checks the release manifest at
// the context's update endpoints (HTTPS only, certificates and host names checked), offers
// only releases newer than the running version, downloads this platform's build, checks its
// minisign signature against the context's public key and only then replaces the program.
//
// Commands (as "updater:<command>"):
//   check {timeoutMs?}             null, or {"version","notes","date"} of the newer release
//                                  whose signature's trusted comment names it
//   download_and_install {channel?} progress events on `channel` to the calling window:
//                                  {"event":"Started","data":{"contentLength":n|null}},
//                                  {"event":"Progress","data":{"chunkLength":n}} per chunk,
//                                  {"event":"Finished"} once installed; then null
//   download {channel?}            the same events, but the verified build is kept in memory:
//                                  answers its id (a number); a later download replaces it
//   install {id}                   installs the build that download kept; null
// Relaunching is not the updater's: the page asks the process facility for a restart.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell {

struct UpdaterOptions {
  // The program file that an update replaces; unset: this process's own executable.
  std::optional<std::filesystem::path> install_path;
  // A CA bundle for checking the update servers' certificates, used as curl's CA file (tests
  // point it at their own authority); the system's certificate folder stays in use.
  std::optional<std::filesystem::path> extra_ca_file;
  // Keys of the manifest's `platforms` object tried in order; empty: this build's own key.
  std::vector<std::string> platforms;
  // The largest build a download may bring, and how long one download may take from the
  // manifest's request to the build's last byte.
  std::size_t max_download_bytes = std::size_t{512} << 20;
  std::chrono::milliseconds download_time_limit = std::chrono::minutes(30);
};

// The `platforms` key of this build, e.g. "linux-x86_64".
std::string_view update_platform();

std::unique_ptr<Facility> updater_facility(UpdaterOptions options = {});

}  // namespace shell
