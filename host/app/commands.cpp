// The command table: each entry decodes its arguments in the table's order,
// calls the command's plain body and turns its result into the reply kind
// that the table names (see commands.h).
#include "app/commands.h"

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/args.h"
#include "base/close_handshake.h"
#include "base/json_writer.h"
#include "pages/cache_maintenance.h"
#include "pages/page_geometry.h"
#include "pages/page_info.h"
#include "pages/render_commands.h"
#include "store/file_commands.h"
#include "store/keyed_store.h"

namespace karv {

namespace {

// Where a command runs: at once on the main thread, on a task thread, or on
// the blocking pool (commands whose work is a long wait: PDFium, cache walks).
// StoreChange is a task that takes its place in the order of the keyed
// store's changes at dispatch, on the dispatching thread, so that writes and
// deletes of one key take effect in the order the page sent them; its body
// hands the reply to the store, which answers once the change has had its
// turn.
enum class Exec { Main, Task, StoreChange, Blocking };

struct Env {
  AppHandle& app;
  AppState* state;  // null until setup_app has registered it
  Runtime& runtime;
  std::shared_ptr<store::WritePlace> place = {};  // StoreChange only
  ReplyFn* reply = nullptr;  // the task's reply, for a body that answers later

  store::WritePlace take_place() { return place ? std::move(*place) : store::WritePlace{}; }
};

using Body = Reply (*)(Env&, const Args&);

struct Command {
  std::string_view name;
  Exec exec;
  bool has_page_args;  // commands without any ignore the payload
  bool needs_state;
  Body body;
};

// ---- result to reply ------------------------------------------------------

Reply to_reply(Result<void> r) { return r ? Reply::null() : Reply::error(r.error()); }

Reply to_reply(Result<std::optional<std::string>> r) {
  if (!r) return Reply::error(r.error());
  return *r ? Reply::json(json::quote(**r)) : Reply::null();
}

Reply bytes_reply(Result<std::string> r) {
  return r ? Reply::bytes(std::move(r).value()) : Reply::error(r.error());
}

Reply to_reply(Result<std::vector<std::string>> r) {
  if (!r) return Reply::error(r.error());
  std::string out = "[";
  for (std::size_t i = 0; i < r->size(); ++i) {
    if (i) out += ',';
    json::append_string(out, (*r)[i]);
  }
  out += ']';
  return Reply::json(std::move(out));
}

template <class T>
Reply json_reply(Result<T> r) {
  if (!r) return Reply::error(r.error());
  return Reply::json(pages::to_json(*r));
}

// For a body that answers later: the call's reply, taken out of the task,
// which then sends nothing (the body's own return value is dropped). The
// store calls the function it gets exactly once.
store::ChangeDone answer_later(Env& e) {
  return [reply = std::exchange(*e.reply, nullptr)](Result<void> r) { reply(to_reply(std::move(r))); };
}

// Decodes one argument or ends the body with the decoder's text.
#define ARG(var, expr)                                  \
  auto var##_arg = (expr);                              \
  if (!var##_arg) return Reply::error(var##_arg.error()); \
  auto& var = *var##_arg

std::span<const std::uint8_t> as_span(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// ---- the table ------------------------------------------------------------

const Command kCommands[] = {
    {"read_autosave_file", Exec::Task, true, false,
     [](Env& e, const Args& a) {
       ARG(key, a.text("key"));
       return to_reply(store::read_autosave_file(e.app, key));
     }},
    {"write_autosave_file", Exec::StoreChange, true, false,
     [](Env& e, const Args& a) {
       ARG(key, a.text("key"));
       ARG(value, a.text("value"));
       store::write_autosave_file(e.runtime, e.app, key, value, e.take_place(), answer_later(e));
       return Reply::null();
     }},
    {"delete_autosave_file", Exec::StoreChange, true, false,
     [](Env& e, const Args& a) {
       ARG(key, a.text("key"));
       store::delete_autosave_file(e.runtime, e.app, key, e.take_place(), answer_later(e));
       return Reply::null();
     }},
    {"list_autosave_keys", Exec::Task, false, false,
     [](Env& e, const Args&) { return to_reply(store::list_autosave_keys(e.app)); }},
    {"read_session_meta_file", Exec::Task, true, false,
     [](Env& e, const Args& a) {
       ARG(key, a.text("key"));
       return to_reply(store::read_session_meta_file(e.app, key));
     }},
    {"write_session_meta_file", Exec::StoreChange, true, false,
     [](Env& e, const Args& a) {
       ARG(key, a.text("key"));
       ARG(value, a.text("value"));
       store::write_session_meta_file(e.runtime, e.app, key, value, e.take_place(), answer_later(e));
       return Reply::null();
     }},
    {"read_file", Exec::Task, true, false,
     [](Env&, const Args& a) {
       ARG(path, a.text("path"));
       return bytes_reply(store::read_file(path));
     }},
    {"save_binary_file", Exec::Task, true, false,
     [](Env&, const Args& a) {
       ARG(path, a.text("path"));
       ARG(data, a.bytes("data"));
       return to_reply(store::save_binary_file(path, as_span(data)));
     }},
    {"save_binary_file_b64", Exec::Task, true, false,
     [](Env&, const Args& a) {
       ARG(path, a.text("path"));
       ARG(datab64, a.text("datab64"));
       ARG(append, a.boolean("append"));
       return to_reply(store::save_binary_file_b64(path, datab64, append));
     }},
    {"write_file_chunk", Exec::Task, true, false,
     [](Env&, const Args& a) {
       ARG(path, a.text("path"));
       ARG(data, a.bytes("data"));
       ARG(append, a.boolean("append"));
       return to_reply(store::write_file_chunk(path, as_span(data), append));
     }},
    {"rename_file", Exec::Task, true, false,
     [](Env&, const Args& a) {
       ARG(from, a.text("from"));
       ARG(to, a.text("to"));
       return to_reply(store::rename_file(from, to));
     }},
    {"delete_file", Exec::Task, true, false,
     [](Env&, const Args& a) {
       ARG(path, a.text("path"));
       return to_reply(store::delete_file(path));
     }},
    {"render_page", Exec::Blocking, true, true,
     [](Env& e, const Args& a) {
       ARG(path, a.text("path"));
       ARG(page, a.u32("pageIndex"));
       ARG(scale, a.f32("scale"));
       ARG(rotation, a.i32("rotation"));
       return bytes_reply(pages::render_page(*e.state, path, page, scale, rotation));
     }},
    {"prefetch_pages", Exec::Task, true, true,
     [](Env& e, const Args& a) {
       ARG(path, a.text("path"));
       ARG(page_indices, a.u32_list("pageIndices"));
       ARG(scale, a.f32("scale"));
       ARG(rotation, a.i32("rotation"));
       return to_reply(pages::prefetch_pages(*e.state, path, page_indices, scale, rotation));
     }},
    {"clear_render_cache", Exec::Task, true, true,
     [](Env& e, const Args& a) {
       ARG(path, a.text("path"));
       return to_reply(pages::clear_render_cache(*e.state, path));
     }},
    {"get_page_geometry", Exec::Blocking, true, true,
     [](Env& e, const Args& a) {
       ARG(path, a.text("path"));
       ARG(page, a.u32("pageIndex"));
       auto r = pages::get_page_geometry(*e.state, path, page);
       // The reply is a JSON string that holds the geometry's JSON text.
       return r ? Reply::json(json::quote(*r)) : Reply::error(r.error());
     }},
    {"get_page_info", Exec::Task, true, true,
     [](Env& e, const Args& a) {
       ARG(path, a.text("path"));
       return json_reply(pages::get_page_info(*e.state, path));
     }},
    {"probe_pdfium", Exec::Blocking, false, true,
     [](Env& e, const Args&) {
       auto r = pages::probe_pdfium(*e.state);
       if (!r) return Reply::error(r.error());
       return Reply::json(*r ? "true" : "false");
     }},
    {"get_render_cache_size", Exec::Blocking, false, true,
     [](Env& e, const Args&) {
       auto r = pages::get_render_cache_size(*e.state);
       if (!r) return Reply::error(r.error());
       std::string out;
       json::append_u64(out, *r);
       return Reply::json(std::move(out));
     }},
    {"clear_all_render_cache", Exec::Blocking, false, true,
     [](Env& e, const Args&) { return to_reply(pages::clear_all_render_cache(*e.state)); }},
    {"manage_render_cache", Exec::Blocking, true, true,
     [](Env& e, const Args& a) {
       ARG(max_bytes, a.opt_u64("maxBytes"));
       return json_reply(pages::manage_render_cache(*e.state, max_bytes));
     }},
    {"confirm_close", Exec::Main, false, false,
     [](Env& e, const Args&) {
       confirm_close(e.app);
       return Reply::null();
     }},
};

#undef ARG

const Command* find(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Decodes and runs one call.
Reply run_command(const Command& cmd, Env env, Payload& payload) {
  return run_as_task([&]() -> Reply {
    if (cmd.needs_state && !env.state) return Reply::error("state not managed for command " + std::string(cmd.name));
    Payload none;
    auto args = Args::parse(cmd.name, cmd.has_page_args ? payload : none);
    if (!args) return Reply::error(args.error());
    return cmd.body(env, *args);
  });
}

}  // namespace

Reply run_as_task(const std::function<Reply()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Reply::error(std::string("task failed: ") + e.what());
  } catch (...) {
    return Reply::error("task failed: unknown fault");
  }
}

bool CommandHost::invoke_handler(std::string_view name, Payload payload, ReplyFn reply) {
  const Command* cmd = find(name);
  if (!cmd) return false;
  Env env{app_, state_.get(), runtime_};
  if (cmd->exec == Exec::Main) {
    reply(run_command(*cmd, env, payload));
    return true;
  }
  // A store change waits for the changes with earlier places to queue, so
  // each place must be queued in the runtime's first-in, first-out task
  // queue no later than the places after it: taking the place and queueing
  // its task happen under one lock. Uncontended in the program, whose calls
  // all come from the main thread; held for these few steps only.
  std::unique_lock<std::mutex> in_order;
  if (cmd->exec == Exec::StoreChange) {
    static std::mutex order;
    in_order = std::unique_lock(order);
    env.place = std::make_shared<store::WritePlace>(store::WritePlace::take());
  }
  // The task owns the call: the payload, the reply and a reference to the state.
  auto task = [cmd, env, state = state_, payload = std::move(payload), reply = std::move(reply)]() mutable {
    env.reply = &reply;
    Reply r = run_command(*cmd, env, payload);
    env.place.reset();  // a place the body did not use lets the changes behind it on
    if (reply) reply(std::move(r));  // else the body has handed the reply on (answer_later)
  };
  if (cmd->exec == Exec::Blocking) runtime_.spawn_blocking(std::move(task));
  else runtime_.spawn(std::move(task));
  return true;
}

Reply CommandHost::call(std::string_view name, Payload payload) {
  auto done = std::make_shared<std::promise<Reply>>();
  auto future = done->get_future();
  if (!invoke_handler(name, std::move(payload), [done](Reply r) { done->set_value(std::move(r)); }))
    return Reply::error(not_found_text(name));
  return future.get();
}

std::vector<std::string_view> CommandHost::command_names() {
  std::vector<std::string_view> names;
  for (const Command& c : kCommands) names.push_back(c.name);
  return names;
}

}  // namespace karv
