// A small program on the real GTK backend: one window with a test page and a few host
// commands. The desktop end-to-end tests drive it under Xvfb, directly and through WebDriver
// ("--automation" in automation builds). Switches:
//   --hold=<ms>               the page's first script holds the parser that long
//   --private                 the main window's web view is incognito
//   --restart-marker=<file>   when the file does not exist yet: create it and restart at once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <shell/app.hpp>
#include <shell/assets.hpp>
#include <shell/backend.hpp>

// Runs one window on the GTK backend with a test page and a handful of host commands. make_context
// describes the main window with create left false, and the setup callback copies that
// description, turns creation on, picks incognito from "--private" and creates it before any
// restart is considered. handle answers each known command, some from detached threads holding the
// moved reply, and reports unknown names by returning false. The window-event callback ends the
// app with code 0 once the main window is destroyed, and main prints any build error and returns
// 1.
const shell::AssetSet& shell_gtk_smoke_assets();

namespace {

using shell::json;

// Scripts come only from the app's own origin, inline styles are allowed, and frames may load
// plain-HTTP loopback pages on any port.
constexpr const char* k_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; frame-src http://127.0.0.1:*; connect-src 'self'";

shell::Icon make_icon() {
  // A 64 by 64 RGBA gradient; x * 4 and y * 4 stay within 0..252 for coordinates below 64, so the
  // byte casts never wrap.
  shell::Icon icon{64, 64, {}};
  for (std::uint32_t y = 0; y < icon.height; ++y)
    for (std::uint32_t x = 0; x < icon.width; ++x)
      icon.rgba.insert(icon.rgba.end(), {std::uint8_t(x * 4), std::uint8_t(y * 4), 160, 255});
  return icon;
}

shell::Context make_context(const std::vector<std::string>& args) {
  shell::Context ctx;
  ctx.identity = {"Smoke", "0.2.7", "dev.shell.smoke", "smoke", "shell smoke program", "shell"};
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  for (const auto& a : args)
    if (a.rfind("--hold=", 0) == 0) main.url += "?hold=" + a.substr(7);
  main.title = "Shell Smoke";
  main.width = 1600;
  main.height = 960;
  main.min_width = 1100;
  main.min_height = 680;
  main.center = true;
  main.theme = shell::Theme::dark;
  main.background = shell::Rgba{7, 11, 18, 255};
  // The window is only described here; the setup callback copies this entry and creates it.
  main.create = false;
  ctx.windows.push_back(main);
  ctx.default_icon = make_icon();
  ctx.assets = &shell_gtk_smoke_assets();
  ctx.csp = k_policy;
  return ctx;
}

// Returning false leaves an unknown command to the app; true means the call was answered or its
// reply was handed to a thread.
bool handle(shell::App& app, shell::Call& call) {
  const json* args = call.args();
  if (call.name == "app_info") {
    call.reply.ok(json{{"version", app.context().identity.version}, {"platform", "linux"}});
  } else if (call.name == "echo") {
    if (args) {
      call.reply.ok(*args);
    } else {
      // With no JSON args the payload is read as bytes, so bytes {0, 255} reply
      // {"length":2,"sum":255}.
      const auto& bytes = std::get<shell::Bytes>(call.payload);
      unsigned sum = 0;
      for (auto b : bytes) sum += b;
      call.reply.ok(json{{"length", bytes.size()}, {"sum", sum}});
    }
  } else if (call.name == "whoami") {
    call.reply.ok(json{{"window", call.window}, {"origin", call.origin}});
  } else if (call.name == "later") {
    // Answered from another thread, as an async command would be.
    std::thread([reply = std::move(call.reply)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reply.ok("later");
    }).detach();
  } else if (call.name == "fail") {
    call.reply.err("it failed");
  } else if (call.name == "pick") {
    // A file dialog, from a thread of its own as the host's file commands do.
    const bool save = args && args->value("save", false);
    const std::string name = args ? args->value("name", std::string()) : std::string();
    std::vector<shell::FileFilter> filters;
    if (args && args->contains("filters"))
      for (const auto& f : (*args)["filters"])
        filters.push_back(
            {f["name"].get<std::string>(), f["extensions"].get<std::vector<std::string>>()});
    // The app is captured by reference; a failed pick replies with its error, a dismissed dialog
    // with null, and a chosen file with its path.
    std::thread([&app, save, name, filters, reply = std::move(call.reply)]() mutable {
      auto choice = save ? app.pick_save_file(name, filters) : app.pick_open_file(filters);
      if (!choice)
        reply.err(choice.error());
      else if (!*choice)
        reply.ok(nullptr);
      else
        reply.ok((*choice)->string());
    }).detach();
  } else if (call.name == "emit") {
    const std::string event = args && args->contains("event") ? (*args)["event"].get<std::string>()
                                                              : std::string("smoke://event");
    app.emit_to(call.window, event,
                args && args->contains("payload") ? (*args)["payload"] : json());
    call.reply.ok(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  shell::set_process_args(argc, argv);
  shell::Builder builder;
  builder.backend(shell::make_gtk_backend())
      .setup([](shell::App& app) -> shell::result<void> {
        const auto& args = app.args();
        shell::WindowConfig main = *app.context().window("main");
        main.create = true;
        // Incognito is set from the process arguments before creation, since it belongs to the
        // window config passed to create_window.
        main.incognito = std::find(args.begin(), args.end(), "--private") != args.end();
        if (auto r = app.create_window(main); !r) return r;
        for (const auto& a : args) {
          // Seventeen characters are the "--restart-marker=" prefix that substr removes below.
          if (a.rfind("--restart-marker=", 0) != 0) continue;
          const std::filesystem::path marker = a.substr(17);
          // The restarted process finds the marker and goes on, so each marker file causes at most
          // one restart.
          if (std::filesystem::exists(marker)) break;
          std::ofstream(marker) << "restarted\n";
          app.restart();
        }
        return {};
      })
      .on_window_event([](shell::Window& w, shell::WindowEvent& e) {
        if (w.label() == "main" && e.kind() == shell::WindowEventKind::destroyed) w.app().exit(0);
      })
      .invoke_handler(handle);
  auto app = builder.build(make_context(shell::process_args()));
  if (!app) {
    std::fprintf(stderr, "smoke: %s\n", app.error().c_str());
    return 1;
  }
  return (*app)->run();
}
