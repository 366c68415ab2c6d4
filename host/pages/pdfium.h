// The PDFium binding layer: the library bound at run time with dlopen, the
// process-wide right to have PDFium initialised, and owner types for the
// library, a document (with its open file and form handle), a page and a
// bitmap. Every failure is an error value whose text is a multi-line form that
// names its kind ("FormatError" for a badly formed document).
//
// Thread rule: a thread uses only its own Library and everything made from it.
// At most one thread of the process has PDFium initialised at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace karv::pages::pdfium {

// Opaque handles of PDFium's C interface.
using FPDF_DOCUMENT = void*;
using FPDF_PAGE = void*;
using FPDF_BITMAP = void*;
using FPDF_FORMHANDLE = void*;
using FPDF_PAGEOBJECT = void*;
using FPDF_PATHSEGMENT = void*;
using FPDF_BOOL = int;

// A transformation matrix [a b c d e f] as PDFium reads and writes it.
struct FsMatrix {
  float a, b, c, d, e, f;
};

// The file-access block that FPDF_LoadCustomDocument reads through.
struct FileAccess {
  unsigned long file_len;
  int (*get_block)(void* param, unsigned long position, unsigned char* buf, unsigned long size);
  void* param;
};

// Page object kinds (FPDFPageObj_GetType).
inline constexpr int kObjText = 1, kObjPath = 2, kObjImage = 3, kObjShading = 4, kObjForm = 5;
// Path segment kinds (FPDFPathSegment_GetType); -1 is unknown.
inline constexpr int kSegLine = 0, kSegBezier = 1, kSegMove = 2;
// Fill modes (FPDFPath_GetDrawMode).
inline constexpr int kFillNone = 0, kFillAlternate = 1, kFillWinding = 2;
// Bitmap format with four bytes per pixel, alpha included.
inline constexpr int kBitmapBGRA = 4;
// Render flags: draw annotations; store pixels as R, G, B, A.
inline constexpr int kRenderAnnot = 0x01, kRenderReverseByteOrder = 0x10;

// Every entry point the page service calls, looked up by name at bind time.
struct Api {
  void (*FPDF_InitLibrary)();
  void (*FPDF_DestroyLibrary)();
  unsigned long (*FPDF_GetLastError)();
  FPDF_DOCUMENT (*FPDF_LoadCustomDocument)(FileAccess* access, const char* password);
  void (*FPDF_CloseDocument)(FPDF_DOCUMENT doc);
  int (*FPDF_GetPageCount)(FPDF_DOCUMENT doc);
  FPDF_PAGE (*FPDF_LoadPage)(FPDF_DOCUMENT doc, int index);
  void (*FPDF_ClosePage)(FPDF_PAGE page);
  float (*FPDF_GetPageWidthF)(FPDF_PAGE page);
  float (*FPDF_GetPageHeightF)(FPDF_PAGE page);
  int (*FPDF_GetFormType)(FPDF_DOCUMENT doc);
  FPDF_FORMHANDLE (*FPDFDOC_InitFormFillEnvironment)(FPDF_DOCUMENT doc, void* form_info);
  void (*FPDFDOC_ExitFormFillEnvironment)(FPDF_FORMHANDLE form);
  FPDF_BITMAP (*FPDFBitmap_CreateEx)(int width, int height, int format, void* first_scan, int stride);
  FPDF_BOOL (*FPDFBitmap_FillRect)(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                   unsigned long color);
  void (*FPDF_RenderPageBitmap)(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                                int size_y, int rotate, int flags);
  void (*FPDF_FFLDraw)(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                       int size_x, int size_y, int rotate, int flags);
  int (*FPDFBitmap_GetWidth)(FPDF_BITMAP bitmap);
  int (*FPDFBitmap_GetHeight)(FPDF_BITMAP bitmap);
  int (*FPDFBitmap_GetStride)(FPDF_BITMAP bitmap);
  void* (*FPDFBitmap_GetBuffer)(FPDF_BITMAP bitmap);
  void (*FPDFBitmap_Destroy)(FPDF_BITMAP bitmap);
  // Page objects, form children and path segments (page geometry).
  int (*FPDFPage_CountObjects)(FPDF_PAGE page);
  FPDF_PAGEOBJECT (*FPDFPage_GetObject)(FPDF_PAGE page, int index);
  int (*FPDFFormObj_CountObjects)(FPDF_PAGEOBJECT form);
  FPDF_PAGEOBJECT (*FPDFFormObj_GetObject)(FPDF_PAGEOBJECT form, unsigned long index);
  int (*FPDFPageObj_GetType)(FPDF_PAGEOBJECT obj);
  FPDF_BOOL (*FPDFPageObj_GetMatrix)(FPDF_PAGEOBJECT obj, FsMatrix* matrix);
  FPDF_BOOL (*FPDFPath_GetDrawMode)(FPDF_PAGEOBJECT path, int* fill_mode, FPDF_BOOL* stroke);
  FPDF_BOOL (*FPDFPageObj_GetStrokeWidth)(FPDF_PAGEOBJECT obj, float* width);
  FPDF_BOOL (*FPDFPageObj_GetStrokeColor)(FPDF_PAGEOBJECT obj, unsigned* r, unsigned* g, unsigned* b,
                                          unsigned* a);
  FPDF_BOOL (*FPDFPageObj_GetFillColor)(FPDF_PAGEOBJECT obj, unsigned* r, unsigned* g, unsigned* b,
                                        unsigned* a);
  int (*FPDFPath_CountSegments)(FPDF_PAGEOBJECT path);
  FPDF_PATHSEGMENT (*FPDFPath_GetPathSegment)(FPDF_PAGEOBJECT path, int index);
  FPDF_BOOL (*FPDFPathSegment_GetPoint)(FPDF_PATHSEGMENT seg, float* x, float* y);
  int (*FPDFPathSegment_GetType)(FPDF_PATHSEGMENT seg);
  FPDF_BOOL (*FPDFPathSegment_GetClose)(FPDF_PATHSEGMENT seg);
};

// The kinds an error text names.
enum class ErrorKind {
  LibraryLoad,      // the library file could not be loaded
  MissingFunction,  // the library lacks an entry point
  Io,               // the document file could not be opened or read
  Unknown,          // PDFium error 1
  File,             // PDFium error 2
  Format,           // PDFium error 3: not a PDF, or damaged
  Password,         // PDFium error 4
  Security,         // PDFium error 5
  Page,             // PDFium error 6, or a page that would not load
  PageIndexOutOfRange,
  Internal,         // an internal PDFium failure of no particular kind
};

// The multi-line error text of a failure of the binding layer.
std::string error_text(ErrorKind kind, std::string_view detail);

// The process-wide right to have PDFium initialised. Leaked on purpose:
// detached render workers may still hold or wait for it after main() ends.
std::mutex& pdfium_session_lock();

// "pdfium" as the platform's library file name, inside the resource directory.
std::filesystem::path library_path(const std::filesystem::path& resource_dir);

class Document;

// The bindings: the loaded library and its entry points. Dropping them shuts
// PDFium down first if they hold the right, then unloads the library.
class Library {
 public:
  // Loads the library and looks up every entry point; takes no lock.
  static Result<std::unique_ptr<Library>> bind(const std::filesystem::path& path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Takes pdfium_session_lock (waiting without a time-out), then initialises
  // the library. Does nothing when these bindings hold the right already.
  void initialise();
  // Destroys the library state and gives the right back; does nothing
  // without it. Must run on the thread that called initialise.
  void shut_down();
  bool initialised() const { return session_.owns_lock(); }

  // Opens the file and lets PDFium read it through the file-access block; the
  // file stays open until the document is closed. Anything but a regular file
  // is refused at once; a regular file under another's lease is waited for.
  // Requires initialise().
  Result<Document> load_document(const std::string& path, const char* password = "");

  const Api& api() const { return api_; }

 private:
  Library() = default;
  struct Unloader {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Unloader> handle_;
  Api api_{};
  std::unique_lock<std::mutex> session_{pdfium_session_lock(), std::defer_lock};
};

// A page of an open document; closed when dropped.
class Page {
 public:
  FPDF_PAGE raw() const { return page_.get(); }
  float width() const { return api_->FPDF_GetPageWidthF(raw()); }
  float height() const { return api_->FPDF_GetPageHeightF(raw()); }
  const Api& api() const { return *api_; }

 private:
  friend class Document;
  struct Closer {
    const Api* api;
    void operator()(void* p) const { api->FPDF_ClosePage(p); }
  };
  Page(const Api* api, FPDF_PAGE p) : api_(api), page_(p, Closer{api}) {}
  const Api* api_;
  std::unique_ptr<void, Closer> page_;
};

// The largest bitmap in bytes. PDFium makes none whose size does not fit in
// 32 bits; Bitmap::create refuses those as well, so that the largest picture
// (and so the largest PNG of a page) does not rest on the library's version.
inline constexpr std::uint64_t kMaxBitmapBytes = 0xFFFFFFFFu;

// A bitmap made by PDFium; destroyed when dropped.
class Bitmap {
 public:
  // Creates a bitmap of the given size; fails with an internal-failure text
  // when PDFium returns none (a side of 0 or less, or too large to allocate)
  // or when four bytes per pixel would exceed kMaxBitmapBytes.
  static Result<Bitmap> create(const Api& api, int width, int height, int format);
  FPDF_BITMAP raw() const { return bitmap_.get(); }
  int width() const { return api_->FPDFBitmap_GetWidth(raw()); }
  int height() const { return api_->FPDFBitmap_GetHeight(raw()); }
  int stride() const { return api_->FPDFBitmap_GetStride(raw()); }
  const std::uint8_t* buffer() const { return static_cast<const std::uint8_t*>(api_->FPDFBitmap_GetBuffer(raw())); }

 private:
  struct Destroyer {
    const Api* api;
    void operator()(void* b) const { api->FPDFBitmap_Destroy(b); }
  };
  Bitmap(const Api* api, FPDF_BITMAP b) : api_(api), bitmap_(b, Destroyer{api}) {}
  const Api* api_;
  std::unique_ptr<void, Destroyer> bitmap_;
};

// An open document with its file and, when it carries an interactive form,
// its form handle. Must not outlive the Library that loaded it.
class Document {
 public:
  // FPDF_GetPageCount as an unsigned 16-bit number (saturated).
  std::uint16_t page_count() const;
  // Fails with the out-of-range text when index >= page_count().
  Result<Page> load_page(std::uint16_t index) const;
  FPDF_DOCUMENT raw() const { return doc_.get(); }
  // Null when the document has no interactive form.
  FPDF_FORMHANDLE form() const { return form_.get(); }
  const Api& api() const { return *api_; }

 private:
  friend class Library;
  struct Source;  // the open file and the file-access block pointing at it
  struct SourceCloser {
    void operator()(Source* s) const;
  };
  struct DocCloser {
    const Api* api;
    void operator()(void* d) const { api->FPDF_CloseDocument(d); }
  };
  struct FormCloser {
    const Api* api;
    void operator()(void* f) const { api->FPDFDOC_ExitFormFillEnvironment(f); }
  };
  struct FormInfo;
  struct FormInfoDeleter {
    void operator()(FormInfo* f) const;
  };
  explicit Document(const Api* api) : api_(api), doc_(nullptr, DocCloser{api}), form_(nullptr, FormCloser{api}) {}

  const Api* api_;
  // Released in reverse order: the form, then the document, then its file.
  std::unique_ptr<Source, SourceCloser> source_;
  std::unique_ptr<FormInfo, FormInfoDeleter> form_info_;
  std::unique_ptr<void, DocCloser> doc_;
  std::unique_ptr<void, FormCloser> form_;
};

}  // namespace karv::pages::pdfium
