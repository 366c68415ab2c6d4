// The allocator thresholds the host runs with, and giving memory back.
#include "base/allocator.h"

#include <malloc.h>

namespace karv {

namespace {
// Free memory the heap keeps at its top for the next page (see below).
constexpr int kKeptForNextPage = 128 << 20;
}  // namespace

void tune_allocator() {
  // With the C library's defaults, every PDFium page load and every large
  // render faults its memory in afresh: freed memory goes back to the system
  // at once (the moving mmap threshold, the heap trim, and per-thread arenas
  // whose heaps are unmapped whole when empty), and a fault costs ~10 us on
  // a virtual machine. Measured with bench/allocator_bench.sh: the world-map
  // geometry (pst-geo-doc.pdf p25) takes ~24 % less time and a cold render at
  // 5120 px 20-30 % less.
  //
  // One arena: PDFium runs on one thread at a time anyway, and each further
  // arena would keep its own freed memory (the worker threads' and the PNG
  // band threads'), which is where most of the kept memory came from.
  mallopt(M_ARENA_MAX, 1);
  // Blocks up to 128 MiB (a 5120 x 5120 bitmap is 105 MB) come from the heap
  // and are reused; larger ones are mapped and returned as soon as freed.
  mallopt(M_MMAP_THRESHOLD, 128 << 20);
  // The cost: up to 128 MiB of free memory at the top of the heap is kept
  // for the next page instead of being returned; beyond that it is returned.
  // While a document is open the process keeps about as much as with the
  // defaults; once its service has ended, release_free_memory gives back
  // what lies free below the top as well.
  mallopt(M_TRIM_THRESHOLD, kKeptForNextPage);
}

void release_free_memory() {
  // glibc hands back the whole pages inside every free chunk of the heap,
  // which is where a closed document's memory lies when anything still in
  // use was allocated after it, and the free top of the heap beyond what
  // the threshold keeps. Measured with bench/memory_bench.sh: after 90
  // renders of the world map at scale 6 the process keeps ~80 MB instead of
  // ~300 MB once the document is closed. Trimming the top as well (a pad of
  // 0) would keep ~2 MB, but the next document's first 5120-px render would
  // then take ~2x as long as without any trim, against ~1.2x with the pad.
  malloc_trim(kKeptForNextPage);
}

}  // namespace karv
