// karv: the program's entry point, `run` with the product's page files.
#include <unistd.h>

#include <cstdio>

#include "app/run.h"
#include "base/allocator.h"

namespace karv {

int run() {
  tune_allocator();  // before GTK or any worker starts a thread
  RunOptions options;
  options.page_files = product_page_files();
  return run_with(std::move(options));
}

}  // namespace karv

int main() {
  const int status = karv::run();
  // Ends without static destructors: render workers are detached threads
  // that may still hold PDFium while the process ends.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
