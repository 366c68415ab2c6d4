// The answer to a Geometry job, computed on the worker thread that has
// PDFium initialised and the document open.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "pages/pdfium.h"

namespace karv::pages {

// The JSON text of the page's geometry, or an error text. The worker turns
// an exception escaping it into "pdfium panicked on geometry p{page}".
Result<std::string> geometry_job_reply(const pdfium::Document& doc, std::uint32_t page);

}  // namespace karv::pages
