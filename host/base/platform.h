// The seam between the host and the platform's web-view shell: what command
// bodies and the close handshake may ask of "the application". The GTK shell
// implements it for real; tests and karv-cli use a headless one.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace karv {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application-data directory (…/com.karv.app), resolved afresh
  // on every call. Fails when the platform gives no such folder.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // Sends window `label` the close request its close button sends.
  // false: there is no such window, or the request could not be sent.
  virtual bool request_close(std::string_view label) = 0;

  // Sends an application event with a JSON payload to every listener.
  virtual bool emit(std::string_view event, std::string_view json_payload) = 0;
};

// An application without windows (karv-cli, tests): resolves the real
// directories, has no window to close and nobody to tell.
class HeadlessApp : public AppHandle {
 public:
  Result<std::filesystem::path> app_data_dir() const override;
  bool request_close(std::string_view) override { return false; }
  bool emit(std::string_view, std::string_view) override { return false; }
};

}  // namespace karv
