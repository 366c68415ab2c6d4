// The GTK 3 / WebKitGTK 4.1 shell: window main with its web view (its page
// files and calls go through gtk_schemes.h), events to the page, where the
// view may navigate, file drops, the single-instance guard, the window's
// close request and the page's end with its web process (see shell.h).
//
// Thread rule: every GTK and WebKit call happens on the main thread. Replies
// and events may start on any thread; they are handed to the main thread
// with g_main_context_invoke before they touch WebKit (hand-overs of a
// second start, which may come before the main loop runs, with an idle
// source).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "bridge/bridge_policy.h"
#include "bridge/page_restarts.h"
#include "bridge/page_scripts.h"
#include "bridge/shell.h"
#include "gtk/context_menu.h"
#include "gtk/gtk_compat.h"
#include "gtk/gtk_dialogs.h"
#include "gtk/gtk_ref.h"
#include "gtk/gtk_schemes.h"
#include "gtk/instance_lock.h"

namespace karv::shell {

namespace {

// This process's command line, as the single-instance guard forwards it.
std::vector<std::string> process_arguments() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    args.emplace_back(all.substr(begin, i - begin));
    begin = i + 1;
  }
  if (args.empty()) args.emplace_back("karv");
  return args;
}

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// The web view's cache sits where the platform keeps caches; its data
// (local storage among it) in web_data_dir().
std::filesystem::path web_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / config::kProductName;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".cache" / config::kProductName;
  return {};
}

class GtkShell final : public Shell {
 public:
  GtkShell()
      : bridge_(*this),
        schemes_([this] { return view_; },
                 [this](std::string_view name, Payload payload, ReplyFn reply) {
                   bridge_.dispatch(name, std::move(payload), std::move(reply));
                 }) {}

  // ---- AppHandle -----------------------------------------------------------

  Result<std::filesystem::path> app_data_dir() const override { return karv::app_data_dir(); }

  bool request_close(std::string_view label) override {
    if (label != config::kMainWindow || !window_alive_.load()) return false;
    // Closed from the loop, not from inside the call that asked: the close
    // may destroy the web view whose request is still being answered.
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* s = static_cast<GtkShell*>(self);
          if (s->window_) gtk_window_close(s->window_);
          return G_SOURCE_REMOVE;
        },
        this);
    return true;
  }

  bool emit(std::string_view event, std::string_view json_payload) override {
    if (!window_alive_.load()) return false;
    struct Job {
      GtkShell* shell;
      std::string script;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          if (job->shell->view_)
            webkit_web_view_evaluate_javascript(job->shell->view_, job->script.c_str(),
                                                static_cast<gssize>(job->script.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        new Job{this, emit_script(event, json_payload)}, [](gpointer data) { delete static_cast<Job*>(data); });
    return true;
  }

  // ---- registration ----------------------------------------------------------

  void single_instance(SecondInstanceFn on_second_instance) override {
    on_second_instance_ = std::move(on_second_instance);
    app_.reset(gtk_application_new(config::kIdentifier, G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(app_.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_.get(), "command-line", G_CALLBACK(on_command_line), this);

    GError* raw = nullptr;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, &raw)) {
      GErrorPtr err(raw);
      std::fprintf(stderr, "cannot start the single-instance guard: %s\n", err ? err->message : "unknown error");
      end_process(1);
    }
    if (g_application_get_is_remote(G_APPLICATION(app_.get()))) {
      // GLib forwards the arguments and working directory over the session
      // bus; the running instance's command-line handler answers 0.
      end_process(run_application());
    }
    // Without a session bus GLib would let this process run beside another
    // one on the same data. The lock file keeps the guarantee either way.
    auto dir = instance_lock_dir();
    if (!dir) {
      std::fprintf(stderr, "single-instance lock unavailable: %s\n", dir.error().c_str());
      return;
    }
    auto lock = InstanceLock::try_acquire(*dir, config::kIdentifier);
    if (!lock) {
      std::fprintf(stderr, "single-instance lock unavailable: %s\n", lock.error().c_str());
      return;
    }
    if (!*lock) {
      std::vector<std::string> notes;
      const SecondStart me = make_second_start(process_arguments(), working_directory(), notes);
      for (const auto& note : notes) std::fprintf(stderr, "%s\n", note.c_str());
      auto handed = hand_over(*dir, config::kIdentifier, me, std::chrono::seconds(10));
      if (!handed) {
        std::fprintf(stderr, "another instance is running but did not take the hand-over: %s\n",
                     handed.error().c_str());
        end_process(1);
      }
      end_process(0);
    }
    lock_ = std::move(*lock);
    // Callers are read on the lock's own thread, so that one that stalls
    // never holds up the window; only a complete hand-over comes here. An
    // idle source, not g_main_context_invoke: that may run the function on
    // the calling thread while the main context has no owner.
    auto served = lock_->serve([this](SecondStart start) {
      struct Job {
        GtkShell* shell;
        SecondStart start;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->shell->second_start(std::move(job->start.args), std::move(job->start.cwd));
            return G_SOURCE_REMOVE;
          },
          new Job{this, std::move(start)}, [](gpointer data) { delete static_cast<Job*>(data); });
    });
    if (!served) std::fprintf(stderr, "single-instance hand-over unavailable: %s\n", served.error().c_str());
  }

  void plugin(std::unique_ptr<Plugin> plugin) override { bridge_.add_plugin(std::move(plugin)); }

  std::unique_ptr<Plugin> dialog_plugin() override {
    return make_gtk_dialog_plugin([this] { return window_; });
  }

  void opener() override { opener_ = true; }
  void invoke_handler(InvokeHandler handler) override { bridge_.set_invoke_handler(std::move(handler)); }
  void window_event_hook(WindowEventFn hook) override { window_hook_ = std::move(hook); }
  void setup(SetupFn setup) override { setup_ = std::move(setup); }

  int run(ShellContext context) override {
    context_ = std::move(context);
    bridge_.set_permissions(context_.permissions);
    schemes_.set_page(context_.page_files, context_.start_page);
    if (!app_) {
      std::fprintf(stderr, "the single-instance guard must be registered before run\n");
      return 1;
    }
    const int status = run_application();
    return exit_status_ != 0 ? exit_status_ : status;
  }

  bool show_window(std::string_view label) override {
    if (label != context_.main_window || !window_) return false;
    gtk_window_deiconify(window_);
    gtk_window_present_with_time(window_, focus_timestamp(window_));
    return true;
  }

 private:
  int run_application() {
    auto args = process_arguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return g_application_run(G_APPLICATION(app_.get()), static_cast<int>(args.size()), argv.data());
  }

  static void on_startup(GApplication*, gpointer) {
    // Window main uses the dark variant of the theme.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (g_application_command_line_get_is_remote(cmdline)) {
      gint argc = 0;
      gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
      std::vector<std::string> args(argv, argv + argc);
      g_strfreev(argv);
      const gchar* cwd = g_application_command_line_get_cwd(cmdline);
      self->second_start(std::move(args), cwd ? cwd : "");
      return 0;
    }
    self->activate();
    return self->exit_status_;
  }

  void second_start(std::vector<std::string> args, std::string cwd) {
    if (on_second_instance_) on_second_instance_(*this, std::move(args), std::move(cwd));
  }

  // The event loop has started: window main, then the setup hook, then the page.
  void activate() {
    if (window_) return;
    create_window();
    if (setup_) {
      auto ok = setup_(*this);
      if (!ok) {
        std::fprintf(stderr, "%s\n", ok.error().c_str());
        exit_status_ = 1;
        gtk_widget_destroy(GTK_WIDGET(window_));
        return;
      }
    }
    load_start_page();
  }

  void load_start_page() {
    const std::string start = std::string(kPageOrigin) + "/" + context_.start_page;
    webkit_web_view_load_uri(view_, start.c_str());
  }

  void create_window() {
    GtkWidget* win = gtk_application_window_new(app_.get());
    window_ = GTK_WINDOW(win);
    gtk_window_set_title(window_, context_.product_name.c_str());
    gtk_window_set_default_size(window_, context_.width, context_.height);
    gtk_window_maximize(window_);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);

    GtkWidget* view = create_web_view();
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show_all(win);
    window_alive_.store(true);
    gtk_window_present(window_);
  }

  GtkWidget* create_web_view() {
    GRef<WebKitWebsiteDataManager> data;
    auto web_data = web_data_dir();
    if (web_data) {
      const std::string dir = web_data->string();
      const std::string cache = web_cache_dir().empty() ? dir + "/cache" : web_cache_dir().string();
      data.reset(webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                                 cache.c_str(), nullptr));
    } else {
      // setup_app stops the program for the same reason right after this.
      data.reset(webkit_website_data_manager_new_ephemeral());
    }
    context_ref_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    WebKitWebContext* wc = context_ref_.get();
    schemes_.register_on(wc);

    GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    add_script(content.get(), bridge_script());
    if (opener_) add_script(content.get(), opener_script());

    GRef<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    g_object_set(settings.get(), "enable-write-console-messages-to-stdout", context_.console_to_stdout ? TRUE : FALSE,
                 nullptr);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wc, "user-content-manager",
                                              content.get(), "settings", settings.get(), nullptr));
    view_ = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    // Connected ahead of WebKit's own handlers (its class handlers run
    // last), which do not give the page the files' paths.
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    return view;
  }

  static void add_script(WebKitUserContentManager* content, std::string_view source) {
    const std::string src(source);
    WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // ---- window events ---------------------------------------------------------

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->window_hook_) return FALSE;
    const WindowPage page = !self->view_      ? WindowPage::NoWebView
                            : self->page_live_ ? WindowPage::Live
                                               : WindowPage::Gone;
    return self->window_hook_(*self, WindowEvent::CloseRequested, page) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->window_alive_.store(false);
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (self->reload_source_) g_source_remove(self->reload_source_);
    self->reload_source_ = 0;
  }

  // A page is live from the moment its document is committed: the bridge
  // script runs first in it, and its own start-up right after. The plain
  // page shown once the page is given up is no page of ours: it can answer
  // nothing, so a close goes ahead while it shows.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (event != WEBKIT_LOAD_COMMITTED || self->page_stopped_) return;
    self->page_live_ = true;
    self->restarts_.page_ran();
  }

  // The page ended with its process and the view shows a frozen frame. Until
  // a page is live again a close goes ahead (nobody could answer it). A close
  // that was waiting for that page goes ahead now; otherwise the page is
  // loaded again as page_restarts.h decides, and once it is given up the
  // view shows a plain page that says so.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->page_live_ = false;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                           : "ended by the program";
    if (!self->view_) return;
    if (self->page_stopped_) {
      std::fprintf(stderr, "the web view's process ended (%s); the page stays stopped\n", why);
      return;
    }
    if (on_page_ended(*self)) {
      std::fprintf(stderr, "the web view's process ended (%s); a close request was waiting for the page, closing\n",
                   why);
      return;
    }
    const auto next = self->restarts_.process_ended(PageRestarts::Clock::now());
    switch (next.verdict) {
      case PageRestarts::Verdict::Reload:
        if (next.pause.count() == 0) {
          std::fprintf(stderr, "the web view's process ended (%s); loading the page again\n", why);
          self->load_start_page();
        } else {
          std::fprintf(stderr, "the web view's process ended (%s); loading the page again in %lld ms\n", why,
                       static_cast<long long>(next.pause.count()));
          self->reload_later(next.pause);
        }
        return;
      case PageRestarts::Verdict::NeverRan:
        std::fprintf(stderr, "the web view's process ended (%s); the page had not started, not loading it again\n",
                     why);
        break;
      case PageRestarts::Verdict::TooOften:
        std::fprintf(stderr,
                     "the web view's process ended (%s); it ended %zu times within %lld s, not loading it again\n",
                     why, PageRestarts::kMaxReloads + 1, static_cast<long long>(PageRestarts::kSpan.count()));
        break;
      case PageRestarts::Verdict::GivenUp:
        return;
    }
    self->show_stopped_page();
  }

  // One pending reload at most: a process ends only once it has started.
  void reload_later(std::chrono::milliseconds pause) {
    if (reload_source_) g_source_remove(reload_source_);
    reload_source_ = g_timeout_add(
        static_cast<guint>(pause.count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          self->reload_source_ = 0;
          if (self->view_) self->load_start_page();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void show_stopped_page() {
    page_stopped_ = true;
    const std::string html = stopped_page_html(context_.product_name);
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
  }

  // ---- navigation --------------------------------------------------------------

  // The default menu without its navigation entries (context_menu.h); none
  // at all when nothing is left. WebKit binds no reload keys, so F5 and
  // Ctrl+R reach the page as ordinary keys.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> items;
    std::vector<WebKitContextMenuAction> actions;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
      items.push_back(item);
      actions.push_back(webkit_context_menu_item_is_separator(item)          ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                        : action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION ? WEBKIT_CONTEXT_MENU_ACTION_CUSTOM
                                                                         : action);
    }
    const std::vector<bool> keep = context_menu_keep(actions);
    // The menu holds the items; each one removed is released by it.
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!keep[i]) webkit_context_menu_remove(menu, items[i]);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  void open_externally(const char* uri) {
    if (!opener_ || !uri || !is_external_link(uri)) return;
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, on_launched, g_strdup(uri));
  }

  static void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    g_app_info_launch_default_for_uri_finish(result, &raw);
    GErrorPtr err(raw);
    if (err) std::fprintf(stderr, "cannot open %s: %s\n", static_cast<char*>(data), err->message);
    g_free(data);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No second web view, ever; a link meant for one goes to the system.
      self->open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    if (is_external_link(u) && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) {
      self->open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (navigation_allowed(u)) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // window.open and friends: hand a link to the system, create nothing.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->open_externally(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
  }

  // ---- file drop ----------------------------------------------------------------

  // WebKit asks for the drag's data while the pointer moves over the view,
  // before the drop; the paths are kept per drag and sent on the drop.
  static void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                                    guint, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (!uris) return;
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u) {
      gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
      if (path) paths.emplace_back(path);
      g_free(path);
    }
    g_strfreev(uris);
    if (drag != self->drag_) {
      self->drag_ = drag;
      self->drop_pending_ = false;
    }
    self->drag_paths_ = std::move(paths);
    if (self->drop_pending_) self->send_drop();
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (drag == self->drag_) self->send_drop();
    else {
      self->drag_ = drag;
      self->drag_paths_.clear();
      self->drop_pending_ = true;
    }
    return FALSE;  // WebKit finishes the drop as usual
  }

  void send_drop() {
    drop_pending_ = false;
    drag_ = nullptr;
    if (drag_paths_.empty()) return;
    std::string payload = "{\"paths\":[";
    for (std::size_t i = 0; i < drag_paths_.size(); ++i) {
      if (i) payload += ',';
      json::append_string(payload, drag_paths_[i]);
    }
    payload += "]}";
    drag_paths_.clear();
    emit("karv://drag-drop", payload);
  }

  GRef<GtkApplication> app_;
  GRef<WebKitWebContext> context_ref_;
  GtkWindow* window_ = nullptr;       // owned by GTK; null once destroyed
  WebKitWebView* view_ = nullptr;     // owned by window_
  bool page_live_ = false;            // main thread: a page runs in view_ (committed, process alive)
  bool page_stopped_ = false;         // main thread: given up; view_ shows the plain page
  PageRestarts restarts_;             // main thread
  guint reload_source_ = 0;           // main thread: the pending reload_later, or 0
  std::atomic<bool> window_alive_{false};  // read by emit/request_close on any thread
  ShellContext context_;
  Bridge bridge_;
  SchemeHandlers schemes_;  // uses bridge_ and view_
  SecondInstanceFn on_second_instance_;
  WindowEventFn window_hook_;
  SetupFn setup_;
  bool opener_ = false;
  std::unique_ptr<InstanceLock> lock_;  // serves hand-overs on its own thread; see single_instance
  int exit_status_ = 0;

  // The drag in progress over the view and the paths it carries.
  GdkDragContext* drag_ = nullptr;  // compared only, never dereferenced
  std::vector<std::string> drag_paths_;
  bool drop_pending_ = false;
};

}  // namespace

std::unique_ptr<Shell> make_shell() { return std::make_unique<GtkShell>(); }

}  // namespace karv::shell
