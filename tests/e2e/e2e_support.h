// Helpers for the end-to-end tests: child processes with their standard
// output read line by line, and the X tools (wmctrl, xdotool) that look at
// and drive the windows. The tests run under Xvfb with a window manager.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace karv::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The environment of this process with `changes` applied (an empty value
// removes the variable).
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (!changes.contains(key)) env.push_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (!v.empty()) env.push_back(k + "=" + v);
  return env;
}

class Child {
 public:
  // with_stderr: the child's standard error is read as lines too, mixed with
  // its standard output.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool with_stderr = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output, or nothing once `timeout` has passed
  // or the output has ended.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next line the test page reported ("E2E <text>": returns <text>).
  std::optional<std::string> report(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!l) return std::nullopt;
      if (l->rfind("E2E ", 0) == 0) return l->substr(4);
    }
    return std::nullopt;
  }

  // Reports until one equals `wanted`; every report on the way lands in `seen`.
  bool report_until(const std::string& wanted, std::chrono::milliseconds timeout, std::vector<std::string>* seen = nullptr) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto r = report(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!r) return false;
      if (seen) seen->push_back(*r);
      if (*r == wanted) return true;
    }
    return false;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  bool alive() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  bool exited_ = false;
};

// Runs a tool to its end; its standard output, or nothing when it failed.
inline std::optional<std::string> tool(const std::vector<std::string>& argv) {
  Child c(argv, environment_with({}));
  if (!c.started()) return std::nullopt;
  std::string out;
  while (auto l = c.line(10s)) out += *l + "\n";
  auto rc = c.wait_exit(10s);
  if (!rc || *rc != 0) return std::nullopt;
  return out;
}

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The managed top-level windows titled exactly `title`, as X window ids.
inline std::vector<unsigned long> windows_titled(const std::string& title) {
  std::vector<unsigned long> ids;
  auto out = tool({"wmctrl", "-l"});
  if (!out) return ids;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    // "0x0040000e  0 host Title with spaces"
    std::istringstream f(line);
    std::string id, desk, host;
    f >> id >> desk >> host;
    std::string rest;
    std::getline(f, rest);
    const auto start = rest.find_first_not_of(' ');
    rest = start == std::string::npos ? "" : rest.substr(start);
    if (rest == title) ids.push_back(std::stoul(id, nullptr, 16));
  }
  return ids;
}

inline std::optional<unsigned long> active_window() {
  auto out = tool({"xdotool", "getactivewindow"});
  if (!out) return std::nullopt;
  return std::stoul(*out);
}

inline bool close_window(unsigned long id) {
  return tool({"wmctrl", "-i", "-c", std::to_string(id)}).has_value();
}

// The processes below `root` (children, their children, …) whose command
// name starts with `name`; e.g. "WebKitWebProces" (names are cut at 15).
inline std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::multimap<pid_t, std::pair<pid_t, std::string>> children;  // parent -> (pid, comm)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = e.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // "pid (comm) state ppid …"; comm may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, std::make_pair(static_cast<pid_t>(std::stol(dir)), stat.substr(open + 1, close - open - 1)));
  }
  std::vector<pid_t> found, todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [it, end] = children.equal_range(p);
    for (; it != end; ++it) {
      todo.push_back(it->second.first);
      if (it->second.second.rfind(name, 0) == 0) found.push_back(it->second.first);
    }
  }
  return found;
}

// Waits until web process `pid` has handed the program its process id.
// WebKit gives a new web process a socket for that (its third argument) and
// the process closes it once sent; a web process that ends before makes
// WebKit abort the whole program, which no test means to try. false: not
// within `timeout`, or `pid` is no web process.
inline bool wait_web_process_registered(pid_t pid, std::chrono::milliseconds timeout) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream f(proc + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
  if (args.size() < 4 || args[3].empty() || args[3].find_first_not_of("0123456789") != std::string::npos) return false;
  const std::filesystem::path fd = proc + "/fd/" + args[3];
  std::error_code ec;
  const auto first = std::filesystem::read_symlink(fd, ec);
  if (ec || !first.string().starts_with("socket:")) return !ec;  // already closed and reused
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const auto now = std::filesystem::read_symlink(fd, ec);
    if (ec || now != first) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A connection to the local socket at `path`, made without waiting: -1 when
// it cannot be made now (no listener, or its queue is full).
inline int connect_now(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return ::close(fd), -1;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return ::close(fd), -1;
  return fd;
}

// Drags with the real pointer from inside window `source` across the screen
// and releases over the program's web view, in steps: drag thresholds and
// XDND need motion. The program's window must fill the screen's middle.
inline bool drag_from_window(unsigned long source) {
  const std::string id = std::to_string(source);
  if (!tool({"xdotool", "windowactivate", "--sync", id})) return false;
  if (!tool({"xdotool", "mousemove", "--window", id, "100", "100"})) return false;
  if (!tool({"xdotool", "mousedown", "1"})) return false;
  for (int i = 1; i <= 20; ++i) {
    tool({"xdotool", "mousemove", std::to_string(140 + i * 30), std::to_string(140 + i * 20)});
    std::this_thread::sleep_for(40ms);
  }
  std::this_thread::sleep_for(300ms);
  return tool({"xdotool", "mouseup", "1"}).has_value();
}

}  // namespace karv::e2e
