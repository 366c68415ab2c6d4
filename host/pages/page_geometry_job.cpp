// The worker's answer to a Geometry job (see page_geometry_job.h).
#include "pages/page_geometry_job.h"

namespace karv::pages {

Result<std::string> geometry_job_reply(const pdfium::Document&, std::uint32_t) {
  return make_error("page geometry is not available in this build");
}

}  // namespace karv::pages
