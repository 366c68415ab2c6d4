// The script that carries one host event into the page.
#include "bridge/page_scripts.h"

#include <gtest/gtest.h>

namespace karv {
namespace {

TEST(EmitScript, QuotesTheEventNameAndPassesTheJsonPayload) {
  EXPECT_EQ(emit_script("karv-close-requested", "null"),
            R"(window.karvHost && window.karvHost.__emit("karv-close-requested",null);)");
  EXPECT_EQ(emit_script("a\");alert(1);//", R"({"paths":["/x.pdf"]})"),
            R"(window.karvHost && window.karvHost.__emit("a\");alert(1);//",{"paths":["/x.pdf"]});)");
}

}  // namespace
}  // namespace karv
