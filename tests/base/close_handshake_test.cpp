// The close handshake's state machine: the flag, the hook and confirm_close.
#include "base/close_handshake.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

namespace karv {
namespace {

class CloseHandshake : public ::testing::Test {
 protected:
  void SetUp() override { reset_close_confirmed(); }
  void TearDown() override { reset_close_confirmed(); }
  // true when the close request went through.
  bool close_request(WindowPage page = WindowPage::Live) {
    return !on_window_event(app, WindowEvent::CloseRequested, page);
  }
  test::TestApp app{""};
};

TEST_F(CloseHandshake, PageIsAskedAndTheSecondRequestAfterConfirmPasses) {
  EXPECT_FALSE(close_request());
  EXPECT_EQ(app.events, std::vector<std::string>{"karv-close-requested null"});
  EXPECT_FALSE(close_confirmed());

  confirm_close(app);
  EXPECT_TRUE(close_confirmed());
  EXPECT_EQ(app.closes, std::vector<std::string>{"main"});
  EXPECT_TRUE(close_request());
  EXPECT_FALSE(close_confirmed()) << "the flag admits one close and is consumed";
  EXPECT_EQ(app.events.size(), 1u);
}

TEST_F(CloseHandshake, EveryUnconfirmedRequestIsPreventedAndAnnounced) {
  // Two clicks before the page answers, or a cancel in the page and a new click.
  EXPECT_FALSE(close_request());
  EXPECT_FALSE(close_request());
  EXPECT_FALSE(close_request());
  EXPECT_EQ(app.events.size(), 3u);
  EXPECT_FALSE(close_confirmed());
}

TEST_F(CloseHandshake, ConfirmTwiceClosesOnce) {
  confirm_close(app);
  confirm_close(app);
  EXPECT_EQ(app.closes.size(), 2u);
  EXPECT_TRUE(close_request());
  EXPECT_FALSE(close_request()) << "the second close request finds the flag cleared";
}

TEST_F(CloseHandshake, ConfirmWithoutWindowKeepsTheFlagForTheNextRequest) {
  app.has_window = false;
  confirm_close(app);
  EXPECT_TRUE(close_confirmed());
  EXPECT_TRUE(close_request());
}

TEST_F(CloseHandshake, NoWebViewMeansPreventedSilently) {
  EXPECT_FALSE(close_request(WindowPage::NoWebView));
  EXPECT_TRUE(app.events.empty());
}

TEST_F(CloseHandshake, WithoutALivePageEveryRequestPassesUntold) {
  // The web view's process ended (or no page has started): nobody can answer.
  EXPECT_TRUE(close_request(WindowPage::Gone));
  EXPECT_TRUE(close_request(WindowPage::Gone));
  EXPECT_TRUE(app.events.empty());
  // A confirm that came before is consumed by that close, not kept for later.
  confirm_close(app);
  EXPECT_TRUE(close_request(WindowPage::Gone));
  EXPECT_FALSE(close_confirmed());
  // Once a page is live again, the handshake holds the window again.
  EXPECT_FALSE(close_request(WindowPage::Live));
  EXPECT_EQ(app.events, std::vector<std::string>{"karv-close-requested null"});
}

// A close request put to the page and the page's end with its process, as
// runs of steps. Each step is a close request (did it pass?), the page's
// confirm_close, or the page's end (does the window close?).
enum class Do { Close, Confirm, PageEnds };
struct Step {
  Do what;
  int at_s = 0;
  bool expect = false;
  WindowPage page = WindowPage::Live;
};

struct PageEndRun {
  const char* name;
  std::vector<Step> steps;
};

const PageEndRun kPageEndRuns[] = {
    {"asked, then the page ends: the window closes, its request passes",
     {{Do::Close, 0, false}, {Do::PageEnds, 1, true}, {Do::Close, 1, true, WindowPage::Gone}}},
    {"asked twice, then the page ends", {{Do::Close, 0, false}, {Do::Close, 1, false}, {Do::PageEnds, 2, true}}},
    {"asked and answered, then the page ends: it is loaded again",
     {{Do::Close, 0, false}, {Do::Confirm, 0}, {Do::PageEnds, 1, false}}},
    {"never asked: loaded again", {{Do::PageEnds, 0, false}}},
    {"asked just within the wait", {{Do::Close, 0, false}, {Do::PageEnds, 59, true}}},
    {"asked long ago (its user may have cancelled): loaded again", {{Do::Close, 0, false}, {Do::PageEnds, 60, false}}},
    {"a new request starts the wait again",
     {{Do::Close, 0, false}, {Do::Close, 50, false}, {Do::PageEnds, 100, true}}},
    {"no web view: nothing was asked", {{Do::Close, 0, false, WindowPage::NoWebView}, {Do::PageEnds, 1, false}}},
    {"a close that went through leaves nothing waiting",
     {{Do::Close, 0, false}, {Do::Close, 1, true, WindowPage::Gone}, {Do::PageEnds, 2, false}}},
    {"one request closes once", {{Do::Close, 0, false}, {Do::PageEnds, 1, true}, {Do::PageEnds, 2, false}}},
};

TEST_F(CloseHandshake, PageThatEndsWhileAskedClosesTheWindow) {
  for (const auto& run : kPageEndRuns) {
    SCOPED_TRACE(run.name);
    reset_close_confirmed();
    test::TestApp fresh{""};
    const auto start = std::chrono::steady_clock::now();
    std::size_t closes = 0;
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
      const Step& s = run.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const auto at = start + std::chrono::seconds(s.at_s);
      switch (s.what) {
        case Do::Close: EXPECT_EQ(on_close_requested(fresh, s.page, at), s.expect); break;
        case Do::Confirm: confirm_close(fresh), ++closes; break;
        case Do::PageEnds:
          EXPECT_EQ(on_page_ended(fresh, at), s.expect);
          closes += s.expect;
          break;
      }
      EXPECT_EQ(fresh.closes.size(), closes) << "window main is asked to close only by confirm or the page's end";
    }
  }
}

TEST_F(CloseHandshake, PageEndWithoutAWindowToCloseLoadsItAgain) {
  EXPECT_FALSE(close_request());
  app.has_window = false;
  EXPECT_FALSE(on_page_ended(app));
  EXPECT_EQ(app.closes, std::vector<std::string>{"main"});
}

TEST_F(CloseHandshake, OtherWindowEventsChangeNothing) {
  EXPECT_FALSE(on_window_event(app, WindowEvent::Other, WindowPage::Live));
  confirm_close(app);
  EXPECT_FALSE(on_window_event(app, WindowEvent::Other, WindowPage::Gone));
  EXPECT_TRUE(close_confirmed());
  EXPECT_TRUE(app.events.empty());
}

}  // namespace
}  // namespace karv
