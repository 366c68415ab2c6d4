// The table of host commands and its dispatcher, invoke_handler. A call is
// looked up by name (exact, letter case included); confirm_close runs at once
// on the calling (main) thread, every other command as a task of the runtime,
// which decodes the arguments in table order, runs the body and sends the one
// reply. The table is complete: no other name reaches a handler.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/app_state.h"
#include "base/call.h"
#include "base/platform.h"
#include "base/runtime.h"

namespace karv {

// Runs one command body as a task: a fault that escapes it becomes the
// runtime's text for a failed task ("task failed: …") instead of ending the
// process.
Reply run_as_task(const std::function<Reply()>& body);

class CommandHost {
 public:
  CommandHost(AppHandle& app, Runtime& runtime) : app_(app), runtime_(runtime) {}

  // Registers the host state; setup_app's result. Commands are served only
  // after this (the shell starts the page once it is done).
  void manage(std::shared_ptr<AppState> state) { state_ = std::move(state); }
  const std::shared_ptr<AppState>& state() const { return state_; }

  // true: the name is the table's and `reply` will be called exactly once,
  // now or later, from any thread. false: not handled; nothing runs and the
  // shell answers not_found_text(name).
  bool invoke_handler(std::string_view name, Payload payload, ReplyFn reply);

  // Calls a command and waits for its reply (karv-cli, tests, benchmarks).
  // A name not in the table answers the not-found text as an error.
  Reply call(std::string_view name, Payload payload = Payload::none());

  static std::vector<std::string_view> command_names();

 private:
  AppHandle& app_;
  Runtime& runtime_;
  std::shared_ptr<AppState> state_;
};

}  // namespace karv
