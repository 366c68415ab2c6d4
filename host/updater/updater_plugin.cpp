// The updater plug-in: argument decoding, update handles and progress events
// around the GTK-free updater (see updater_plugin.h and docs/bridge.md).
#include "updater/updater_plugin.h"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "base/args.h"
#include "base/json_writer.h"

namespace karv {

namespace {

using updater::Release;
using updater::UpdaterSettings;
using updater::VerifiedPackage;

// One record per handle that "check" hands out, for a release newer than ours.
struct UpdateRecord {
  Release release;
  // Shared so download_install can hold the package outside the lock while the record's copy is
  // cleared.
  std::shared_ptr<VerifiedPackage> downloaded;  // after "download", until "install"
};

// Shared with the worker threads, which may outlive the plug-in.
struct UpdaterShared {
  const Result<UpdaterSettings> settings;  // fixed at construction: read without the lock
  std::mutex mu;  // guards everything below; never held across network or disk work
  std::map<std::uint32_t, UpdateRecord> records;
  // Handles start at 1 and grow by one for each newer release found; records are never removed, so
  // a handle is never reused in a process.
  std::uint32_t next_rid = 1;
  bool busy = false;       // a download or install runs; one at a time
  // Once set, every later download or install is refused until the program restarts.
  bool installed = false;  // the program folder already holds a newer version

  explicit UpdaterShared(Result<UpdaterSettings> s) : settings(std::move(s)) {}
};

// The id is appended to the event name, so only letters, digits, '-' and '_' pass, at most 64 of
// them; an empty id or "a/b" is refused.
bool valid_channel_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string record_json(std::uint32_t rid, const Release& r, const UpdaterSettings& s) {
  std::string out = "{\"rid\":";
  json::append_u64(out, rid);
  out += ",\"version\":";
  json::append_string(out, r.version.text);
  out += ",\"currentVersion\":";
  json::append_string(out, s.current_version);
  out += ",\"body\":";
  json::append_string(out, r.notes);
  out += '}';
  return out;
}

// Emits the progress messages of one download to channel `id`.
updater::DownloadProgress progress_events(AppHandle& app, const std::string& id) {
  std::string event = "karv://update-progress/" + id;
  updater::DownloadProgress p;
  p.started = [&app, event](std::optional<std::uint64_t> length) {
    std::string json = "{\"event\":\"Started\",\"data\":{\"contentLength\":";
    if (length)
      json::append_u64(json, *length);
    else
      json += "null";
    json += "}}";
    app.emit(event, json);
  };
  p.piece = [&app, event](std::size_t bytes) {
    std::string json = "{\"event\":\"Progress\",\"data\":{\"chunkLength\":";
    json::append_u64(json, bytes);
    json += "}}";
    app.emit(event, json);
  };
  // Finished carries no data, unlike Started and Progress.
  p.finished = [&app, event] { app.emit(event, "{\"event\":\"Finished\"}"); };
  return p;
}

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(Result<UpdaterSettings> settings)
      : shared_(std::make_shared<UpdaterShared>(std::move(settings))) {}

  std::string_view name() const override { return "updater"; }

  bool call(std::string_view operation, Payload payload, ReplyFn reply, AppHandle& app) override {
    // The full command name prefixes argument errors.
    std::string command = "plugin:updater|" + std::string(operation);
    if (operation == "check") {
      // "check" reads no arguments; the copied shared_ptr keeps the state alive for the thread.
      run(std::move(reply), [sh = shared_]() -> Result<std::string> { return check(*sh); });
      return true;
    }
    bool download = operation == "download" || operation == "download_and_install";
    bool install = operation == "install" || operation == "download_and_install";
    // Returns without replying; every path that returns true has replied or hands `reply` to run,
    // which replies once.
    if (!download && !install) return false;

    auto args = Args::parse(command, payload);
    if (!args) {
      reply(Reply::error(args.error()));
      return true;
    }
    auto rid = args->u32("rid");
    if (!rid) {
      reply(Reply::error(rid.error()));
      return true;
    }
    std::string channel;
    if (download) {
      // A progress channel is required only when downloading; a plain "install" ignores it.
      auto id = args->text("onEvent");
      if (!id) {
        reply(Reply::error(id.error()));
        return true;
      }
      if (!valid_channel_id(*id)) {
        reply(Reply::error("invalid progress channel id for " + command));
        return true;
      }
      channel = std::string(*id);
    }
    // The shell's application handle lives as long as the process.
    AppHandle* handle = &app;
    // Everything is captured by value or pointer, since the thread outlives this call.
    run(std::move(reply), [sh = shared_, rid = *rid, channel, download, install, handle]() -> Result<std::string> {
      auto ok = download_install(*sh, rid, download, install, *handle, channel);
      if (!ok) return std::move(ok).take_error();
      // Success is replied as the JSON value null.
      return std::string("null");
    });
    return true;
  }

 private:
  // Runs `work` on a thread of its own and replies once with its JSON or error.
  template <class F>
  static void run(ReplyFn reply, F work) {
    auto body = [reply, work]() mutable {
      // Any exception is turned into a reply, so the caller always gets an answer and none escapes
      // the thread, which would end the process through std::terminate.
      try {
        auto r = work();
        reply(r ? Reply::json(std::move(*r)) : Reply::error(r.error()));
      } catch (const std::exception& e) {
        reply(Reply::error(std::string("updater failed: ") + e.what()));
      } catch (...) {
        reply(Reply::error("updater failed"));
      }
    };
    try {
      // Detached: nothing joins the thread, which relies on what it captured.
      std::thread(std::move(body)).detach();
    } catch (const std::exception& e) {
      // If the thread cannot start, `body` never runs, so this is the only reply.
      reply(Reply::error(std::string("cannot start the updater's thread: ") + e.what()));
    }
  }

  static Result<std::string> check(UpdaterShared& sh) {
    // A settings failure from construction is reported on every call.
    if (!sh.settings) return make_error(sh.settings.error());
    auto found = updater::check_for_update(*sh.settings);
    if (!found) return std::move(found).take_error();
    if (!*found) return std::string("null");
    // The lock is taken only after the network work, to keep it off slow operations.
    std::lock_guard lock(sh.mu);
    std::uint32_t rid = sh.next_rid++;
    std::string json = record_json(rid, **found, *sh.settings);
    sh.records[rid] = UpdateRecord{std::move(**found), nullptr};
    return json;
  }

  static Result<void> download_install(UpdaterShared& sh, std::uint32_t rid, bool download, bool install,
                                       AppHandle& app, const std::string& channel) {
    if (!sh.settings) return make_error(sh.settings.error());
    Release release;
    std::shared_ptr<VerifiedPackage> package;
    {
      std::lock_guard lock(sh.mu);
      auto it = sh.records.find(rid);
      // The order fixes which error wins: an unknown handle, then an update already installed,
      // then one already running, then a missing download.
      if (it == sh.records.end()) return make_error("no update with handle " + std::to_string(rid));
      if (sh.installed) return make_error("an update is already installed: restart KARV to use it");
      if (sh.busy) return make_error("an update is already being downloaded or installed");
      if (!download && !it->second.downloaded)
        return make_error("the update " + it->second.release.version.text + " has not been downloaded");
      // Set under the same lock as the checks, so two calls cannot both pass them.
      sh.busy = true;
      release = it->second.release;
      package = it->second.downloaded;
    }
    // Clears `busy` on every way out.
    struct Done {
      UpdaterShared& sh;
      // Runs on every return below, including after an error.
      ~Done() {
        std::lock_guard lock(sh.mu);
        sh.busy = false;
      }
    } done{sh};

    if (download) {
      // The download runs without the lock; progress events go to the page meanwhile.
      auto got = updater::download_update(*sh.settings, release, progress_events(app, channel));
      if (!got) return std::move(got).take_error();
      package = std::move(*got);
      if (!install) {
        std::lock_guard lock(sh.mu);
        // The record still exists because records are never erased; the package is kept for a
        // later "install".
        sh.records[rid].downloaded = package;
        return success();
      }
    }
    {
      std::lock_guard lock(sh.mu);
      // Cleared before installing, so after any outcome a later "install" for this handle reports
      // it as not downloaded and needs a new download.
      sh.records[rid].downloaded.reset();
    }
    // install_update drops the staging folder whatever the outcome.
    auto ok = updater::install_update(*sh.settings, *package);
    if (!ok) return ok;
    std::lock_guard lock(sh.mu);
    // Set only after a successful install.
    sh.installed = true;
    std::fprintf(stderr, "[updater] installed version %s\n", release.version.text.c_str());
    return success();
  }

  std::shared_ptr<UpdaterShared> shared_;
};

}  // namespace

std::unique_ptr<karv::Plugin> make_updater_plugin() {
  // A failed config lands inside the plug-in rather than preventing it; each call then reports the
  // error.
  return std::make_unique<UpdaterPlugin>(updater::settings_from_config());
}

// Uses the given settings instead of the build's own.
std::unique_ptr<karv::Plugin> make_updater_plugin(updater::UpdaterSettings settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

void sweep_update_leftovers_in_background() {
  // Off the main thread, since a large leftover takes a while to remove. An
  // update that the page starts meanwhile holds its staging folder locked,
  // so the sweep leaves it alone.
  auto sweep = [] {
    auto settings = updater::settings_from_config();
    // Without settings the sweep ends quietly.
    if (!settings) return;
    auto swept = updater::sweep_leftovers(*settings);
    if (!swept)
      std::fprintf(stderr, "[updater] cannot look for leftovers of earlier updates: %s\n", swept.error().c_str());
    else if (*swept > 0)
      std::fprintf(stderr, "[updater] removed %zu leftover update folder(s)\n", *swept);
  };
  try {
    // Detached: nothing waits for the sweep to finish.
    std::thread(sweep).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[updater] cannot start the leftover sweep: %s\n", e.what());
  }
}

}  // namespace karv
