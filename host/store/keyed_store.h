// The keyed text store: texts kept under short keys, one file per key, in the
// flat directories `autosave` and `session_meta` of the application-data
// directory. The host gives keys and values no meaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "app/result.h"

namespace karv::store {

Result<std::optional<std::string>> read_autosave_file(const AppHandle& app, std::string_view key);
Result<void> write_autosave_file(const AppHandle& app, std::string_view key, std::string_view value);
Result<void> delete_autosave_file(const AppHandle& app, std::string_view key);
Result<std::vector<std::string>> list_autosave_keys(const AppHandle& app);
Result<std::optional<std::string>> read_session_meta_file(const AppHandle& app, std::string_view key);
Result<void> write_session_meta_file(const AppHandle& app, std::string_view key, std::string_view value);

}  // namespace karv::store
