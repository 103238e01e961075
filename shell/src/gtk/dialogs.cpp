// Open and save dialogs through GtkFileChooserNative, which uses the desktop portal where one
// runs and GTK's own dialog elsewhere.
#include <future>
#include <memory>

#include "gtk/gtk_backend.hpp"
#include "gtk/main_thread.hpp"

namespace shell::gtk {

namespace {

using Choice = result<std::optional<std::filesystem::path>>;

struct DialogJob {
  GObjectPtr<GtkFileChooserNative> dialog;
  std::function<void(Choice)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  const auto job = take_user_data<DialogJob>(data);
  Choice choice = std::optional<std::filesystem::path>();
  if (response == GTK_RESPONSE_ACCEPT) {
    GObjectPtr<GFile> file = adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
    if (path)
      choice = std::optional<std::filesystem::path>(std::filesystem::path(path.get()));
    else
      choice = fail("the chosen file is not a local file");
  }
  g_signal_handlers_disconnect_by_data(dialog, job.get());
  // The dialog is still inside its own signal; let it go once that has returned.
  post_to_main([held = std::move(job->dialog)] {});
  job->done(std::move(choice));
}

}  // namespace

void show_file_dialog(bool save, const std::string& default_name,
                      const std::vector<FileFilter>& filters, std::function<void(Choice)> done) {
  auto dialog = adopt(gtk_file_chooser_native_new(
      nullptr, nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      const std::string pattern = ext == "*" ? std::string("*") : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // sinks the floating filter
  }
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, default_name.c_str());
  }
  GtkNativeDialog* shown = GTK_NATIVE_DIALOG(dialog.get());
  g_signal_connect(shown, "response", G_CALLBACK(on_response),
                   give_user_data(std::make_unique<DialogJob>(
                       DialogJob{std::move(dialog), std::move(done)})));
  gtk_native_dialog_show(shown);
}

// The caller waits for the user; the dialog itself runs on the main thread.
result<std::optional<std::filesystem::path>> GtkBackend::pick_file(
    bool save, const std::string& default_name, const std::vector<FileFilter>& filters) {
  // The caller waits for the user; on the main thread that wait would stop the very loop the
  // dialog needs.
  if (on_main_thread()) return fail("file dialogs cannot be shown from the main thread");
  auto promise = std::make_shared<std::promise<Choice>>();
  auto choice = promise->get_future();
  post_to_main([promise, save, default_name, filters] {
    show_file_dialog(save, default_name, filters,
                     [promise](Choice c) { promise->set_value(std::move(c)); });
  });
  try {
    return choice.get();
  } catch (const std::future_error&) {
    return fail("the file dialog ended with the program");
  }
}


}  // namespace shell::gtk
