// The web-view application shell: the one seam between the host and the
// platform's window and web view. run (run.cpp) registers the plug-ins and
// hooks in their order and then runs the shell; everything GTK and WebKit
// stays behind this interface (gtk_shell.cpp), so a WebView2 shell adds a
// file beside it and changes no caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/close_handshake.h"
#include "base/platform.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "bridge/page_files.h"
#include "bridge/permissions.h"
#include "bridge/plugin.h"

namespace karv::shell {

// What the shell is built from; fixed before the event loop starts.
struct ShellContext {
  std::string product_name;  // also window main's title
  std::string start_page;    // "index.html"
  std::string main_window;   // "main"
  int width = 0, height = 0; // when restored
  PageFileTable page_files;
  Permissions permissions;
  bool console_to_stdout = false;  // test builds: page console messages on stdout
};

// Called on the main thread of the running instance when the program is
// started again, with that start's arguments and working directory.
using SecondInstanceFn = std::function<void(class Shell& shell, std::vector<std::string> args, std::string cwd)>;
// The window-event hook: true prevents the event's default action.
using WindowEventFn = std::function<bool(AppHandle& app, WindowEvent event, WindowPage page)>;
// The setup hook; an error stops the program with its text.
using SetupFn = std::function<Result<void>(AppHandle& app)>;

class Shell : public AppHandle {
 public:
  // The single-instance guard, with its callback. Registered first: a second
  // start hands over its arguments and working directory and ends here, with
  // exit status 0, before anything else of it is set up.
  virtual void single_instance(SecondInstanceFn on_second_instance) = 0;
  virtual void plugin(std::unique_ptr<Plugin> plugin) = 0;
  // The open and save dialogs ("dialog"), which need the platform.
  virtual std::unique_ptr<Plugin> dialog_plugin() = 0;
  // The opener: its page script, and links handed to the system.
  virtual void opener() = 0;
  virtual void invoke_handler(InvokeHandler handler) = 0;
  virtual void window_event_hook(WindowEventFn hook) = 0;
  virtual void setup(SetupFn setup) = 0;

  // Runs the event loop with window `main`; returns the exit status once the
  // application has ended.
  virtual int run(ShellContext context) = 0;

  // Un-minimizes window `label` and gives it the focus. false: no such window.
  virtual bool show_window(std::string_view label) = 0;
};

std::unique_ptr<Shell> make_shell();

}  // namespace karv::shell
