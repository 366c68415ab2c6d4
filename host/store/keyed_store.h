// The keyed text store: texts kept under short keys, one file per key, in the
// flat directories `autosave` and `session_meta` of the application-data
// directory. The host gives keys and values no meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"
#include "base/result.h"

namespace karv::store {

// A write's place in the order of the store's writes, taken when its call
// arrives. Writes of one entry take effect in the order of their places, so
// of writes sent back to back the value sent last is the one that stays,
// however the threads that run them happen to be scheduled. A place given
// up unused (its call failed before the write) lets the writes behind it on.
// Every place taken must reach a write or be destroyed: the writes behind a
// place wait until it has done either.
class WritePlace {
 public:
  static WritePlace take();
  WritePlace() = default;  // none: the write takes its place when it reaches the store
  WritePlace(WritePlace&& o) noexcept;
  WritePlace& operator=(WritePlace&& o) noexcept;
  WritePlace(const WritePlace&) = delete;
  WritePlace& operator=(const WritePlace&) = delete;
  ~WritePlace();

 private:
  friend struct WritePlaceAccess;  // the store's turns
  std::uint64_t number_ = 0;
  bool held_ = false;
};

Result<std::optional<std::string>> read_autosave_file(const AppHandle& app, std::string_view key);
Result<void> write_autosave_file(const AppHandle& app, std::string_view key, std::string_view value,
                                 WritePlace place = {});
Result<void> delete_autosave_file(const AppHandle& app, std::string_view key);
Result<std::vector<std::string>> list_autosave_keys(const AppHandle& app);
Result<std::optional<std::string>> read_session_meta_file(const AppHandle& app, std::string_view key);
Result<void> write_session_meta_file(const AppHandle& app, std::string_view key, std::string_view value,
                                     WritePlace place = {});

}  // namespace karv::store
