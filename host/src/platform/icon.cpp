#include "platform/icon.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kavrel::platform {

namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Entry {
  std::uint32_t width, height, offset, length;
};

// A decoded image in the order the icon stores it: blue, green, red, alpha; top row first.
struct Bgra {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel
  std::vector<std::uint8_t> mask;    // 1 = transparent, one byte a pixel
};

std::optional<Bgra> decode_dib(std::span<const std::uint8_t> d) {
  if (d.size() < 40 || le32(d.data()) < 40) return std::nullopt;
  const std::int32_t w = static_cast<std::int32_t>(le32(d.data() + 4));
  const std::int32_t h2 = static_cast<std::int32_t>(le32(d.data() + 8));
  const std::uint32_t bpp = le16(d.data() + 14);
  const std::uint32_t compression = le32(d.data() + 16);
  const std::uint32_t header = le32(d.data());
  // Only full-colour images carry a colour bitmap worth drawing; anything else is refused.
  if (w <= 0 || h2 <= 0 || bpp != 32 || compression != 0) return std::nullopt;
  const std::uint32_t width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h2) / 2;
  if (height == 0 || width > 1024 || height > 1024) return std::nullopt;
  const std::size_t colour_row = std::size_t{width} * 4;
  const std::size_t mask_row = ((width + 31) / 32) * 4;
  const std::size_t need = header + colour_row * height + mask_row * height;
  if (d.size() < need) return std::nullopt;  // fewer scan lines than asked for
  Bgra out;
  out.width = width;
  out.height = height;
  out.pixels.resize(colour_row * height);
  out.mask.resize(std::size_t{width} * height);
  const std::uint8_t* colour = d.data() + header;
  const std::uint8_t* mask = colour + colour_row * height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t src = height - 1 - y;  // rows are stored bottom-up
    std::memcpy(&out.pixels[y * colour_row], colour + src * colour_row, colour_row);
    for (std::uint32_t x = 0; x < width; ++x)
      out.mask[std::size_t{y} * width + x] = (mask[src * mask_row + x / 8] >> (7 - x % 8)) & 1;
  }
  return out;
}

}  // namespace

std::optional<shell::Icon> load_icon_from_group(std::span<const std::uint8_t> ico, int size) {
  if (size <= 0 || ico.size() < 6 || le16(ico.data()) != 0 || le16(ico.data() + 2) != 1)
    return std::nullopt;
  const std::uint32_t count = le16(ico.data() + 4);
  if (count == 0 || ico.size() < 6 + std::size_t{count} * 16) return std::nullopt;
  std::vector<Entry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = ico.data() + 6 + i * 16;
    Entry en{e[0] ? e[0] : 256u, e[1] ? e[1] : 256u, le32(e + 12), le32(e + 8)};
    if (std::size_t{en.offset} + en.length > ico.size()) return std::nullopt;
    entries.push_back(en);
  }
  // The smallest image at least as large as asked, else the largest: scaling down keeps detail.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.width < b.width; });
  const Entry* pick = &entries.back();
  for (const auto& e : entries)
    if (e.width >= static_cast<std::uint32_t>(size)) {
      pick = &e;
      break;
    }
  auto img = decode_dib(ico.subspan(pick->offset, pick->length));
  if (!img) return std::nullopt;

  const bool has_alpha = [&] {
    for (std::size_t i = 3; i < img->pixels.size(); i += 4)
      if (img->pixels[i] != 0) return true;
    return false;
  }();

  shell::Icon out;
  out.width = out.height = static_cast<std::uint32_t>(size);
  out.rgba.resize(std::size_t(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Area-free nearest sampling at the pixel centre: exact for equal sizes and for the
      // integral ratios between the group's sizes.
      const std::uint32_t sx = static_cast<std::uint32_t>((x * 2 + 1) * img->width / (2u * size));
      const std::uint32_t sy = static_cast<std::uint32_t>((y * 2 + 1) * img->height / (2u * size));
      const std::uint8_t* p = &img->pixels[(std::size_t{sy} * img->width + sx) * 4];
      std::uint8_t* q = &out.rgba[(std::size_t(y) * size + x) * 4];
      q[0] = p[2];  // the icon stores blue, green, red: turn it round
      q[1] = p[1];
      q[2] = p[0];
      q[3] = has_alpha ? p[3] : (img->mask[std::size_t{sy} * img->width + sx] ? 0 : 255);
    }
  }
  return out;
}

int window_icon_size() {
  const int size = system_large_icon_size();
  return size > 0 ? size : 32;
}

}  // namespace kavrel::platform
