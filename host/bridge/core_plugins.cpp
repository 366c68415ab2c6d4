// Event subscription and the (empty) file-system plug-in (see core_plugins.h).
#include "bridge/core_plugins.h"

#include <atomic>
#include <string>

#include "base/args.h"
#include "base/json_writer.h"

namespace karv {

namespace {

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  // Returns false only for an operation other than listen or unlisten. From there on every path
  // replies exactly once and returns true, argument errors included; the comma expressions reply
  // and then yield true.
  bool call(std::string_view operation, Payload payload, ReplyFn reply, AppHandle&) override {
    if (operation != "listen" && operation != "unlisten") return false;
    // The full call name, so argument errors name the command the page used.
    const std::string command = "plugin:event|" + std::string(operation);
    auto args = Args::parse(command, payload);
    if (!args) return reply(Reply::error(args.error())), true;
    auto event = args->text("event");
    if (!event) return reply(Reply::error(event.error())), true;
    if (event->empty()) return reply(Reply::error("invalid args for command `" + command + "`: empty event name")), true;
    if (operation == "unlisten") {
      // Only checks that eventId is a 32-bit number; nothing is removed, because the host keeps no
      // list of listeners.
      auto id = args->u32("eventId");
      reply(id ? Reply::null() : Reply::error(id.error()));
      return true;
    }
    std::string out;
    // fetch_add yields the value before the increment, so the first listen answers 1 and each
    // later one the next number, whatever the event name.
    json::append_u64(out, next_id_.fetch_add(1));
    reply(Reply::json(std::move(out)));
    return true;
  }

 private:
  std::atomic<std::uint32_t> next_id_{1};
};

class FsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }
  // Returns false for every operation, so the bridge answers each fs call with its not-found text.
  bool call(std::string_view, Payload, ReplyFn, AppHandle&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }
std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace karv
