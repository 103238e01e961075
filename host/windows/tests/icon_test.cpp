// The default window icon through the system's own icon loading, on the program's icon group
// and on two small groups beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "fixtures/ids.h"
#include "platform/icon.hpp"
#include "platform/icon_windows.hpp"

namespace {

using kavrel::platform::load_icon_resource;

std::array<std::uint8_t, 4> at(const shell::Icon& icon, int x, int y) {
  const auto* p = &icon.rgba[(std::size_t(y) * icon.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(WindowIcon, HasTheSystemSizeAndIsTheGroupsImageOfThatSize) {
  const int size = kavrel::platform::system_large_icon_size();
  ASSERT_GT(size, 0);
  auto icon = kavrel::platform::load_default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, std::uint32_t(size));
  EXPECT_EQ(icon->height, std::uint32_t(size));
  // The group holds an image of exactly the system's size (32 here), so the system's pick must
  // be pixel for pixel what the portable decoder reads from the same group.
  auto portable =
      kavrel::platform::load_icon_from_group(kavrel::platform::embedded_icon_group(), size);
  ASSERT_TRUE(portable);
  EXPECT_EQ(icon->rgba, portable->rgba);
}

TEST(WindowIcon, IsScaledToAnySizeAsked) {
  auto portable =
      kavrel::platform::load_icon_from_group(kavrel::platform::embedded_icon_group(), 256);
  ASSERT_TRUE(portable);
  for (int size : {16, 20, 40, 100, 256}) {
    auto icon = load_icon_resource(kavrel::platform::icon_group_resource, size);
    ASSERT_TRUE(icon) << size;
    EXPECT_EQ(icon->width, std::uint32_t(size));
    EXPECT_EQ(icon->height, std::uint32_t(size));
    ASSERT_EQ(icon->rgba.size(), std::size_t(size) * size * 4);
    // Whatever image the system picked and however it scaled it, the middle of the icon and
    // its corner keep the art's opacity.
    const auto mid = at(*icon, size / 2, size / 2);
    const auto ref_mid = at(*portable, 128, 128);
    EXPECT_EQ(mid[3] > 127, ref_mid[3] > 127) << size;
    EXPECT_EQ(at(*icon, 0, 0)[3] > 127, at(*portable, 0, 0)[3] > 127) << size;
  }
}

TEST(WindowIcon, WithoutAlphaTheMaskMakesItTransparent) {
  for (int size : {16, 32}) {
    auto icon = load_icon_resource(ICON_NO_ALPHA, size);
    ASSERT_TRUE(icon) << size;
    const int scale = size / 16;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        ASSERT_EQ(at(*icon, x, y)[3], x < size / 2 ? 0 : 255) << x << "," << y << " at " << size;
    // Colours in red, green, blue order: the fixture stores red 0x80, green 16y, blue 16x.
    const auto p = at(*icon, 12 * scale, 3 * scale);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], 16 * 3);
    EXPECT_EQ(p[2], 16 * 12);
  }
}

TEST(WindowIcon, MonochromeOrMissingGivesNone) {
  EXPECT_FALSE(load_icon_resource(ICON_MONOCHROME, 16));
  EXPECT_FALSE(load_icon_resource(ICON_ABSENT, 32));
  EXPECT_FALSE(load_icon_resource(kavrel::platform::icon_group_resource, 0));
}

}  // namespace
