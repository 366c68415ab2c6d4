// Placeholder updater until the real one lands: the check reports no update,
// the other operations fail plainly.
#include "app/updater_plugin.h"

namespace karv {

namespace {

class PlaceholderUpdater final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  bool call(std::string_view operation, Payload, ReplyFn reply, AppHandle&) override {
    if (operation == "check") return reply(Reply::null()), true;
    if (operation == "download" || operation == "install" || operation == "download_and_install")
      return reply(Reply::error("not implemented yet")), true;
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<PlaceholderUpdater>(); }

}  // namespace karv
