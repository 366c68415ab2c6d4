// System error texts (see os_error.h).
#include "base/os_error.h"

#include <string.h>

namespace karv {

namespace {

// strerror_r comes in two shapes (GNU: returns the text; XSI: fills the
// buffer); the overloads take whichever the C library declares. strerror
// itself is not promised to be thread-safe, and these run on task threads.
[[maybe_unused]] const char* pick(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* pick(int xsi_result, const char* buf) {
  return xsi_result == 0 ? buf : "Unknown error";
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256] = {};
  std::string msg = pick(strerror_r(err, buf, sizeof buf), buf);
  while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\t' || msg.back() == '\n' ||
                          msg.back() == '\r' || msg.back() == '\v' || msg.back() == '\f'))
    msg.pop_back();
  return msg + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err, const std::string& prefix) { return make_error(prefix + os_error_text(err)); }

}  // namespace karv
