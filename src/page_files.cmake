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

# Library files taken from node_modules are appended below.
