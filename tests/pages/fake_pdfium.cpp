// A stand-in for the PDFium library, built as fake-pdfium/libpdfium.so, for
// tests that need a document load to take its time (as PDFium's repair of a
// large damaged file does) and to count the loads. It exports every entry
// point the binding looks up. Every document has one empty 612 x 792 page;
// no bitmap is ever made. A file that begins "%slow-load MS" takes MS
// milliseconds to load. fake_pdfium_loads() tells how many loads were asked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include "pages/pdfium.h"

namespace {

using namespace karv::pages::pdfium;

// Atomic so that loads running on several threads at once are all counted.
std::atomic<int> g_loads{0};

// Empty types whose heap addresses serve only as distinct document and page handles.
struct FakeDocument {};
struct FakePage {};

}  // namespace

// C linkage and default visibility, so each entry point is exported under its plain PDFium name
// for the binding to find.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Test-only export outside the PDFium API, letting a test read the load count.
FAKE_EXPORT int fake_pdfium_loads() { return g_loads.load(); }

FAKE_EXPORT void FPDF_InitLibrary() {}
FAKE_EXPORT void FPDF_DestroyLibrary() {}
// Reports the same code on every call, whatever failed.
FAKE_EXPORT unsigned long FPDF_GetLastError() { return 3; }

// Every call is counted, even one that fails below. At most 31 bytes of the file are read into a
// zeroed 32-byte buffer, so `head` always ends in a NUL. An empty file reads nothing, does not
// sleep and still loads. A failing `get_block` gives null. The password is ignored.
FAKE_EXPORT FPDF_DOCUMENT FPDF_LoadCustomDocument(FileAccess* access, const char*) {
  ++g_loads;
  char head[32] = {};
  const unsigned long n = std::min<unsigned long>(access->file_len, sizeof head - 1);
  if (n > 0 && !access->get_block(access->param, 0, reinterpret_cast<unsigned char*>(head), n)) return nullptr;
  constexpr const char* kSlow = "%slow-load ";
  // `std::atol` reads the digits after the prefix and stops at the first non-digit, so a file
  // beginning "%slow-load 250\n" sleeps 250 ms; a prefix with no number after it gives 0 ms.
  if (std::strncmp(head, kSlow, std::strlen(kSlow)) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(head + std::strlen(kSlow))));
  return new FakeDocument;
}
// Deletes the handle made by `FPDF_LoadCustomDocument`.
FAKE_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT doc) { delete static_cast<FakeDocument*>(doc); }
FAKE_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT) { return 1; }
// Only index 0 exists, matching the page count of 1; any other index gives null.
FAKE_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT, int index) { return index == 0 ? new FakePage : nullptr; }
FAKE_EXPORT void FPDF_ClosePage(FPDF_PAGE page) { delete static_cast<FakePage*>(page); }
FAKE_EXPORT float FPDF_GetPageWidthF(FPDF_PAGE) { return 612; }
FAKE_EXPORT float FPDF_GetPageHeightF(FPDF_PAGE) { return 792; }
FAKE_EXPORT int FPDF_GetFormType(FPDF_DOCUMENT) { return 0; }
// No form-fill environment is ever made, so the handle the binding holds is always null.
FAKE_EXPORT FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT, void*) { return nullptr; }
FAKE_EXPORT void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE) {}

// Bitmap creation always fails, so rendering through this library cannot get past it; the other
// bitmap calls are inert and are never reached with a real bitmap.
FAKE_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int, int, int, void*, int) { return nullptr; }
FAKE_EXPORT FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP, int, int, int, int, unsigned long) { return 0; }
FAKE_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP, FPDF_PAGE, int, int, int, int, int, int) {}
FAKE_EXPORT void FPDF_FFLDraw(FPDF_FORMHANDLE, FPDF_BITMAP, FPDF_PAGE, int, int, int, int, int, int) {}
FAKE_EXPORT int FPDFBitmap_GetWidth(FPDF_BITMAP) { return 0; }
FAKE_EXPORT int FPDFBitmap_GetHeight(FPDF_BITMAP) { return 0; }
FAKE_EXPORT int FPDFBitmap_GetStride(FPDF_BITMAP) { return 0; }
FAKE_EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP) { return nullptr; }
FAKE_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP) {}

// The page has no objects, and every object and segment getter reports failure (segment type −1),
// so a geometry walk over it finds nothing.
FAKE_EXPORT int FPDFPage_CountObjects(FPDF_PAGE) { return 0; }
FAKE_EXPORT FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE, int) { return nullptr; }
FAKE_EXPORT int FPDFFormObj_CountObjects(FPDF_PAGEOBJECT) { return 0; }
FAKE_EXPORT FPDF_PAGEOBJECT FPDFFormObj_GetObject(FPDF_PAGEOBJECT, unsigned long) { return nullptr; }
FAKE_EXPORT int FPDFPageObj_GetType(FPDF_PAGEOBJECT) { return 0; }
FAKE_EXPORT FPDF_BOOL FPDFPageObj_GetMatrix(FPDF_PAGEOBJECT, FsMatrix*) { return 0; }
FAKE_EXPORT FPDF_BOOL FPDFPath_GetDrawMode(FPDF_PAGEOBJECT, int*, FPDF_BOOL*) { return 0; }
FAKE_EXPORT FPDF_BOOL FPDFPageObj_GetStrokeWidth(FPDF_PAGEOBJECT, float*) { return 0; }
FAKE_EXPORT FPDF_BOOL FPDFPageObj_GetStrokeColor(FPDF_PAGEOBJECT, unsigned*, unsigned*, unsigned*, unsigned*) {
  return 0;
}
FAKE_EXPORT FPDF_BOOL FPDFPageObj_GetFillColor(FPDF_PAGEOBJECT, unsigned*, unsigned*, unsigned*, unsigned*) {
  return 0;
}
FAKE_EXPORT int FPDFPath_CountSegments(FPDF_PAGEOBJECT) { return 0; }
FAKE_EXPORT FPDF_PATHSEGMENT FPDFPath_GetPathSegment(FPDF_PAGEOBJECT, int) { return nullptr; }
FAKE_EXPORT FPDF_BOOL FPDFPathSegment_GetPoint(FPDF_PATHSEGMENT, float*, float*) { return 0; }
FAKE_EXPORT int FPDFPathSegment_GetType(FPDF_PATHSEGMENT) { return -1; }
FAKE_EXPORT FPDF_BOOL FPDFPathSegment_GetClose(FPDF_PATHSEGMENT) { return 0; }

// Every entry point has the type the binding calls it with.
#define FAKE_SAME_TYPE(name) static_assert(std::is_same_v<decltype(&::name), decltype(Api::name)>, #name)
// A mismatch stops the build with the entry point's name as the message; `fake_pdfium_loads` has
// no `Api` member and is not checked.
FAKE_SAME_TYPE(FPDF_InitLibrary);
FAKE_SAME_TYPE(FPDF_DestroyLibrary);
FAKE_SAME_TYPE(FPDF_GetLastError);
FAKE_SAME_TYPE(FPDF_LoadCustomDocument);
FAKE_SAME_TYPE(FPDF_CloseDocument);
FAKE_SAME_TYPE(FPDF_GetPageCount);
FAKE_SAME_TYPE(FPDF_LoadPage);
FAKE_SAME_TYPE(FPDF_ClosePage);
FAKE_SAME_TYPE(FPDF_GetPageWidthF);
FAKE_SAME_TYPE(FPDF_GetPageHeightF);
FAKE_SAME_TYPE(FPDF_GetFormType);
FAKE_SAME_TYPE(FPDFDOC_InitFormFillEnvironment);
FAKE_SAME_TYPE(FPDFDOC_ExitFormFillEnvironment);
FAKE_SAME_TYPE(FPDFBitmap_CreateEx);
FAKE_SAME_TYPE(FPDFBitmap_FillRect);
FAKE_SAME_TYPE(FPDF_RenderPageBitmap);
FAKE_SAME_TYPE(FPDF_FFLDraw);
FAKE_SAME_TYPE(FPDFBitmap_GetWidth);
FAKE_SAME_TYPE(FPDFBitmap_GetHeight);
FAKE_SAME_TYPE(FPDFBitmap_GetStride);
FAKE_SAME_TYPE(FPDFBitmap_GetBuffer);
FAKE_SAME_TYPE(FPDFBitmap_Destroy);
FAKE_SAME_TYPE(FPDFPage_CountObjects);
FAKE_SAME_TYPE(FPDFPage_GetObject);
FAKE_SAME_TYPE(FPDFFormObj_CountObjects);
FAKE_SAME_TYPE(FPDFFormObj_GetObject);
FAKE_SAME_TYPE(FPDFPageObj_GetType);
FAKE_SAME_TYPE(FPDFPageObj_GetMatrix);
FAKE_SAME_TYPE(FPDFPath_GetDrawMode);
FAKE_SAME_TYPE(FPDFPageObj_GetStrokeWidth);
FAKE_SAME_TYPE(FPDFPageObj_GetStrokeColor);
FAKE_SAME_TYPE(FPDFPageObj_GetFillColor);
FAKE_SAME_TYPE(FPDFPath_CountSegments);
FAKE_SAME_TYPE(FPDFPath_GetPathSegment);
FAKE_SAME_TYPE(FPDFPathSegment_GetPoint);
FAKE_SAME_TYPE(FPDFPathSegment_GetType);
FAKE_SAME_TYPE(FPDFPathSegment_GetClose);
