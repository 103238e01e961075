// The default window icon on Windows: the system loads the executable's icon group at the
// size it asks for, and the icon's bitmaps are read back as RGBA.
#include <windows.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/icon.hpp"
#include "platform/icon_windows.hpp"

namespace kavrel::platform {

namespace {

// Every handle goes back to the system however the reading ends.
struct IconHandles {
  HICON icon = nullptr;
  ICONINFO info{};
  HDC dc = nullptr;
  ~IconHandles() {
    if (dc) DeleteDC(dc);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    if (icon) DestroyIcon(icon);
  }
};

// The bitmap as `size` rows of 32-bit pixels, top row first; nothing when fewer scan lines
// come back than asked for.
std::optional<std::vector<std::uint8_t>> read_pixels(HDC dc, HBITMAP bitmap, int size) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = size;
  bi.bmiHeader.biHeight = -size;  // negative: top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(std::size_t(size) * size * 4);
  const int lines =
      GetDIBits(dc, bitmap, 0, static_cast<UINT>(size), pixels.data(), &bi, DIB_RGB_COLORS);
  if (lines != size) return std::nullopt;
  return pixels;
}

}  // namespace

int system_large_icon_size() {
  // Windows icons are square; the width stands for both sides.
  return GetSystemMetrics(SM_CXICON);
}

std::optional<shell::Icon> load_icon_resource(int id, int size) {
  if (size <= 0) return std::nullopt;
  IconHandles h;
  h.icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (!h.icon) return std::nullopt;
  if (!GetIconInfo(h.icon, &h.info) || !h.info.hbmColor) return std::nullopt;
  h.dc = CreateCompatibleDC(nullptr);
  if (!h.dc) return std::nullopt;
  auto pixels = read_pixels(h.dc, h.info.hbmColor, size);
  if (!pixels) return std::nullopt;

  bool has_alpha = false;
  for (std::size_t i = 3; i < pixels->size() && !has_alpha; i += 4) has_alpha = (*pixels)[i] != 0;
  if (!has_alpha) {
    // Without alpha values the mask says what is transparent: black (0) is opaque.
    if (!h.info.hbmMask) return std::nullopt;
    auto mask = read_pixels(h.dc, h.info.hbmMask, size);
    if (!mask) return std::nullopt;
    for (std::size_t i = 0; i < pixels->size(); i += 4) {
      const bool transparent = (*mask)[i] | (*mask)[i + 1] | (*mask)[i + 2];
      (*pixels)[i + 3] = transparent ? 0 : 255;
    }
  }
  for (std::size_t i = 0; i < pixels->size(); i += 4) std::swap((*pixels)[i], (*pixels)[i + 2]);

  shell::Icon out;
  out.width = out.height = static_cast<std::uint32_t>(size);
  out.rgba = std::move(*pixels);
  return out;
}

std::optional<shell::Icon> load_default_window_icon() {
  return load_icon_resource(icon_group_resource, window_icon_size());
}

}  // namespace kavrel::platform
