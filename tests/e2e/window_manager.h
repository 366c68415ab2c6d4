// Every end-to-end test binary runs its windows under one window manager
// (openbox), started for the whole run unless one is there already: focus,
// activation and close requests need one.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "e2e_support.h"

namespace karv::e2e {

class WindowManager : public ::testing::Environment {
 public:
  void SetUp() override {
    using namespace std::chrono_literals;
    if (tool({"wmctrl", "-m"})) return;
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"}, environment_with({}));
    ASSERT_TRUE(eventually([] { return tool({"wmctrl", "-m"}).has_value(); }, 10s)) << "no window manager came up";
  }
  void TearDown() override { wm_.reset(); }

 private:
  std::unique_ptr<Child> wm_;
};

inline const auto* const kWindowManager = ::testing::AddGlobalTestEnvironment(new WindowManager);

}  // namespace karv::e2e
