// run: registration order, context and event loop (see run.h).
#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app/commands.h"
#include "base/app_state.h"
#include "base/close_handshake.h"
#include "base/config.h"
#include "base/runtime.h"
#include "bridge/core_plugins.h"
#include "updater/updater_plugin.h"

namespace karv {

namespace {

constexpr std::size_t kContextStack = 8u << 20;

// The host's command side. Created by the setup hook and never destroyed:
// detached blocking threads may still use it while the process ends.
struct Host {
  Runtime runtime;
  CommandHost commands;
  explicit Host(AppHandle& app) : commands(app, runtime) {}
};

struct ContextJob {
  const RunOptions* options;
  std::optional<Result<shell::ShellContext>> result;
};

// Builds the context on a thread with an 8 MiB stack and waits for it.
// Nothing when the thread cannot be started.
std::optional<Result<shell::ShellContext>> build_context_on_big_stack(const RunOptions& options) {
  ContextJob job{&options, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        j->result.emplace(build_context(*j->options));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace

Result<shell::ShellContext> build_context(const RunOptions& options) {
  shell::ShellContext ctx;
  ctx.product_name = config::kProductName;
  ctx.start_page = config::kStartPage;
  ctx.main_window = config::kMainWindow;
  ctx.width = config::kWindowWidth;
  ctx.height = config::kWindowHeight;
  ctx.page_files = options.page_files;
  if (auto ok = validate_page_files(ctx.page_files, ctx.start_page); !ok) return std::move(ok).take_error();
  ctx.permissions = Permissions::main_window();
  for (const auto& [plugin, op] : options.extra_grants) ctx.permissions.allow(plugin, op);
  ctx.console_to_stdout = options.console_to_stdout;
  return ctx;
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>&, const std::string&) {
  // A path given to the second start opens nothing; failures change nothing.
  (void)shell.show_window(config::kMainWindow);
}

int run_with(RunOptions options) {
  auto shell = shell::make_shell();

  // Plug-ins, in this order; the guard first, so that a second start ends
  // before anything else of it is set up.
  shell->single_instance([](shell::Shell& s, std::vector<std::string> args, std::string cwd) {
    on_second_instance(s, args, cwd);
  });
  shell->plugin(make_updater_plugin());
  shell->plugin(shell->dialog_plugin());
  shell->plugin(make_fs_plugin());
  shell->opener();
  shell->plugin(make_event_plugin());  // the shell's core event subscription
  for (auto& p : options.extra_plugins) shell->plugin(std::move(p));

  // The command table; it serves calls once the setup hook has registered
  // the host state (the page is loaded only after that).
  static Host* host = nullptr;  // main thread only; see Host
  shell->invoke_handler([](std::string_view name, Payload payload, ReplyFn reply) {
    return host && host->commands.invoke_handler(name, std::move(payload), std::move(reply));
  });
  shell->window_event_hook(on_window_event);
  shell->setup([](AppHandle& app) -> Result<void> {
    auto state = setup_app(app);
    if (!state) return std::move(state).take_error();
    host = new Host(app);
    host->commands.manage(std::move(*state));
    sweep_update_leftovers_in_background();
    return success();
  });

  auto context = build_context_on_big_stack(options);
  if (!context) {
    std::fprintf(stderr, "cannot start the thread that builds the application context\n");
    return 1;
  }
  if (!*context) {
    std::fprintf(stderr, "error while building the application context: %s\n", context->error().c_str());
    return 101;
  }
  return shell->run(std::move(**context));
}

}  // namespace karv
