// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their order
// of precedence, used to decide whether an offered release is newer than us.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace karv::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
  std::string text;                     // as written, build metadata included
};

// Strict: no leading "v", no leading zeros in numbers, no empty identifiers.
Result<Version> parse_version(std::string_view text);

// <0, 0 or >0 by precedence; build metadata does not count.
int compare(const Version& a, const Version& b);

}  // namespace karv::updater
