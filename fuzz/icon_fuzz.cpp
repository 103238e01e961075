// The window icon decoder on any bytes: an icon group either gives an image of exactly the
// size asked, four bytes a pixel, or nothing; never a read past the group.
//
// The first byte picks the size (1 to 256 pixels), the rest is the group.
#include "fuzz.hpp"
#include "platform/icon.hpp"

FUZZ_ENTRY {
  if (size < 1) return 0;
  const int want = 1 + data[0];
  const std::span<const std::uint8_t> group(data + 1, size - 1);
  const auto icon = kavrel::platform::load_icon_from_group(group, want);
  if (!icon) return 0;
  const auto side = static_cast<std::uint32_t>(want);
  FUZZ_CHECK(icon->width == side && icon->height == side, "%ux%u for %d", icon->width,
             icon->height, want);
  FUZZ_CHECK(icon->rgba.size() == std::size_t{side} * side * 4, "pixel buffer of %zu bytes",
             icon->rgba.size());
  return 0;
}
