// The keyed text store: texts kept under short keys, one file per key, in the
// flat directories `autosave` and `session_meta` of the application-data
// directory. The host gives keys and values no meaning.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"
#include "base/result.h"
#include "base/runtime.h"

namespace karv::store {

// A change's place in the order of the store's changes (writes and
// deletes), taken when its call arrives. Changes of one entry take effect in
// the order of their places, so of writes sent back to back the value sent
// last is the one that stays, and a delete sent behind a write removes what
// that write wrote, however the threads that run them happen to be
// scheduled. A place given up unused (its call failed before the change)
// lets the changes behind it on. Every place taken must reach a change or be
// destroyed: the changes behind a place wait until it has done either.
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

// Another process writing an entry (karv-cli beside the program, or a second
// program on the same data folder) holds the entry's turn until its write is
// done. A write here waits for that turn at most this long, 10 s unless set
// (tests shorten it), and then fails with "another process is writing the
// entry '<key>'". A write in the turn of an entry takes only as long as the
// disk: a turn held longer belongs to a process that was stopped mid-write.
void set_turn_wait_limit(std::chrono::milliseconds limit);

// The calling thread's forms: each change waits for its turn on the calling
// thread, and may then make the changes queued behind it there as well.
Result<std::optional<std::string>> read_autosave_file(const AppHandle& app, std::string_view key);
Result<void> write_autosave_file(const AppHandle& app, std::string_view key, std::string_view value,
                                 WritePlace place = {});
Result<void> delete_autosave_file(const AppHandle& app, std::string_view key);
Result<std::vector<std::string>> list_autosave_keys(const AppHandle& app);
Result<std::optional<std::string>> read_session_meta_file(const AppHandle& app, std::string_view key);
Result<void> write_session_meta_file(const AppHandle& app, std::string_view key, std::string_view value,
                                     WritePlace place = {});

// The command table's forms, called on a task thread of `runtime`: the
// change (with a copy of the value) is queued at its entry and made when its
// turn comes, and `done` receives its result exactly once, maybe before the
// call returns, on a task thread or a thread of the runtime's blocking pool.
// No task thread waits for a turn: a change queued behind another holds no
// thread at all, and a write that must wait for another process waits on
// the blocking pool.
using ChangeDone = std::function<void(Result<void>)>;
void write_autosave_file(Runtime& runtime, const AppHandle& app, std::string_view key, std::string_view value,
                         WritePlace place, ChangeDone done);
void delete_autosave_file(Runtime& runtime, const AppHandle& app, std::string_view key, WritePlace place,
                          ChangeDone done);
void write_session_meta_file(Runtime& runtime, const AppHandle& app, std::string_view key, std::string_view value,
                             WritePlace place, ChangeDone done);

}  // namespace karv::store
