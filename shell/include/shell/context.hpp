#pragma once
// The application context: the one read-only record that tells the shell what the program is
// and how to show it. Built once before the shell starts; never changed afterwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class AssetSet;
struct Acl;

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string author;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// An RGBA image: rows of width pixels, four bytes a pixel.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class Theme { system, light, dark };

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of the app origin, relative to its root
  std::string title = "shell";
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  Theme theme = Theme::system;
  std::optional<Rgba> background;
  bool create = true;  // created by the shell itself at start
  bool incognito = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key file, base64 of the whole file
  std::string windows_install_mode = "passive";
};

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::optional<Icon> default_icon;
  UpdaterConfig updater;
  // The page's embedded assets and the policy served with its HTML; null when the program
  // carries no page (some tests).
  const AssetSet* assets = nullptr;
  std::string csp;
  // The resolved allow-list of shell facilities; null grants nothing.
  std::shared_ptr<const Acl> acl;

  const WindowConfig* window(std::string_view label) const {
    for (const auto& w : windows)
      if (w.label == label) return &w;
    return nullptr;
  }
};

}  // namespace shell
