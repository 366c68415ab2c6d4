// karv: the program's entry point.
#include <cstdio>

#include "app/app_state.h"
#include "app/platform.h"

int main() {
  karv::HeadlessApp app;
  auto state = karv::setup_app(app);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  return 0;
}
