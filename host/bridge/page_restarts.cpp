// Reloads of the page after its web process ends (see page_restarts.h).
#include "bridge/page_restarts.h"

namespace karv {

PageRestarts::Decision PageRestarts::process_ended(Clock::time_point now) {
  if (given_up_) return {Verdict::GivenUp};
  if (!ran_) {
    given_up_ = true;
    return {Verdict::NeverRan};
  }
  while (!reloads_.empty() && now - reloads_.front() >= kSpan) reloads_.pop_front();
  if (reloads_.size() >= kMaxReloads) {
    given_up_ = true;
    return {Verdict::TooOften};
  }
  const auto pause = kPauses[reloads_.size()];
  reloads_.push_back(now);
  return {Verdict::Reload, pause};
}

std::string stopped_page_html(std::string_view product_name) {
  // The product name is the build's own constant: plain letters.
  const std::string name(product_name);
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + name +
         "</title></head>"
         "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#1e1e1e;color:#e0e0e0;font:16px sans-serif\">"
         "<p>The page stopped working. Close the window and start " +
         name + " again.</p></body></html>";
}

}  // namespace karv
