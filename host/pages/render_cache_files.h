// The render cache on disk: <cache_dir>/<document_dir_name>/<modified_secs>/
// p{page}_{scale_milli}_r{rotation}.png, written through a .tmp name and a
// rename, with the other scales of a page and rotation pruned to the newest.
// Only a whole PNG in a regular file is ever answered from disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace karv::pages {

// The folder name of a document's renders: the path with every slash,
// backslash, colon, space and NUL replaced by an underscore, then a dash and
// 32 hex digits of a hash of the exact path bytes, so that two paths never
// share a folder. A path too long for a 255-byte name keeps only its end.
std::string document_dir_name(std::string_view document_path);

std::filesystem::path cache_file_path(const std::filesystem::path& document_cache_dir, std::uint64_t modified_secs,
                                      std::uint32_t page, float scale, std::int32_t rotation);

struct CacheFileRecord {
  std::filesystem::file_time_type last_write;
  std::filesystem::path path;
};

// Members of `dir` whose names start with `prefix`, end with `suffix` and are
// not `excluded`, in listing order. An unreadable directory gives nothing.
std::vector<CacheFileRecord> scan_cache_dir(const std::filesystem::path& dir, std::string_view prefix,
                                            std::string_view suffix, const std::filesystem::path& excluded);

// Deletes every file of the same page and rotation as `path` in its
// directory except the newest one (other than `path` itself). Failures are
// ignored.
void prune_other_scales(const std::filesystem::path& path, std::uint32_t page, std::int32_t rotation);

// Creates the directory, prunes, then writes `png` into a new file under the
// name with ".tmp" (never through a link standing there) and renames it onto
// `path`, so readers never see a partial PNG. Every failure is ignored: the
// cache is an optimisation.
void store_cache_file(const std::filesystem::path& path, std::uint32_t page, std::int32_t rotation,
                      std::string_view png);

// The whole file when `path` is a regular file (not a link, a FIFO or a
// device) that holds a whole PNG; otherwise false, and nothing is waited
// for. A regular file that is not a whole PNG is removed; so is one larger
// than `max_bytes`, or whose first and last bytes are not a PNG's, before
// any of it is read.
bool read_cache_file(const std::filesystem::path& path, std::string& out, std::uint64_t max_bytes);
// read_cache_file with the largest PNG a page render makes as the limit.
bool read_cache_file(const std::filesystem::path& path, std::string& out);

}  // namespace karv::pages
