#pragma once
// The configured icon's images: its pixbuf (the windows' icon and the tray's), and the renderings a
// StatusNotifierItem sends (ARGB32 in network byte order, rows packed) in the common panel sizes.
#include <cstdint>
#include <vector>

#include <gtk/gtk.h>

#include "gtk/gobject.hpp"
#include "shell/app.hpp"

namespace shell::gtk {

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// The icon as a pixbuf that owns a copy of its pixels; null when the image is malformed.
GObjectPtr<GdkPixbuf> icon_pixbuf(const Icon& icon);

// The original image and smaller renderings of it in the common panel sizes; a host picks the
// size it needs.
std::vector<Pixmap> make_pixmaps(GdkPixbuf* original);

// The images as the a(iiay) of IconPixmap (a floating variant).
GVariant* pixmaps_variant(const std::vector<Pixmap>& pixmaps);

}  // namespace shell::gtk
