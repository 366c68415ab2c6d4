// Plug-ins of the shell: operations that the page calls by the name
// "plugin:<plugin>|<operation>" over the same bridge as the host commands.
// The shell refuses any operation that window `main` is not allowed
// (see permissions.h) before a plug-in sees it.
#pragma once

#include <string_view>

#include "base/call.h"
#include "base/platform.h"

namespace karv {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;

  // Runs `operation` with the page's argument payload and replies exactly
  // once, from any thread. Returns false when the plug-in has no such
  // operation (nothing runs; the shell answers its not-found text). Called on
  // the main thread; long work goes elsewhere.
  virtual bool call(std::string_view operation, Payload payload, ReplyFn reply, AppHandle& app) = 0;
};

}  // namespace karv
