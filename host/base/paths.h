// Where the host keeps its files on Linux: the application-data directory
// ($XDG_DATA_HOME/com.karv.app, else ~/.local/share/com.karv.app), the web
// view's own data directory (…/KARV beside it) and the resource directory
// (the folder of the running executable, where libpdfium.so lies).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace karv {

// The per-user data folder that stands in for the roaming application data.
Result<std::filesystem::path> user_data_base();
Result<std::filesystem::path> app_data_dir();
Result<std::filesystem::path> web_data_dir();
Result<std::filesystem::path> resource_dir();

}  // namespace karv
