#pragma once
// The default window icon: the executable's own icon group, picked and scaled to the system's
// large-icon size. Windows reads it from the icon resource; elsewhere the group is built into the
// executable as an .ico image.
#include <cstdint>
#include <optional>
#include <span>

#include <shell/context.hpp>

namespace kavrel::platform {

// The system's standard large-icon size in pixels; 0 or less when the system names none.
int system_large_icon_size();

// The icon group built into the executable (an .ico file's bytes).
std::span<const std::uint8_t> embedded_icon_group();

// Decodes an .ico group and renders the image best suited to `size` x `size` pixels as RGBA.
// Nothing on any failure: no image, a monochrome image, a truncated or malformed file.
std::optional<shell::Icon> load_icon_from_group(std::span<const std::uint8_t> ico, int size);

// The size the default window icon is drawn at: the system's, or 32 when it names none.
int window_icon_size();

// The whole algorithm: size from the system (32 when it reports none), then the group: the
// embedded one through load_icon_from_group, or on Windows the icon resource, which the system
// picks and scales itself (icon_windows.hpp).
std::optional<shell::Icon> load_default_window_icon();

}  // namespace kavrel::platform
