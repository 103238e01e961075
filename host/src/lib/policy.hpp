#pragma once
// The content-security policy served with the page's HTML. The shell adds the page's script
// hashes to script-src when it serves it; everything else is sent as written here.
#include <string_view>

namespace kavrel {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; "
    "media-src 'self' blob: https:; "
    // Embedded videos and webcam players only.
    "frame-src https://www.youtube-nocookie.com https://www.youtube.com https://webcams.windy.com "
    "https://*.windy.com; "
    "font-src 'self' data:; "
    // "ipc:" and http://ipc.localhost are the shell's command channel; plain-HTTP services are
    // reached through the host's HTTP facility, plain WebSockets (the LAN room relay) directly.
    "connect-src 'self' ipc: http://ipc.localhost https: ws: wss: blob: data:; "
    "worker-src 'self' blob:";

}  // namespace kavrel
