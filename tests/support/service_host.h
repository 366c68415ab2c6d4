// A whole host for tests that start document services: it closes every
// service when the test ends, so that no render worker keeps the PDFium
// right from the next test, and answers what the tests ask of its state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pages/document_service.h"
#include "pages/page_geometry.h"
#include "test_support.h"

namespace karv::test {

struct ServiceHost : TestHost {
  using TestHost::TestHost;
  ~ServiceHost() {
    std::vector<std::string> paths;
    if (auto s = state->services.lock())
      for (auto& [path, service] : **s) paths.push_back(path);
    for (auto& p : paths) (void)pages::close_document_service(*state, p);
  }
  // Writes `bytes` to `name` in the host's directory; returns its path.
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = (dir / name).string();
    write_file(path, bytes);
    return path;
  }
  // The first request of a new service waits for its worker to bind PDFium
  // and open the file; on a loaded machine that may outlast the 2-second
  // wait, so ask again until the answer comes (the service stays).
  Result<std::string> geometry_when_ready(const std::string& path, std::uint32_t page) {
    for (int i = 0;; ++i) {
      auto r = pages::get_page_geometry(*state, path, page);
      if (r.ok() || r.error() != "geometry timeout" || i == 10) return r;
    }
  }
  bool has_service(const std::string& path) {
    auto s = state->services.lock();
    return (*s)->count(path) > 0;
  }
  bool hung(const std::string& path) {
    auto s = state->hung_paths.lock();
    return (*s)->count(path) > 0;
  }
};

}  // namespace karv::test
