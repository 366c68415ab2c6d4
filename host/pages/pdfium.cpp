// The PDFium binding layer (see pdfium.h): dlopen and symbol look-up, the
// session right, document loading through pread (regular files only), and
// the error texts.
#include "pages/pdfium.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/open_file.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace karv::pages::pdfium {

namespace {

const char* kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::LibraryLoad: return "LibraryLoadError";
    case ErrorKind::MissingFunction: return "MissingFunction";
    case ErrorKind::Io: return "IoError";
    case ErrorKind::Unknown: return "UnknownError";
    case ErrorKind::File: return "FileError";
    case ErrorKind::Format: return "FormatError";
    case ErrorKind::Password: return "PasswordError";
    case ErrorKind::Security: return "SecurityError";
    case ErrorKind::Page: return "PageError";
    case ErrorKind::PageIndexOutOfRange: return "PageIndexOutOfRange";
    case ErrorKind::Internal: return "InternalError";
  }
  return "InternalError";
}

// The kind of PDFium's last error. Only meaningful right after a call that
// returned nothing: PDFium keeps the code of an earlier failure after a
// later success.
std::string last_error_text(const Api& api) {
  const unsigned long code = api.FPDF_GetLastError();
  ErrorKind kind = ErrorKind::Unknown;
  const char* what = "unknown error";
  switch (code) {
    case 2: kind = ErrorKind::File, what = "file not found or could not be opened"; break;
    case 3: kind = ErrorKind::Format, what = "not a PDF, or the file is damaged"; break;
    case 4: kind = ErrorKind::Password, what = "a password is required or was wrong"; break;
    case 5: kind = ErrorKind::Security, what = "unsupported security scheme"; break;
    case 6: kind = ErrorKind::Page, what = "page not found or content error"; break;
    default: break;
  }
  return error_text(kind, std::string(what) + " (PDFium error " + std::to_string(code) + ")");
}

// A template for every entry point's look-up, so the table stays one list.
template <class Fn>
bool look_up(void* handle, const char* name, Fn& slot, std::string& missing) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

}  // namespace

std::string error_text(ErrorKind kind, std::string_view detail) {
  std::string out = "PdfiumError {\n    kind: ";
  out += kind_name(kind);
  out += ",\n    detail: \"";
  for (char c : detail) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\",\n}";
  return out;
}

std::mutex& pdfium_session_lock() {
  static auto* m = new std::mutex;
  return *m;
}

std::filesystem::path library_path(const std::filesystem::path& resource_dir) {
  return resource_dir / "libpdfium.so";
}

// ---- Library ----

void Library::Unloader::operator()(void* handle) const { ::dlclose(handle); }

Result<std::unique_ptr<Library>> Library::bind(const std::filesystem::path& path) {
  // PDFium carries its own FreeType and exports it. RTLD_DEEPBIND makes the
  // library resolve those symbols inside itself first; without it, a process
  // that already has the system FreeType (every GTK process) would bind
  // PDFium's font calls to that copy. The sanitizer runtimes refuse
  // RTLD_DEEPBIND outright, so sanitizer builds (which load no system
  // FreeType) go without it.
  int flags = RTLD_NOW | RTLD_LOCAL;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  flags |= RTLD_DEEPBIND;
#endif
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), flags);
  if (!handle) {
    const char* why = ::dlerror();
    return make_error(error_text(ErrorKind::LibraryLoad, why ? why : path.string()));
  }
  std::unique_ptr<Library> lib(new Library());
  lib->handle_.reset(handle);
  Api& a = lib->api_;
  std::string missing;
#define KARV_LOOK_UP(name) look_up(handle, #name, a.name, missing)
  KARV_LOOK_UP(FPDF_InitLibrary);
  KARV_LOOK_UP(FPDF_DestroyLibrary);
  KARV_LOOK_UP(FPDF_GetLastError);
  KARV_LOOK_UP(FPDF_LoadCustomDocument);
  KARV_LOOK_UP(FPDF_CloseDocument);
  KARV_LOOK_UP(FPDF_GetPageCount);
  KARV_LOOK_UP(FPDF_LoadPage);
  KARV_LOOK_UP(FPDF_ClosePage);
  KARV_LOOK_UP(FPDF_GetPageWidthF);
  KARV_LOOK_UP(FPDF_GetPageHeightF);
  KARV_LOOK_UP(FPDF_GetFormType);
  KARV_LOOK_UP(FPDFDOC_InitFormFillEnvironment);
  KARV_LOOK_UP(FPDFDOC_ExitFormFillEnvironment);
  KARV_LOOK_UP(FPDFBitmap_CreateEx);
  KARV_LOOK_UP(FPDFBitmap_FillRect);
  KARV_LOOK_UP(FPDF_RenderPageBitmap);
  KARV_LOOK_UP(FPDF_FFLDraw);
  KARV_LOOK_UP(FPDFBitmap_GetWidth);
  KARV_LOOK_UP(FPDFBitmap_GetHeight);
  KARV_LOOK_UP(FPDFBitmap_GetStride);
  KARV_LOOK_UP(FPDFBitmap_GetBuffer);
  KARV_LOOK_UP(FPDFBitmap_Destroy);
  KARV_LOOK_UP(FPDFPage_CountObjects);
  KARV_LOOK_UP(FPDFPage_GetObject);
  KARV_LOOK_UP(FPDFFormObj_CountObjects);
  KARV_LOOK_UP(FPDFFormObj_GetObject);
  KARV_LOOK_UP(FPDFPageObj_GetType);
  KARV_LOOK_UP(FPDFPageObj_GetMatrix);
  KARV_LOOK_UP(FPDFPath_GetDrawMode);
  KARV_LOOK_UP(FPDFPageObj_GetStrokeWidth);
  KARV_LOOK_UP(FPDFPageObj_GetStrokeColor);
  KARV_LOOK_UP(FPDFPageObj_GetFillColor);
  KARV_LOOK_UP(FPDFPath_CountSegments);
  KARV_LOOK_UP(FPDFPath_GetPathSegment);
  KARV_LOOK_UP(FPDFPathSegment_GetPoint);
  KARV_LOOK_UP(FPDFPathSegment_GetType);
  KARV_LOOK_UP(FPDFPathSegment_GetClose);
#undef KARV_LOOK_UP
  if (!missing.empty())
    return make_error(error_text(ErrorKind::MissingFunction, missing + " not found in " + path.string()));
  return lib;
}

Library::~Library() { shut_down(); }

void Library::initialise() {
  if (session_.owns_lock()) return;
  // Held until shut_down: no other thread may have PDFium initialised meanwhile.
  session_.lock();
  api_.FPDF_InitLibrary();
}

void Library::shut_down() {
  if (!session_.owns_lock()) return;
  api_.FPDF_DestroyLibrary();
  session_.unlock();
}

// ---- Document ----

struct Document::Source {
  UniqueFd fd;
  FileAccess access{};
};

void Document::SourceCloser::operator()(Source* s) const { delete s; }

// PDFium reads its form-fill callbacks only up to the version it is told;
// version 1 with every callback absent is a valid environment that draws
// field appearances without any interaction. The tail is room to spare.
struct Document::FormInfo {
  int version = 1;
  void* callbacks[64] = {};
};

void Document::FormInfoDeleter::operator()(FormInfo* f) const { delete f; }

namespace {

// Why a file of this kind cannot be a document, in the system's own words.
// PDFium reads the document by position, which a FIFO or socket cannot do;
// a device is no document either (and reading one may block or never end).
int not_a_document_error(mode_t mode) {
  if (S_ISDIR(mode)) return EISDIR;
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) return ESPIPE;
  return ENODEV;
}

int read_block(void* param, unsigned long position, unsigned char* buf, unsigned long size) {
  const int fd = static_cast<const UniqueFd*>(param)->get();
  unsigned long done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<unsigned long>(n);
  }
  return 1;
}

}  // namespace

Result<Document> Library::load_document(const std::string& path, const char* password) {
  if (path.find('\0') != std::string::npos)
    return make_error(error_text(ErrorKind::Io, "file name contained an unexpected NUL byte"));
  std::unique_ptr<Document::Source, Document::SourceCloser> source(new Document::Source());
  // An open that may wait would hold PDFium while a FIFO waits for a writer;
  // a regular file under another's lease is still waited for, as ever.
  struct stat st {};
  if (const int err = open_no_wait(path, O_RDONLY, source->fd, &st))
    return make_error(error_text(ErrorKind::Io, os_error_text(err)));
  if (!S_ISREG(st.st_mode))
    return make_error(error_text(ErrorKind::Io, os_error_text(not_a_document_error(st.st_mode))));
  source->access.file_len = static_cast<unsigned long>(st.st_size);
  source->access.get_block = &read_block;
  source->access.param = &source->fd;

  Document doc(&api_);
  FPDF_DOCUMENT raw = api_.FPDF_LoadCustomDocument(&source->access, password);
  if (!raw) return make_error(last_error_text(api_));
  doc.source_ = std::move(source);
  doc.doc_.reset(raw);

  // Keep a form handle only when the document carries an interactive form,
  // so that documents without one never reach FPDF_FFLDraw.
  doc.form_info_.reset(new Document::FormInfo());
  FPDF_FORMHANDLE form = api_.FPDFDOC_InitFormFillEnvironment(raw, doc.form_info_.get());
  if (form) {
    const int type = api_.FPDF_GetFormType(raw);
    if (type >= 1 && type <= 3) doc.form_.reset(form);
    else api_.FPDFDOC_ExitFormFillEnvironment(form);
  }
  if (!doc.form_) doc.form_info_.reset();
  return doc;
}

std::uint16_t Document::page_count() const {
  const int n = api_->FPDF_GetPageCount(raw());
  if (n <= 0) return 0;
  return n > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(n);
}

Result<Page> Document::load_page(std::uint16_t index) const {
  const std::uint16_t count = page_count();
  if (index >= count)
    return make_error(error_text(ErrorKind::PageIndexOutOfRange, "page index " + std::to_string(index) +
                                                                     " is not below the page count " +
                                                                     std::to_string(count)));
  FPDF_PAGE p = api_->FPDF_LoadPage(raw(), index);
  if (!p) return make_error(error_text(ErrorKind::Page, "page " + std::to_string(index) + " could not be loaded"));
  return Page(api_, p);
}

// ---- Bitmap ----

Result<Bitmap> Bitmap::create(const Api& api, int width, int height, int format) {
  // Four bytes per pixel is the most any format takes.
  const bool too_large = width > 0 && height > 0 && std::uint64_t(width) * 4 * std::uint64_t(height) > kMaxBitmapBytes;
  FPDF_BITMAP b = too_large ? nullptr : api.FPDFBitmap_CreateEx(width, height, format, nullptr, 0);
  if (!b)
    return make_error(error_text(ErrorKind::Internal, "PDFium returned no bitmap of " + std::to_string(width) +
                                                          " x " + std::to_string(height) + " pixels"));
  return Bitmap(&api, b);
}

}  // namespace karv::pages::pdfium
