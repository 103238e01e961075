/*
 * Turns the configured icon's RGBA pixels into a pixbuf and that pixbuf into the ARGB renderings a
 * StatusNotifierItem sends. icon_pixbuf checks the pixel count and copies the pixels into a
 * pixbuf; make_pixmaps scales it to each panel size narrower than the original and appends the
 * original; pixmaps_variant packs that list as a(iiay).
 */
#include "gtk/icon_images.hpp"

#include <algorithm>
#include <cstddef>

namespace shell::gtk {

namespace {

// Pixels of a pixbuf (R,G,B[,A] per pixel, rows possibly padded) as packed A,R,G,B.
std::vector<std::uint8_t> pixbuf_to_argb(GdkPixbuf* pb) {
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  std::size_t o = 0;
  for (int y = 0; y < h; ++y) {
    // Each row starts at y times the stride, so row padding is skipped and the output rows are
    // packed.
    const guint8* row = px + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      // An image without alpha comes out fully opaque.
      out[o++] = alpha ? p[3] : 0xFF;
      out[o++] = p[0];
      out[o++] = p[1];
      out[o++] = p[2];
    }
  }
  return out;
}

}  // namespace

GObjectPtr<GdkPixbuf> icon_pixbuf(const Icon& icon) {
  // A 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes; any other length gives a null pixbuf.
  const std::size_t need = static_cast<std::size_t>(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != need) return {};
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width) * 4));
}

std::vector<Pixmap> make_pixmaps(GdkPixbuf* original) {
  std::vector<Pixmap> out;
  if (!original) return out;
  const int w = gdk_pixbuf_get_width(original), h = gdk_pixbuf_get_height(original);
  for (int size : {16, 22, 24, 32, 48, 64}) {
    // The sizes ascend, so the first one not below the width ends the list: a 40-wide image gets
    // 16, 22, 24 and 32, then itself.
    if (size >= w) break;
    // Height keeps the aspect ratio, at least 1: size 16 of a 64 by 32 image is 16 by 8.
    const int sh = std::max(1, size * h / w);
    auto scaled = adopt(gdk_pixbuf_scale_simple(original, size, sh, GDK_INTERP_BILINEAR));
    if (scaled) out.push_back({size, sh, pixbuf_to_argb(scaled.get())});
  }
  out.push_back({w, h, pixbuf_to_argb(original)});
  return out;
}

GVariant* pixmaps_variant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps)
    g_variant_builder_add(
        &b, "(ii@ay)", p.width, p.height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
  // The variant is floating; its receiver sinks it.
  return g_variant_builder_end(&b);
}

}  // namespace shell::gtk
