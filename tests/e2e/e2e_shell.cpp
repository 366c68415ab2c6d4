// karv-e2e-shell: the real shell and run sequence with a test page and one
// extra plug-in ("e2e") through which the test page reports to the test
// harness on standard output and asks for replies of every kind. A test
// build only: the product binary has neither the page nor the plug-in.
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/run.h"
#include "base/args.h"
#include "base/json_writer.h"

namespace karv {
PageFileTable e2e_page_files();
}

namespace {

using namespace karv;

// The bytes (i * 31 + 7) mod 256. Made once per size, so that the benchmark
// of a big reply measures the bridge rather than this loop.
std::string pattern(std::uint32_t n) {
  static std::mutex* mu = new std::mutex;  // never destroyed: detached threads use it
  static auto* made = new std::map<std::uint32_t, std::string>;
  std::lock_guard lock(*mu);
  auto [it, fresh] = made->try_emplace(n);
  if (fresh) {
    it->second.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) it->second[i] = static_cast<char>((i * 31u + 7u) & 0xffu);
  }
  return it->second;
}

class E2ePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "e2e"; }

  bool call(std::string_view op, Payload payload, ReplyFn reply, AppHandle& app) override {
    const std::string command = "plugin:e2e|" + std::string(op);
    if (op == "echo") {
      reply(payload.kind == Payload::Kind::Json ? Reply::json(payload.data) : Reply::null());
      return true;
    }
    if (op == "echo_bytes") {
      // Raw bytes in, their count and sum out.
      std::uint64_t sum = 0;
      for (unsigned char c : payload.data) sum += c;
      std::string out = "{\"raw\":";
      out += payload.kind == Payload::Kind::Bytes ? "true" : "false";
      out += ",\"size\":";
      json::append_u64(out, payload.data.size());
      out += ",\"sum\":";
      json::append_u64(out, sum);
      reply(Reply::json(out + "}"));
      return true;
    }
    if (op == "mark") {
      marks_.fetch_add(1);
      reply(Reply::null());
      return true;
    }
    if (op == "marks") {
      std::string out;
      json::append_u64(out, marks_.load());
      reply(Reply::json(out));
      return true;
    }
    if (op == "scenario") {
      const char* s = std::getenv("KARV_E2E_SCENARIO");
      reply(Reply::json(json::quote(s ? s : "bridge")));
      return true;
    }
    auto args = Args::parse(command, payload);
    if (!args) return reply(Reply::error(args.error())), true;
    if (op == "report") {
      auto line = args->text("line");
      if (!line) return reply(Reply::error(line.error())), true;
      std::printf("E2E %.*s\n", static_cast<int>(line->size()), line->data());
      std::fflush(stdout);
      reply(Reply::null());
      return true;
    }
    if (op == "fail") {
      auto text = args->text("text");
      reply(Reply::error(text ? std::string(*text) : text.error()));
      return true;
    }
    if (op == "bytes") {
      // Answered from another thread, as the command table's tasks answer.
      auto size = args->u32("size");
      if (!size) return reply(Reply::error(size.error())), true;
      std::thread([n = *size, reply] { reply(Reply::bytes(pattern(n))); }).detach();
      return true;
    }
    if (op == "emit") {
      auto event = args->text("event");
      auto payload_json = args->text("payload");
      if (!event || !payload_json) return reply(Reply::error("emit needs event and payload")), true;
      std::thread([&app, e = std::string(*event), p = std::string(*payload_json), reply] {
        reply(app.emit(e, p) ? Reply::null() : Reply::error("emit failed"));
      }).detach();
      return true;
    }
    return false;
  }

 private:
  std::atomic<std::uint64_t> marks_{0};
};

}  // namespace

int main() {
  RunOptions options;
  options.page_files = e2e_page_files();
  options.extra_plugins.push_back(std::make_unique<E2ePlugin>());
  for (const char* op : {"echo", "echo_bytes", "mark", "marks", "scenario", "report", "fail", "bytes", "emit"})
    options.extra_grants.emplace_back("e2e", op);
  options.console_to_stdout = true;
  const int status = run_with(std::move(options));
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
