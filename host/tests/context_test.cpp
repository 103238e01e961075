// The application context: what it offers the shell (the one window, the build's identity,
// policy and allow-list, an update feed the updater can use), the default icon, and start-up
// failures.
#include <gtest/gtest.h>

#include <functional>
#include <shell/backend.hpp>
#include <shell/headless.hpp>

#include "../../shell/src/facilities/minisign.hpp"
#include "app/context.hpp"
#include "app/run.hpp"
#include "kavrel_acl.hpp"
#include "lib/policy.hpp"
#include "platform/icon.hpp"

namespace {

TEST(Context, OffersTheMainWindowAloneAndLeavesItsCreationToSetUp) {
  auto c = kavrel::build_context();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->windows.size(), 1u);
  const auto* w = c->window("main");
  ASSERT_NE(w, nullptr);
  for (const char* other : {"settings", "Main", "main ", "popout-globe", ""}) EXPECT_EQ(c->window(other), nullptr) << other;
  // Set-up creates it, so that a private session can give it an incognito web view; the record
  // itself never asks for one.
  EXPECT_FALSE(w->create);
  EXPECT_FALSE(w->incognito);
  // The size it opens at is one it may keep, and its background covers the page as it loads.
  EXPECT_GT(w->min_width, 0);
  EXPECT_GT(w->min_height, 0);
  EXPECT_LE(w->min_width, w->width);
  EXPECT_LE(w->min_height, w->height);
  ASSERT_TRUE(w->background);
  EXPECT_EQ(w->background->a, 255);
}

TEST(Context, IsTheBuildsOwnIdentityPolicyAllowListAndIcon) {
  auto c = kavrel::build_context();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity.version, std::string(KAVREL_VERSION));
  EXPECT_EQ(c->identity.product_name, kavrel::identity().product_name);
  EXPECT_EQ(c->identity.identifier, kavrel::identity().identifier);
  EXPECT_EQ(c->csp, kavrel::kContentSecurityPolicy);
  // The allow-list is the program's static one, pointed at rather than copied.
  EXPECT_EQ(c->acl.get(), &kavrel_acl());
  EXPECT_TRUE(c->default_icon);
  EXPECT_EQ(c->updater.endpoints, kavrel::update_feed_settings().endpoints);
  EXPECT_EQ(c->updater.pubkey, kavrel::update_feed_settings().pubkey);
}

TEST(Context, TheUpdateFeedIsHttpsOnlyAndItsKeyIsOneTheUpdaterTakes) {
  const auto u = kavrel::update_feed_settings();
  ASSERT_FALSE(u.endpoints.empty());
  for (const auto& e : u.endpoints) {
    EXPECT_TRUE(e.starts_with("https://")) << e;
    // A fixed address: the updater fills in no placeholders.
    EXPECT_EQ(e.find('{'), std::string::npos) << e;
  }
  EXPECT_TRUE(shell::minisign::parse_public_key_base64(u.pubkey)) << u.pubkey;
}

// ---- icons ----

// Writes an .ico group of 32-bit images; each image's pixel (x, y) comes from `paint`.
std::vector<std::uint8_t> make_ico(const std::vector<int>& sizes,
                                   std::function<std::array<std::uint8_t, 4>(int n, int x, int y)> paint,
                                   std::function<bool(int n, int x, int y)> transparent = {}, int bpp = 32) {
  auto put16 = [](std::vector<std::uint8_t>& v, int x) { v.push_back(x & 255); v.push_back((x >> 8) & 255); };
  auto put32 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 255);
  };
  std::vector<std::vector<std::uint8_t>> images;
  for (int n : sizes) {
    std::vector<std::uint8_t> d;
    put32(d, 40); put32(d, n); put32(d, 2 * n); put16(d, 1); put16(d, bpp);
    for (int i = 0; i < 6; ++i) put32(d, 0);
    for (int y = n - 1; y >= 0; --y)
      for (int x = 0; x < n; ++x) {
        auto p = paint(n, x, y);  // given as r, g, b, a; stored as b, g, r, a
        d.insert(d.end(), {p[2], p[1], p[0], p[3]});
      }
    const int row = ((n + 31) / 32) * 4;
    for (int y = n - 1; y >= 0; --y) {
      std::vector<std::uint8_t> bits(row, 0);
      for (int x = 0; x < n; ++x)
        if (transparent && transparent(n, x, y)) bits[x / 8] |= 0x80 >> (x % 8);
      d.insert(d.end(), bits.begin(), bits.end());
    }
    images.push_back(std::move(d));
  }
  std::vector<std::uint8_t> out;
  put16(out, 0); put16(out, 1); put16(out, static_cast<int>(sizes.size()));
  std::uint32_t offset = 6 + 16 * sizes.size();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(sizes[i] % 256); out.push_back(sizes[i] % 256); out.push_back(0); out.push_back(0);
    put16(out, 1); put16(out, 32); put32(out, images[i].size()); put32(out, offset);
    offset += images[i].size();
  }
  for (auto& im : images) out.insert(out.end(), im.begin(), im.end());
  return out;
}

std::array<std::uint8_t, 4> at(const shell::Icon& icon, int x, int y) {
  const auto* p = &icon.rgba[(std::size_t(y) * icon.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Icon, TakesTheSystemSizeAndTurnsBlueGreenRedRound) {
  // Each image is painted with its own size in the red channel, so the pick is visible.
  auto ico = make_ico({16, 24, 32, 48}, [](int n, int, int) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(n), 20, 30, 255};
  });
  struct Case { int size; std::uint8_t picked; };
  for (auto c : {Case{32, 32}, Case{20, 24}, Case{16, 16}, Case{64, 48}, Case{1, 16}}) {
    auto icon = kavrel::platform::load_icon_from_group(ico, c.size);
    ASSERT_TRUE(icon) << c.size;
    EXPECT_EQ(icon->width, static_cast<std::uint32_t>(c.size));
    EXPECT_EQ(icon->height, static_cast<std::uint32_t>(c.size));
    EXPECT_EQ(icon->rgba.size(), std::size_t(c.size) * c.size * 4);
    EXPECT_EQ(at(*icon, 0, 0), (std::array<std::uint8_t, 4>{c.picked, 20, 30, 255})) << c.size;
  }
}

TEST(Icon, WithoutAlphaTheMaskGivesTransparency) {
  auto ico = make_ico({32}, [](int, int, int) { return std::array<std::uint8_t, 4>{200, 100, 50, 0}; },
                      [](int, int x, int) { return x < 16; });
  auto icon = kavrel::platform::load_icon_from_group(ico, 32);
  ASSERT_TRUE(icon);
  EXPECT_EQ(at(*icon, 0, 5), (std::array<std::uint8_t, 4>{200, 100, 50, 0}));
  EXPECT_EQ(at(*icon, 31, 5), (std::array<std::uint8_t, 4>{200, 100, 50, 255}));
}

TEST(Icon, KeepsRowOrderTopFirst) {
  auto ico = make_ico({32}, [](int, int, int y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(y), 0, 0, 255};
  });
  auto icon = kavrel::platform::load_icon_from_group(ico, 32);
  ASSERT_TRUE(icon);
  EXPECT_EQ(at(*icon, 3, 0)[0], 0);
  EXPECT_EQ(at(*icon, 3, 31)[0], 31);
}

TEST(Icon, MonochromeTruncatedOrMalformedGivesNone) {
  auto mono = make_ico({32}, [](int, int, int) { return std::array<std::uint8_t, 4>{1, 1, 1, 1}; }, {}, 1);
  EXPECT_FALSE(kavrel::platform::load_icon_from_group(mono, 32));
  auto good = make_ico({32}, [](int, int, int) { return std::array<std::uint8_t, 4>{1, 1, 1, 255}; });
  auto truncated = good;
  truncated.resize(truncated.size() - 200);
  EXPECT_FALSE(kavrel::platform::load_icon_from_group(truncated, 32));
  EXPECT_FALSE(kavrel::platform::load_icon_from_group({}, 32));
  EXPECT_FALSE(kavrel::platform::load_icon_from_group(good, 0));
}

TEST(Icon, TheProgramsOwnGroupHasSixSizesAndLoadsAt32WhenTheSystemNamesNone) {
  auto group = kavrel::platform::embedded_icon_group();
  ASSERT_GE(group.size(), 6u);
  EXPECT_EQ(group[4] | (group[5] << 8), 6);
  EXPECT_LE(kavrel::platform::system_large_icon_size(), 0);
  auto icon = kavrel::platform::load_default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
}

// ---- start-up failures, each in a child process ----


TEST(StartupDeathTest, ContextFailureEndsWith101) {
  EXPECT_EXIT(kavrel::run_app_with({.build_context = [] { return shell::result<shell::Context>(shell::fail("no assets")); },
                                    .make_backend = [] { return std::unique_ptr<shell::Backend>(); }}),
              ::testing::ExitedWithCode(101), "application context failed during creation");
}

TEST(StartupDeathTest, BuildFailureWritesOneLineAndEndsAbnormally) {
  // No backend at all: the application cannot be built.
  EXPECT_DEATH(kavrel::run_app_with({.build_context = kavrel::build_context,
                                     .make_backend = [] { return std::unique_ptr<shell::Backend>(); }}),
               "error while building KAVREL: ");
}

TEST(StartupDeathTest, ContextThreadThatCannotBeCreated) {
  EXPECT_DEATH(kavrel::run_app_with({.build_context = kavrel::build_context,
                                     .make_backend = [] { return std::unique_ptr<shell::Backend>(); },
                                     .context_stack = std::size_t(1) << 62}),
               "unable to create thread with 8MiB stack");
}

}  // namespace
