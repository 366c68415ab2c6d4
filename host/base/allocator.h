// Start-up tuning of the C library's allocator for the page work (PDFium's
// page loads and large render bitmaps), called first thing by each entry, and
// the step that gives freed memory back once a document is done with.
#pragma once

namespace karv {

// Sets the allocator's fixed thresholds (see allocator.cpp for the figures
// and what they cost). Call once, before any thread starts; the settings are
// process-wide and later calls change nothing further.
void tune_allocator();

// Gives the memory that lies free inside the heap back to the system, all but
// what the trim threshold keeps at its top for the next page (glibc's
// malloc_trim). Call it when much has been freed for good, as when a
// document's service has ended. Every allocation of the process waits while
// it walks the heap (a few milliseconds).
void release_free_memory();

}  // namespace karv
