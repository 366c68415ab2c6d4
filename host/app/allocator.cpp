// The allocator thresholds the host runs with.
#include "app/allocator.h"

#include <malloc.h>

namespace karv {

void tune_allocator() {
  // Provisional: replaced by the measured choice.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace karv
