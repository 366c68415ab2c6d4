// The render cache on disk (see render_cache_files.h).
#include "pages/render_cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"
#include "pages/mem_cache.h"
#include "pages/render_page_png.h"

namespace karv::pages {

namespace fs = std::filesystem;

namespace {

// The longest file name Linux file systems take (NAME_MAX).
constexpr std::size_t kNameMax = 255;
// BLAKE2b's shortest output, 128 bits: two paths meeting on one folder by
// chance is out of the question.
constexpr std::size_t kHashBytes = crypto_generichash_BYTES_MIN;
// The readable part, a dash and the hash in hex fill at most kNameMax.
constexpr std::size_t kReadableMax = kNameMax - 1 - 2 * kHashBytes;

std::string path_hash_hex(std::string_view path) {
  // sodium_init only swaps in faster code; the portable code it starts with
  // gives the same hash, so its answer does not matter here. Thread-safe.
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  unsigned char hash[kHashBytes];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(path.data()), path.size(), nullptr, 0);
  char hex[2 * kHashBytes + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

}  // namespace

std::string document_dir_name(std::string_view document_path) {
  // A long path keeps its end, where the file name is, and starts on a whole
  // UTF-8 character.
  std::string_view readable = document_path;
  if (readable.size() > kReadableMax) {
    readable.remove_prefix(readable.size() - kReadableMax);
    while (!readable.empty() && (static_cast<unsigned char>(readable.front()) & 0xc0) == 0x80)
      readable.remove_prefix(1);
  }
  std::string out(readable);
  // A NUL would end the name at the system call, cutting off the hash.
  for (char& c : out)
    if (c == '/' || c == '\\' || c == ':' || c == ' ' || c == '\0') c = '_';
  // The mapping folds different paths together ("x y.pdf" and "x_y.pdf");
  // the hash of the exact bytes keeps their folders apart.
  out += '-';
  out += path_hash_hex(document_path);
  return out;
}

fs::path cache_file_path(const fs::path& document_cache_dir, std::uint64_t modified_secs, std::uint32_t page,
                         float scale, std::int32_t rotation) {
  std::string name = "p";
  name += std::to_string(page);
  name += '_';
  name += std::to_string(scale_milli(scale));
  name += "_r";
  name += std::to_string(rotation);
  name += ".png";
  return document_cache_dir / std::to_string(modified_secs) / name;
}

std::vector<CacheFileRecord> scan_cache_dir(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                            const fs::path& excluded) {
  std::vector<CacheFileRecord> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Prefix and suffix are ASCII, and ASCII bytes survive any replacement of
    // invalid UTF-8, so comparing the raw bytes matches on the lossy text.
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    if (it->path().filename() == excluded) continue;
    std::error_code tec;
    const auto t = it->last_write_time(tec);
    if (tec) continue;  // a member that cannot be read during the listing
    out.push_back({t, it->path()});
  }
  return out;
}

void prune_other_scales(const fs::path& path, std::uint32_t page, std::int32_t rotation) {
  std::string prefix = "p";
  prefix += std::to_string(page);
  prefix += '_';
  std::string suffix = "_r";
  suffix += std::to_string(rotation);
  suffix += ".png";
  auto records = scan_cache_dir(path.parent_path(), prefix, suffix, path.filename());
  if (records.size() < 2) return;
  std::stable_sort(records.begin(), records.end(),
                   [](const CacheFileRecord& a, const CacheFileRecord& b) { return a.last_write > b.last_write; });
  for (std::size_t i = 1; i < records.size(); ++i) {
    std::error_code ec;
    fs::remove(records[i].path, ec);
  }
}

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
// The IEND chunk: length 0, its type, its CRC.
constexpr std::string_view kIend("\0\0\0\0IEND\xae\x42\x60\x82", 12);

// The signature at the start and the IEND chunk at the end: looking at the
// two ends only costs nothing next to reading the file.
bool is_whole_png(std::string_view bytes) {
  return bytes.size() >= kSignature.size() + kIend.size() && bytes.starts_with(kSignature) && bytes.ends_with(kIend);
}

enum class Ends { Png, Other, Unreadable };

bool pread_all(int fd, char* buf, std::size_t n, std::uint64_t at) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The two ends of a file of `size` bytes, read where they lie, against those
// of a whole PNG.
Ends png_ends(int fd, std::uint64_t size) {
  if (size < kSignature.size() + kIend.size()) return Ends::Other;
  char head[kSignature.size()], tail[kIend.size()];
  if (!pread_all(fd, head, sizeof head, 0) || !pread_all(fd, tail, sizeof tail, size - sizeof tail))
    return Ends::Unreadable;
  const bool png = std::string_view(head, sizeof head) == kSignature && std::string_view(tail, sizeof tail) == kIend;
  return png ? Ends::Png : Ends::Other;
}

}  // namespace

void store_cache_file(const fs::path& path, std::uint32_t page, std::int32_t rotation, std::string_view png) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  prune_other_scales(path, page, rotation);
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  // Whatever stands at the temporary name goes first: a file an earlier
  // failed write left, or a link or FIFO, removed as itself. The create then
  // makes a new regular file or fails; it never writes through a link.
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return;
  const bool written = write_all(fd.get(), png);
  const bool closed = fd.close() == 0;
  if (!written || !closed) return;
  // No flush before the rename, for speed: a file that a power loss cuts
  // short is caught when it is read (read_cache_file).
  ::rename(tmp.c_str(), path.c_str());
}

bool read_cache_file(const fs::path& path, std::string& out) {
  return read_cache_file(path, out, kMaxPagePngBytes);
}

bool read_cache_file(const fs::path& path, std::string& out, std::uint64_t max_bytes) {
  // Never through a link, and never waiting on a FIFO for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A damaged file goes, unless another write has replaced it since.
  const auto remove_damaged = [&] {
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      ::unlink(path.c_str());
    return false;
  };
  // No render makes a larger file, and a file grown with zeros (as after
  // `truncate`) no longer ends in IEND: neither is worth holding in memory.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return remove_damaged();
  switch (png_ends(fd.get(), size)) {
    case Ends::Png: break;
    case Ends::Other: return remove_damaged();
    case Ends::Unreadable: return false;
  }
  out.resize(static_cast<std::size_t>(size));
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // A file that grew meanwhile is read to its end as well, up to the limit.
  char extra[4096];
  for (ssize_t n; ok && (n = ::read(fd.get(), extra, sizeof extra)) != 0;) {
    if (n < 0) {
      if (errno != EINTR) ok = false;
      continue;
    }
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return remove_damaged();
    out.append(extra, static_cast<std::size_t>(n));
  }
  if (!ok) return false;
  // Cut short or emptied, as after a power loss before the written data
  // reached the disk.
  if (!is_whole_png(out)) return remove_damaged();
  return true;
}

}  // namespace karv::pages
