// The render cache's tree walks: measuring, the age rule, the size rule and
// removing a whole tree, over the descriptor walk of base/tree_walk.h: a
// cache of 100 000 files costs one fstatat per file and nothing more. A link
// inside the tree is never followed: it is measured, aged and deleted as the
// link itself. The cache directory itself may be a link (a user who moved
// the cache to another disk); that one link is followed, so the cache it
// leads to is walked, and kept when cleared. The walks stay on the mount of
// the cache directory (of the link's target): a folder mounted inside is
// neither measured, nor tidied, nor cleared, and its mount point stays.
//
// Nothing inside a walk fails it: a directory that can't be opened or read,
// metadata that can't be read and files that can't be deleted are skipped.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace karv::pages::cache_walk {

// The call through which the walks delete files and remove directories
// (unlinkat's contract). Tests swap it to make chosen entries undeletable,
// which permissions can't do for root.
using UnlinkAt = int (*)(int dirfd, const char* name, int flags);

using karv::UniqueFd;

// Opens the cache directory itself for walking, following a link that stands
// in its place; empty when there is no directory there or it can't be opened.
UniqueFd open_cache_root(const std::filesystem::path& dir);

struct Tally {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
};

// One file found under the cache, remembered for the size rule. The file is
// `name` inside directory `dir` of CacheFiles::dirs.
struct CacheFileEntry {
  timespec modified{};
  std::uint64_t size = 0;
  std::uint32_t dir = 0;
  std::string name;
};

// Every file of one walk. dirs[0] is the root; each other directory is named
// inside its parent, so a file is reached again one component at a time,
// without ever resolving a path that a link could redirect.
struct CacheFiles {
  struct Dir {
    std::uint32_t parent = 0;
    std::string name;
  };
  std::vector<Dir> dirs{Dir{}};
  std::vector<CacheFileEntry> files;
};

// Total size of every file under the root (a link counts its own size).
std::uint64_t dir_size(int root_fd);

// Deletes every file strictly older than `cutoff` and removes every
// subdirectory that is empty afterwards (never the root). When `kept` is
// given, the files left in place are appended to it for the size rule.
Tally delete_older_than(int root_fd, timespec cutoff, UnlinkAt unlink_at, CacheFiles* kept);

// Deletes files oldest first until the total of `files` is at most `cap`; a
// file that can't be deleted is skipped and a newer one goes in its place.
// Removes no directory.
Tally trim_cache_to_size(int root_fd, CacheFiles files, std::uint64_t cap, UnlinkAt unlink_at);

// Whether `dir` is a link whose target can't be reached (the disk it leads
// to is not mounted, or the link loops).
bool is_link_to_nothing(const std::filesystem::path& dir);

// Removes `dir` and everything under it; links inside are removed as links.
// A `dir` that is a link to a directory, or a mount point, is kept and what
// it holds is emptied; a link to nothing is left alone, and a link to
// anything else is removed as itself. Folders mounted inside stay, with the
// folders that lead to them, and that is no failure. Goes on past failures
// and answers the first one as "{message} (os error {code})". A missing
// `dir` is no error; entries that vanish meanwhile are none either.
Result<void> remove_tree(const std::filesystem::path& dir);


}  // namespace karv::pages::cache_walk
