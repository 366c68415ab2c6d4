# The page files embedded in the program: "<url path>=<absolute source file>".
# The libraries and the typeface come from node_modules (pinned in
# package-lock.json) and are not kept in the repository.
set(_karv_src ${PROJECT_SOURCE_DIR}/src)
set(_karv_npm ${PROJECT_SOURCE_DIR}/node_modules)
set(KARV_PAGE_FILES
  "/index.html=${_karv_src}/index.html"
  "/logger.js=${_karv_src}/logger.js"
  "/state.js=${_karv_src}/state.js"
  "/ui.js=${_karv_src}/ui.js"
  "/tools-annotations.js=${_karv_src}/tools-annotations.js"
  "/pdf-render.js=${_karv_src}/pdf-render.js"
  "/snap.js=${_karv_src}/snap.js"
  "/session.js=${_karv_src}/session.js"
  "/export.js=${_karv_src}/export.js"
  "/lib/pdf.min.js=${_karv_npm}/pdfjs-dist/build/pdf.min.js"
  "/lib/pdf.worker.min.js=${_karv_npm}/pdfjs-dist/build/pdf.worker.min.js"
  "/lib/pdf-lib.min.js=${_karv_npm}/pdf-lib/dist/pdf-lib.min.js"
  "/lib/jspdf.umd.min.js=${_karv_npm}/jspdf/dist/jspdf.umd.min.js"
  "/lib/xlsx.full.min.js=${_karv_npm}/xlsx/dist/xlsx.full.min.js"
  "/fonts/Inter.woff2=${_karv_npm}/inter-ui/variable/InterVariable.woff2"
)
