// karv: the program's entry point.
#include <unistd.h>

#include <cstdio>

#include "app/run.h"

int main() {
  const int status = karv::run();
  // Ends without static destructors: render workers are detached threads
  // that may still hold PDFium while the process ends.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
