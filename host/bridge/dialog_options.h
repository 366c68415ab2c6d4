// The arguments of the dialog plug-in's open and save operations, decoded
// without any platform: {"multiple": bool, "title": text, "defaultPath":
// text, "filters": [{"name": text, "extensions": [text, …]}]}, every key
// optional.
#pragma once

#include <string>
#include <vector>

#include "base/call.h"
#include "base/result.h"

namespace karv {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "pdf"
};

struct DialogOptions {
  bool multiple = false;
  std::string title;
  std::string default_path;  // a file name, or a full path to start in
  std::vector<FileFilter> filters;
};

Result<DialogOptions> parse_dialog_options(std::string_view operation, const Payload& payload);

// A glob that matches `extension` in any letter case: "pdf" -> "*.[pP][dD][fF]".
// "*" stays "*" (every file).
std::string extension_glob(std::string_view extension);

// The answer of an open or save dialog: null when cancelled, the path, or
// (for a multiple open) the list of paths.
std::string dialog_answer(const std::vector<std::string>& paths, bool multiple);

}  // namespace karv
