// Open and save dialogs with GtkFileChooserNative (see gtk_dialogs.h).
#include "gtk/gtk_dialogs.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/dialog_options.h"
#include "gtk/gtk_ref.h"

namespace karv::shell {

namespace {

// Lives from the dialog's creation to its response, carrying the one reply and whether the page
// asked for a list of paths.
struct DialogCall {
  ReplyFn reply;
  bool multiple;
};

struct VariantUnref {
  void operator()(GVariant* v) const noexcept {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Asks the bus daemon either whether `name` has an owner now (NameHasOwner) or whether it can be
// started on demand (any other method, read as a string list). Any call error, including the
// one-second timeout, counts as not found.
bool name_on_bus(GDBusConnection* bus, const char* method, const char* name) {
  GError* raw = nullptr;
  const bool has_arg = std::strcmp(method, "NameHasOwner") == 0;
  VariantPtr r(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, has_arg ? g_variant_new("(s)", name) : nullptr, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &raw));
  GErrorPtr err(raw);
  if (!r) return false;
  if (has_arg) {
    gboolean owned = FALSE;
    g_variant_get(r.get(), "(b)", &owned);
    return owned;
  }
  // The reply is a tuple whose first child is the array of names.
  VariantPtr names(g_variant_get_child_value(r.get(), 0));
  gsize n = 0;
  const gchar** list = g_variant_get_strv(names.get(), &n);
  bool found = false;
  for (gsize i = 0; i < n && !found; ++i) found = std::strcmp(list[i], name) == 0;
  // g_variant_get_strv lends the strings from the variant, so only the array itself is freed here.
  g_free(list);
  return found;
}

// With GTK_USE_PORTAL=1 GTK insists on the desktop portal; when no portal
// service is there, its native dialog fails at once (the page would read that
// as a cancel), so GTK's own dialog is used instead.
bool portal_forced_but_missing() {
  const char* v = std::getenv("GTK_USE_PORTAL");
  if (!v || std::strcmp(v, "1") != 0) return false;
  GError* raw = nullptr;
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr err(raw);
  // Without a session bus no portal can be reached, so GTK's own dialog is used.
  if (!bus) return true;
  constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
  // The portal counts as present if it runs already or can be activated.
  return !name_on_bus(bus.get(), "NameHasOwner", kPortal) && !name_on_bus(bus.get(), "ListActivatableNames", kPortal);
}

void configure(GtkFileChooser* chooser, const DialogOptions& opts, bool save) {
  // Overwrite confirmation applies only to saving; multiple selection only to opening.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  else gtk_file_chooser_set_select_multiple(chooser, opts.multiple);
  if (!opts.default_path.empty()) {
    const std::string& p = opts.default_path;
    // An absolute path opens its folder, then preselects the file (open) or fills in its name
    // (save). A relative path is only a suggested name for save and is ignored for open.
    if (p.front() == '/') {
      gchar* dir = g_path_get_dirname(p.c_str());
      gchar* base = g_path_get_basename(p.c_str());
      gtk_file_chooser_set_current_folder(chooser, dir);
      if (save) gtk_file_chooser_set_current_name(chooser, base);
      else gtk_file_chooser_set_filename(chooser, p.c_str());
      g_free(dir);
      g_free(base);
    } else if (save) {
      gtk_file_chooser_set_current_name(chooser, p.c_str());
    }
  }
  for (const FileFilter& f : opts.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Each extension becomes one glob pattern; a filter with no extensions matches nothing.
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_glob(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  // The list and each string in it belong to the caller; every string is copied and then freed.
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = list; it; it = it->next) {
    paths.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(list);
  return paths;
}

void answer(DialogCall* call, GtkFileChooser* chooser, bool accepted) {
  std::vector<std::string> paths;
  // A cancel still sends an answer, built from the empty list, so the page's call always
  // completes.
  if (accepted) paths = chosen_paths(chooser);
  call->reply(Reply::json(dialog_answer(paths, call->multiple)));
  // Each DialogCall is freed after its single reply; the response signal fires once per shown
  // dialog.
  delete call;
}

void on_native_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  answer(static_cast<DialogCall*>(data), GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
  g_object_unref(dialog);  // the reference of gtk_file_chooser_native_new
}

void on_own_response(GtkDialog* dialog, gint response, gpointer data) {
  answer(static_cast<DialogCall*>(data), GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
  // GTK's own dialog is a toplevel widget and must be destroyed explicitly, unlike the native one,
  // which is unreferenced.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

class GtkDialogPlugin final : public Plugin {
 public:
  explicit GtkDialogPlugin(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  std::string_view name() const override { return "dialog"; }

  // Main thread (as every plug-in call); the dialog's response comes back on
  // it too, so the reply is sent there.
  bool call(std::string_view operation, Payload payload, ReplyFn reply, AppHandle&) override {
    // False tells the caller this plug-in does not handle the operation.
    if (operation != "open" && operation != "save") return false;
    const bool save = operation == "save";
    auto opts = parse_dialog_options(operation, payload);
    // Invalid options are answered with an error yet reported as handled.
    if (!opts) return reply(Reply::error(opts.error())), true;
    // Save always yields a single path, whatever the page asked for.
    if (save) opts->multiple = false;

    GtkWindow* parent = parent_();
    const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = !opts->title.empty() ? opts->title : save ? "Save File" : "Open File";
    // Ownership passes to the response handler, which frees it in answer().
    auto* pending = new DialogCall{std::move(reply), opts->multiple};
    if (!portal_forced_but_missing()) {
      // The title falls back to "Open File" or "Save File" when the page gave none.
      GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
      configure(GTK_FILE_CHOOSER(d), *opts, save);
      g_signal_connect(d, "response", G_CALLBACK(on_native_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    } else {
      GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_window_set_modal(GTK_WINDOW(d), TRUE);
      configure(GTK_FILE_CHOOSER(d), *opts, save);
      g_signal_connect(d, "response", G_CALLBACK(on_own_response), pending);
      gtk_widget_show(d);
    }
    return true;
  }

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace

std::unique_ptr<Plugin> make_gtk_dialog_plugin(std::function<GtkWindow*()> parent) {
  return std::make_unique<GtkDialogPlugin>(std::move(parent));
}

}  // namespace karv::shell
