// Update packages for the tests: a tar.gz made in memory with libarchive,
// and its signature by a test key.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "updater/signing.h"

namespace karv::test {

struct PackageEntry {
  enum class Kind { File, Dir, Symlink };
  std::string name;
  std::string content;  // a file's bytes, a link's target
  Kind kind = Kind::File;
  unsigned mode = 0644;
};

// Builds the whole archive in memory: gzip-filtered pax-restricted tar, with every compressed
// block libarchive produces appended to `out` by the writer callback.
inline std::string make_tar_gz(const std::vector<PackageEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The callback reports every byte as written, so libarchive never sees a short write. `sink` is
  // the `out` string handed to archive_write_open.
  auto writer = [](archive*, void* sink, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("cannot open the archive writer");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // Only regular files get a size in their header and data written after it. Directories carry
    // no data, and a link stores `content` as its target.
    if (e.kind == PackageEntry::Kind::Dir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (e.kind == PackageEntry::Kind::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.kind == PackageEntry::Kind::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer into `out`, so the returned string is a complete tar.gz only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Feeds the whole package to the signer in one update. The version and target are part of what is
// signed, which the signing tests show by refusing the same bytes under another version or target.
inline std::string sign_package(const updater::SecretKey& key, std::string_view version, std::string_view target,
                                std::string_view bytes) {
  updater::PackageSigner signer(key, version, target);
  signer.update(bytes);
  return updater::format_signature(signer.finish());
}

}  // namespace karv::test
