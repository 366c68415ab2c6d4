// The release manifest ("update-manifest.json"): the latest release's version,
// its notes and one signed package per target. Format: docs/updater.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/version.h"

namespace karv::updater {

struct Release {
  Version version;
  std::string notes;
  std::string url;        // the package for our target, always https; empty: none
  std::uint64_t size = 0;  // its exact length in bytes
  std::string signature;  // as written in the manifest (parsed when used)
};

// The name of the package this build takes: "linux-x86_64", "linux-aarch64".
std::string_view current_target();

// Picks the package for `target` (none found: `url` stays empty). Fails with a
// readable text for anything malformed or a package address that is not https.
Result<Release> parse_manifest(std::string_view json, std::string_view target);

// Fails unless `url` is an absolute https address with a host.
Result<void> require_https(std::string_view url);

}  // namespace karv::updater
