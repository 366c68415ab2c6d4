// The memory cache of one document service: whole PNG files under the key
// (page, scale_milli, rotation), least recently used first, bounded by a byte
// budget. Shared by the service's workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/poison_lock.h"

namespace karv::pages {

// A render scale as an integer in cache keys and file names: scale × 1000 as
// a 32-bit float product, rounded half away from zero, saturated to u32
// (negative and NaN give 0).
std::uint32_t scale_milli(float scale);

struct MemCacheKey {
  std::uint32_t page = 0;
  std::uint32_t scale_milli = 0;
  std::int32_t rotation = 0;  // as the job carried it, not normalised
  bool operator==(const MemCacheKey&) const = default;
};

struct MemCacheEntry {
  MemCacheKey key;
  std::string png;
};

// Invariants: at most one entry per key; total_bytes is the sum of the PNG
// lengths; after every insertion total_bytes <= the budget.
struct MemCacheContents {
  std::deque<MemCacheEntry> entries;  // front: least recently used
  std::size_t total_bytes = 0;
};

// Lock rule: held only for the search, the moves and the byte copies; never
// while a file is read or a page rendered, and never with any other lock.
using MemCache = Poisonable<MemCacheContents>;

inline constexpr std::size_t kMemCacheBudget = 536870912;  // 512 MiB per service

// On a hit, moves the entry to the most recently used end and returns a copy.
std::optional<std::string> mem_cache_lookup(MemCacheContents& c, const MemCacheKey& key);

// Stores the PNG at the most recently used end (replacing an entry of the
// same key) and evicts from the front while the total exceeds the budget.
void mem_cache_insert(MemCacheContents& c, std::size_t budget, const MemCacheKey& key, std::string png);

}  // namespace karv::pages
