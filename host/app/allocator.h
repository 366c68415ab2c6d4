// Start-up tuning of the C library's allocator for the page work (PDFium's
// page loads and large render bitmaps); called first thing by each entry.
#pragma once

namespace karv {

// Sets the allocator's fixed thresholds (see allocator.cpp for the figures
// and what they cost). Call once, before any thread starts; the settings are
// process-wide and later calls change nothing further.
void tune_allocator();

}  // namespace karv
