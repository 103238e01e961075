#pragma once
// GLib and GObject handles on top of the handle kit (shell/handle.hpp): the strong reference
// to a GObject, which copies by reference count and sinks a floating reference, the sunk
// GVariant, and the kit's handles for the GLib types the GTK backend holds.
#include <shell/handle.hpp>

#include <string>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

namespace shell::gtk {

// A strong reference to a GObject. adopt() takes over a reference the caller owns; a floating
// reference (a fresh GtkWidget, a GtkFileFilter...) is sunk there, so every adopted pointer is
// a full reference, whatever constructor produced it.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) {
    GObjectPtr r;
    if (p && g_object_is_floating(p)) g_object_ref_sink(p);
    r.m_p = p;
    return r;
  }
  GObjectPtr(const GObjectPtr& o) : m_p(o.m_p) {
    if (m_p) g_object_ref(m_p);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    if (auto* p = std::exchange(m_p, nullptr)) g_object_unref(p);
  }
  T* get() const { return m_p; }
  T* release() { return std::exchange(m_p, nullptr); }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

template <class T>
GObjectPtr<T> adopt(T* p) {
  return GObjectPtr<T>::adopt(p);
}

using GCharPtr = Handle<gchar, g_free>;
using GErrorPtr = Handle<GError, g_error_free>;
using GBytesPtr = Handle<GBytes, g_bytes_unref>;

inline std::string error_text(const GError* e, std::string_view fallback = "unknown error") {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

// A reference to a GVariant. adopt_variant() takes over a reference the caller owns; a floating
// one (fresh from g_variant_new or a builder) is sunk there, as adopt() does for objects.
using GVariantPtr = Handle<GVariant, g_variant_unref>;

inline GVariantPtr adopt_variant(GVariant* v) {
  if (v && g_variant_is_floating(v)) g_variant_ref_sink(v);
  return GVariantPtr(v);
}

using GVariantIterPtr = Handle<GVariantIter, g_variant_iter_free>;
using GDBusNodeInfoPtr = Handle<GDBusNodeInfo, g_dbus_node_info_unref>;

}  // namespace shell::gtk
