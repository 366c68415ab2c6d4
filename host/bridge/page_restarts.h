// When the web view's process ends, whether and when the shell loads the
// page again, and the plain page it shows once it has given up.
//
// A page that never ran since the program started (its first load died
// before its document was committed) is not loaded again: whatever stops
// it would most likely stop it again. Once a page has run, each end is
// followed by a reload after a pause that grows with the ends seen lately,
// up to a number of reloads within a span of time; past that the page is
// given up for the rest of the run. Platform-free, so that the rules are
// tested without a window; the shell calls it on its main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace karv {

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;

  // At most this many reloads within kSpan; the pause before each one by how
  // many came before it within kSpan.
  static constexpr std::size_t kMaxReloads = 5;
  static constexpr std::chrono::seconds kSpan{60};
  static constexpr std::chrono::milliseconds kPauses[kMaxReloads] = {
      std::chrono::milliseconds(0), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};

  enum class Verdict {
    Reload,    // load the page again after `pause`
    NeverRan,  // no page has run in this run of the program: given up
    TooOften,  // kMaxReloads reloads within kSpan already: given up
    GivenUp,   // given up before: stays so
  };
  struct Decision {
    Verdict verdict;
    std::chrono::milliseconds pause{0};
  };

  // A page's document was committed: the page runs.
  void page_ran() { ran_ = true; }

  // The web process ended at `now`. Any verdict but Reload is final.
  Decision process_ended(Clock::time_point now);

 private:
  bool ran_ = false;
  bool given_up_ = false;
  std::deque<Clock::time_point> reloads_;  // within the last kSpan, oldest first
};

// The page shown once the page is given up: a plain text, no script.
std::string stopped_page_html(std::string_view product_name);

}  // namespace karv
