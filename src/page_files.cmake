# The page files embedded in the program: KARV_PAGE_FILES lists one
# "<url path>=<absolute source file>" per entry. Every file under src/ is
# served at its path below src/ ("/index.html", "/lib/pdf.min.js", …).
file(GLOB_RECURSE _karv_src_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
     RELATIVE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/*)
set(KARV_PAGE_FILES "")
foreach(_f IN LISTS _karv_src_files)
  if(_f STREQUAL "page_files.cmake" OR _f MATCHES "(^|/)\\.")
    continue()
  endif()
  list(APPEND KARV_PAGE_FILES "/${_f}=${CMAKE_CURRENT_LIST_DIR}/${_f}")
endforeach()

# Library files taken from node_modules are appended below. They are not kept
# in the repository: package-lock.json pins them.
set(_karv_npm ${CMAKE_CURRENT_LIST_DIR}/../node_modules)
list(APPEND KARV_PAGE_FILES
  "/lib/pdf.min.js=${_karv_npm}/pdfjs-dist/build/pdf.min.js"
  "/lib/pdf.worker.min.js=${_karv_npm}/pdfjs-dist/build/pdf.worker.min.js"
  "/lib/pdf-lib.min.js=${_karv_npm}/pdf-lib/dist/pdf-lib.min.js"
  "/lib/jspdf.umd.min.js=${_karv_npm}/jspdf/dist/jspdf.umd.min.js"
  "/lib/xlsx.full.min.js=${_karv_npm}/xlsx/dist/xlsx.full.min.js"
  "/fonts/Inter.woff2=${_karv_npm}/inter-ui/variable/InterVariable.woff2"
)
