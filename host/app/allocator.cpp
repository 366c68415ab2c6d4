// The allocator thresholds the host runs with, and giving memory back.
#include "app/allocator.h"

#include <malloc.h>

namespace karv {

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
  // After a session of renders the process keeps ~100 MB more than with the
  // defaults once its documents are closed, and about the same while one is
  // open.
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

void release_free_memory() {
  // Beyond the top of the heap, glibc also hands back the whole pages inside
  // free chunks lower down, which is where a closed document's memory lies
  // when anything still in use was allocated after it.
  malloc_trim(0);
}

}  // namespace karv
