// The user file commands (see file_commands.h). Paths go to the system
// exactly as the page sent them, and error texts repeat them unchanged.
// Every open is one that never waits: a FIFO or a device named by the page
// must not hold a task thread (a handful of such calls would stop every
// task command). A write into a pipe or a terminal whose reader takes the
// bytes waits for it, but only as long as the reader keeps taking them.
#include "store/file_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "store/base64.h"
#include "store/file_io.h"

namespace karv::store {

namespace {

std::string quoted(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out += '\'';
  out += path;
  out += '\'';
  return out;
}

Error open_error(std::string_view path, int err) {
  return make_error("open " + quoted(path) + ": " + io::error_text(err));
}
Error write_error(std::string_view path, int err) {
  return make_error("write " + quoted(path) + ": " + io::error_text(err));
}
Error rename_error(std::string_view from, std::string_view to, int err) {
  return make_error("rename " + quoted(from) + " -> " + quoted(to) + ": " + io::error_text(err));
}

// Writes everything into what open_no_wait opened. A pipe or a terminal is
// waited on while its reader takes the bytes (io::write_all); a reader that
// leaves fails the write instead of ending the process.
int write_opened(const io::Fd& fd, const struct stat& st, const void* data, std::size_t size) {
  if (S_ISREG(st.st_mode)) return io::write_all(fd.get(), data, size);
  io::PipeSignalHold hold;
  return io::write_all(fd.get(), data, size);
}

// Create or cut to length 0, write everything, close; unprefixed error texts.
Result<void> write_whole(std::string_view path, const void* data, std::size_t size) {
  io::Fd fd;
  struct stat st{};
  if (int err = io::open_no_wait(path, O_WRONLY | O_CREAT | O_TRUNC, fd, &st)) return make_error(io::error_text(err));
  if (int err = write_opened(fd, st, data, size)) return make_error(io::error_text(err));
  if (int err = fd.close()) return make_error(io::error_text(err));
  return success();
}

// The decoded bytes of one base64 piece. A save sends its 4 MiB pieces one
// after another, so one buffer kept between calls serves them all; fresh
// memory for every piece would cost a page fault per 4 KiB, which on some
// machines takes longer than the decoding and the write together. A call
// that overlaps another simply gets a buffer of its own.
class PieceBuffer {
 public:
  explicit PieceBuffer(std::size_t size) {
    {
      std::lock_guard lock(slot().mu);
      if (slot().size >= size) {
        data_ = std::move(slot().data);
        size_ = slot().size;
        slot().size = 0;
      }
    }
    if (!data_) {
      data_.reset(new std::uint8_t[size]);  // not zeroed: the decoder fills it
      size_ = size;
    }
  }
  ~PieceBuffer() {
    if (size_ > kKeepAtMost) return;
    std::lock_guard lock(slot().mu);
    if (slot().size < size_) {
      slot().data = std::move(data_);
      slot().size = size_;
    }
  }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  std::uint8_t* get() { return data_.get(); }

 private:
  static constexpr std::size_t kKeepAtMost = 8u << 20;
  struct Slot {
    std::mutex mu;  // guards data and size; held only to hand the buffer over
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  // Leaked on purpose: a task may still hold a buffer while the process ends.
  static Slot& slot() {
    static auto* s = new Slot;
    return *s;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Flushes the data of the file about to be moved, so that the rename never
// puts an unwritten file in place of the one it replaces. A path that cannot
// be opened is left to the rename to report; a FIFO is never waited on.
int flush_source(std::string_view from) {
  io::Fd fd;
  if (io::open_file(from, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, fd) != 0) return 0;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return io::sync_fd(fd.get());
}

}  // namespace

Result<std::string> read_file(std::string_view path) {
  io::Fd fd;
  struct stat st{};
  if (int err = io::open_no_wait(path, O_RDONLY, fd, &st)) return make_error(io::error_text(err));
  // Only a file has an end to read to: a device may never end (/dev/zero)
  // and a FIFO ends when its writer leaves. A directory is left to the read,
  // which names it ("Is a directory").
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return make_error(io::error_text(io::kNotRegularFile));
  std::string bytes;
  if (int err = io::read_all(fd.get(), bytes)) return make_error(io::error_text(err));
  return bytes;
}

Result<void> save_binary_file(std::string_view path, std::span<const std::uint8_t> data) {
  return write_whole(path, data.data(), data.size());
}

Result<void> save_binary_file_b64(std::string_view path, std::string_view datab64, bool append) {
  // Decoded whole before any file is touched: a bad piece leaves the file as it was.
  PieceBuffer bytes(base64::max_decoded_size(datab64.size()));
  auto size = base64::decode(datab64, bytes.get());
  if (!size) return make_error("base64 decode: " + size.error());

  if (!append) return write_whole(path, bytes.get(), *size);

  io::Fd fd;
  struct stat st{};
  if (int err = io::open_no_wait(path, O_WRONLY | O_APPEND, fd, &st)) return open_error(path, err);
  if (int err = write_opened(fd, st, bytes.get(), *size)) return write_error(path, err);
  if (int err = fd.close()) return write_error(path, err);
  return success();
}

Result<void> write_file_chunk(std::string_view path, std::span<const std::uint8_t> data, bool append) {
  io::Fd fd;
  struct stat st{};
  const int mode = append ? O_APPEND : O_TRUNC;
  if (int err = io::open_no_wait(path, O_WRONLY | O_CREAT | mode, fd, &st)) return open_error(path, err);
  if (int err = write_opened(fd, st, data.data(), data.size())) return write_error(path, err);
  if (int err = fd.close()) return write_error(path, err);
  return success();
}

Result<void> rename_file(std::string_view from, std::string_view to) {
  if (from.find('\0') != std::string_view::npos || to.find('\0') != std::string_view::npos)
    return rename_error(from, to, io::kNulInPath);
  const bool flush = io::flush_enabled();
  if (flush)
    if (int err = flush_source(from)) return rename_error(from, to, err);
  const std::string from_c(from), to_c(to);
  if (::rename(from_c.c_str(), to_c.c_str()) != 0) return rename_error(from, to, errno);
  // The move itself lives in the directory's entries: flush them too, or a
  // power loss may bring the old file back after the page was told "saved".
  if (flush)
    if (int err = io::sync_parent_dir(to)) return rename_error(from, to, err);
  return success();
}

Result<void> delete_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return make_error(io::error_text(io::kNulInPath));
  const std::string c_path(path);
  if (::unlink(c_path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return make_error(io::error_text(errno));
  return success();
}

}  // namespace karv::store
