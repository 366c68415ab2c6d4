// The memory cache of a document service (see mem_cache.h).
#include "pages/mem_cache.h"

#include <cmath>

namespace karv::pages {

std::uint32_t scale_milli(float scale) {
  const float product = scale * 1000.0f;  // the 32-bit product, as cache keys have always used
  if (std::isnan(product) || product <= 0.0f) return 0;
  const float rounded = std::round(product);  // halves away from zero
  // Products of 2^32 and above saturate; every float below 2^32 is at most 4294967040, so the cast
  // always fits.
  if (rounded >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(rounded);
}

std::optional<std::string> mem_cache_lookup(MemCacheContents& c, const MemCacheKey& key) {
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (!(it->key == key)) continue;
    // The entry is moved out, erased and re-appended at the back, so a hit becomes most recently
    // used; the copy is taken before the move back.
    MemCacheEntry e = std::move(*it);
    c.entries.erase(it);
    std::string copy = e.png;
    c.entries.push_back(std::move(e));
    return copy;
  }
  return std::nullopt;
}

void mem_cache_insert(MemCacheContents& c, std::size_t budget, const MemCacheKey& key, std::string png) {
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->key == key) {
      // Removing the old entry first keeps one entry per key and total_bytes exact.
      c.total_bytes -= it->png.size();
      c.entries.erase(it);
      break;
    }
  }
  c.total_bytes += png.size();
  c.entries.push_back(MemCacheEntry{key, std::move(png)});
  // The new entry sits at the back and goes last; a PNG larger than the whole budget evicts
  // everything, itself included, leaving total_bytes 0.
  while (c.total_bytes > budget && !c.entries.empty()) {
    c.total_bytes -= c.entries.front().png.size();
    c.entries.pop_front();
  }
}

}  // namespace karv::pages
