// The close handshake's state machine: the flag, the hook and confirm_close.
#include "base/close_handshake.h"

#include <gtest/gtest.h>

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

TEST_F(CloseHandshake, OtherWindowEventsChangeNothing) {
  EXPECT_FALSE(on_window_event(app, WindowEvent::Other, WindowPage::Live));
  confirm_close(app);
  EXPECT_FALSE(on_window_event(app, WindowEvent::Other, WindowPage::Gone));
  EXPECT_TRUE(close_confirmed());
  EXPECT_TRUE(app.events.empty());
}

}  // namespace
}  // namespace karv
