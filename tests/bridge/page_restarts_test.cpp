// The reload rules after the web view's process ends, as tables of runs:
// each step is a page that ran or a process end at a time, with the verdict
// that end must get.
#include "bridge/page_restarts.h"

#include <gtest/gtest.h>

#include <vector>

namespace karv {
namespace {

using std::chrono::milliseconds;
using Verdict = PageRestarts::Verdict;

struct Step {
  bool ran = false;       // a page ran (its document was committed) before this end
  long long at_ms = 0;    // when the process ended, from the run's start
  Verdict verdict = Verdict::Reload;
  long long pause_ms = 0; // for Reload
};

struct Run {
  const char* name;
  std::vector<Step> steps;
};

const Run kRuns[] = {
    {"first load ends before its page ran: not loaded again, for good",
     {{false, 0, Verdict::NeverRan}, {true, 5000, Verdict::GivenUp}}},
    {"replacement ends before its page ran: the page ran once in this run, so it is loaded again",
     {{true, 0, Verdict::Reload, 0}, {false, 200, Verdict::Reload, 500}, {false, 900, Verdict::Reload, 1000}}},
    {"a page that ends at every load: growing pauses, then given up for good",
     {{true, 0, Verdict::Reload, 0},
      {true, 1000, Verdict::Reload, 500},
      {true, 2500, Verdict::Reload, 1000},
      {true, 4500, Verdict::Reload, 2000},
      {true, 7500, Verdict::Reload, 4000},
      {true, 12500, Verdict::TooOften},
      {true, 200000, Verdict::GivenUp}}},
    {"ends a span apart are each loaded again at once",
     {{true, 0, Verdict::Reload, 0},
      {true, 60000, Verdict::Reload, 0},
      {true, 120000, Verdict::Reload, 0},
      {true, 180000, Verdict::Reload, 0},
      {true, 240000, Verdict::Reload, 0},
      {true, 300000, Verdict::Reload, 0},
      {true, 360000, Verdict::Reload, 0}}},
    {"ends older than the span no longer count",
     {{true, 0, Verdict::Reload, 0},
      {true, 1000, Verdict::Reload, 500},
      {true, 2000, Verdict::Reload, 1000},
      {true, 3000, Verdict::Reload, 2000},
      {true, 59999, Verdict::Reload, 4000},
      {true, 60000, Verdict::Reload, 4000},  // the end at 0 has left the span
      {true, 60001, Verdict::TooOften}}},
};

TEST(PageRestarts, EachEndGetsItsVerdict) {
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.name);
    PageRestarts restarts;
    const auto start = PageRestarts::Clock::now();
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
      const Step& s = run.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.ran) restarts.page_ran();
      const auto d = restarts.process_ended(start + milliseconds(s.at_ms));
      EXPECT_EQ(d.verdict, s.verdict);
      if (s.verdict == Verdict::Reload) {
        EXPECT_EQ(d.pause, milliseconds(s.pause_ms));
      }
    }
  }
}

TEST(PageRestarts, StoppedPageIsPlainTextThatNamesTheProgram) {
  const std::string html = stopped_page_html("KARV");
  EXPECT_NE(html.find("The page stopped working. Close the window and start KARV again."), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace karv
