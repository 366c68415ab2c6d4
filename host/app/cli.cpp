// karv-cli: a developer tool that runs the host's command table in-process,
// without a window, with the same setup and state as the program.
//
//   karv-cli COMMAND [ARGS_JSON | @FILE] [-o OUT]
//
// A JSON reply goes to standard output; raw bytes go to OUT (or standard
// output); a failure prints its text on standard error and exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/commands.h"
#include "base/allocator.h"
#include "base/app_state.h"
#include "base/platform.h"
#include "base/runtime.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: karv-cli COMMAND [ARGS_JSON | @FILE] [-o OUT]\n       karv-cli --list\n");
  return 2;
}

// Ends the process without running static destructors: render workers are
// detached threads that may still hold PDFium.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

bool write_all(const std::string& out_path, const std::string& bytes) {
  if (out_path.empty()) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  }
  std::ofstream f(out_path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  karv::tune_allocator();  // as the program runs, before any thread starts
  std::string command, args_text, out_path;
  bool have_args = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-o") == 0) {
      if (++i >= argc) return usage();
      out_path = argv[i];
    } else if (std::strcmp(argv[i], "--list") == 0) {
      for (auto name : karv::CommandHost::command_names()) std::printf("%.*s\n", int(name.size()), name.data());
      return 0;
    } else if (command.empty()) {
      command = argv[i];
    } else if (!have_args) {
      have_args = true;
      args_text = argv[i];
      if (!args_text.empty() && args_text[0] == '@') {
        std::ifstream f(args_text.substr(1), std::ios::binary);
        if (!f) {
          std::fprintf(stderr, "cannot read %s\n", args_text.c_str() + 1);
          return 2;
        }
        std::ostringstream ss;
        ss << f.rdbuf();
        args_text = ss.str();
      }
    } else {
      return usage();
    }
  }
  if (command.empty()) return usage();

  karv::HeadlessApp app;
  auto state = karv::setup_app(app);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  karv::Runtime runtime;
  karv::CommandHost host(app, runtime);
  host.manage(*state);

  karv::Reply reply =
      host.call(command, have_args ? karv::Payload::json(std::move(args_text)) : karv::Payload::none());
  switch (reply.kind) {
    case karv::Reply::Kind::Json:
      std::printf("%s\n", reply.body.c_str());
      finish(0);
    case karv::Reply::Kind::Bytes:
      finish(write_all(out_path, reply.body) ? 0 : 1);
    case karv::Reply::Kind::Error:
      std::fprintf(stderr, "%s\n", reply.body.c_str());
      finish(1);
  }
  finish(1);
}
