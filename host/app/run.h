// The program's entry: assembles the shell with its plug-ins and hooks in
// their fixed order, builds the application context and runs the event loop.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/page_files.h"
#include "bridge/plugin.h"
#include "bridge/shell.h"

namespace karv {

// What a build of the shell may differ in. The product uses the defaults;
// only test builds of the shell (tests/e2e) set the rest.
struct RunOptions {
  PageFileTable page_files;
  std::vector<std::unique_ptr<Plugin>> extra_plugins;
  std::vector<std::pair<std::string, std::string>> extra_grants;  // plugin, operation
  bool console_to_stdout = false;
};

// The program (main.cpp): the product's page files and nothing else.
// Returns only when the event loop has ended.
int run();
int run_with(RunOptions options);

// The single-instance callback: brings window main to the front. The second
// start's arguments and working directory are not looked at.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// The application context: configuration, embedded page files and
// permissions. Fails when the page files are unusable.
Result<shell::ShellContext> build_context(const RunOptions& options);

}  // namespace karv
