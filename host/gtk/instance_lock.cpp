// Lock file and hand-over socket of the single-instance guard (see instance_lock.h).
#include "gtk/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "base/paths.h"

namespace karv::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr char kAck = '0';
// How long a caller may take over its message, from its acceptance.
constexpr auto kCallerDeadline = std::chrono::seconds(1);
// Callers read at once; more wait in the socket's queue.
constexpr std::size_t kMaxCallers = 32;
// A pause in accepting when the process is out of descriptors or memory,
// so that a queue that stays readable does not spin the thread.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string sys_error(std::string_view what) {
  const int e = errno;
  return std::string(what) + ": " + os_error_text(e);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof(addr.sun_path)) return make_error("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

std::filesystem::path lock_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".lock");
}
std::filesystem::path socket_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".sock");
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
  std::string out = start.cwd;
  out.push_back('\0');
  for (const auto& a : start.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::optional<SecondStart> decode_second_start(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  SecondStart s;
  bool first = true;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') continue;
    std::string part(bytes.substr(begin, i - begin));
    if (first) s.cwd = std::move(part);
    else s.args.push_back(std::move(part));
    first = false;
    begin = i + 1;
  }
  return s;
}

Result<std::string> working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return make_error("the working directory cannot be told: " + os_error_text(ec.value()));
  return cwd.string();
}

SecondStart make_second_start(std::vector<std::string> args, const Result<std::string>& cwd,
                              std::vector<std::string>& notes) {
  if (cwd) return SecondStart{std::move(args), *cwd};
  SecondStart start;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 0 || std::filesystem::path(args[i]).is_absolute()) {
      start.args.push_back(std::move(args[i]));
      continue;
    }
    notes.push_back(cwd.error() + "; not handing over the relative path '" + args[i] + "'");
  }
  return start;
}

Result<std::filesystem::path> instance_lock_dir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (run && *run && std::filesystem::path(run).is_absolute() && std::filesystem::is_directory(run, ec))
    return std::filesystem::path(run);
  auto data = karv::app_data_dir();
  if (!data) return data;
  std::filesystem::create_directories(*data, ec);
  if (ec) return make_error("cannot create " + data->string() + ": " + ec.message());
  return *data;
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& dir, std::string_view id) {
  UniqueFd lock(::open(lock_path(dir, id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return make_error(sys_error("open lock file " + lock_path(dir, id).string()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return make_error(sys_error("lock " + lock_path(dir, id).string()));
  }
  // Holding the lock, any socket file left is a dead process's.
  const auto sock = socket_path(dir, id);
  auto addr = socket_address(sock);
  if (!addr) return std::move(addr).take_error();
  ::unlink(sock.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return make_error(sys_error("socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return make_error(sys_error("bind " + sock.string()));
  ::chmod(sock.c_str(), 0600);  // callers are also checked by their user id
  if (::listen(listener.get(), 8) != 0) return make_error(sys_error("listen " + sock.string()));
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(lock), std::move(listener)));
}

namespace {

// One caller of the socket between its acceptance and its answer.
struct Caller {
  UniqueFd fd;  // non-blocking
  std::string message;
  Clock::time_point deadline;
};

// Reads what `caller` has sent by now. true: the caller is still sending;
// false: it is done with, answered (and handed on) or dropped.
bool read_caller(Caller& caller, const SecondStartFn& on_start) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(caller.fd.get(), buf, sizeof buf);
    if (n > 0) {
      caller.message.append(buf, static_cast<std::size_t>(n));
      if (caller.message.size() > kMaxMessage) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // The caller has shut its side: the message is complete.
    auto start = decode_second_start(caller.message);
    if (!start) return false;
    (void)!::send(caller.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    on_start(std::move(*start));
    return false;
  }
}

// Accepts waiting callers of this user while there is room. false when
// accepting failed for want of descriptors or memory.
bool accept_callers(int listener, std::vector<Caller>& callers) {
  while (callers.size() < kMaxCallers) {
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) continue;
    callers.push_back(Caller{std::move(conn), {}, Clock::now() + kCallerDeadline});
  }
  return true;
}

// The hand-over thread: waits on the stop signal, the socket and every
// caller at once, never longer than the nearest caller's deadline.
void serve_callers(int listener, int stop, const SecondStartFn& on_start) {
  std::vector<Caller> callers;
  std::vector<pollfd> fds;
  Clock::time_point accept_paused_until{};
  for (;;) {
    const auto now = Clock::now();
    const bool paused = now < accept_paused_until;
    const bool accepting = callers.size() < kMaxCallers && !paused;
    fds.assign({pollfd{stop, POLLIN, 0}, pollfd{listener, static_cast<short>(accepting ? POLLIN : 0), 0}});
    // The end of a pause is a time to wake only while it is still ahead: a
    // full house with no pause has nothing to wait for but its callers (an
    // end long past would make every poll return at once).
    auto wake_at = paused ? accept_paused_until : Clock::time_point::max();
    for (const Caller& c : callers) {
      fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
      wake_at = std::min(wake_at, c.deadline);
    }
    int timeout = -1;
    if (wake_at != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;

    const auto then = Clock::now();
    for (std::size_t i = 0; i < callers.size(); ++i) {
      Caller& c = callers[i];
      bool open = true;
      if (fds[i + 2].revents) open = read_caller(c, on_start);
      if (!open || then >= c.deadline) (void)c.fd.close();
    }
    std::erase_if(callers, [](const Caller& c) { return !c.fd; });
    if (fds[1].revents & POLLIN) {
      if (!accept_callers(listener, callers)) accept_paused_until = then + kAcceptPause;
    }
  }
}

}  // namespace

// The hand-over thread and the signal that stops it.
struct InstanceLock::Server {
  UniqueFd stop;  // eventfd; readable once the thread must end
  std::thread thread;

  ~Server() {
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    thread.join();
  }
};

InstanceLock::InstanceLock(UniqueFd lock, UniqueFd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}

InstanceLock::~InstanceLock() = default;

Result<void> InstanceLock::serve(SecondStartFn on_start) {
  if (server_) return make_error("the hand-over socket is served already");
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return make_error(sys_error("eventfd"));
  auto server = std::make_unique<Server>();
  server->stop = std::move(stop);
  // The thread reads the listener and the stop signal, both of which stay
  // open until it has been joined (Server is destroyed first).
  try {
    server->thread = std::thread(
        [listener = listener_.get(), stop_fd = server->stop.get(), fn = std::move(on_start)] {
          serve_callers(listener, stop_fd, fn);
        });
  } catch (const std::system_error& e) {
    return make_error(std::string("cannot start the hand-over thread: ") + e.what());
  }
  server_ = std::move(server);
  return success();
}

Result<void> hand_over(const std::filesystem::path& dir, std::string_view id, const SecondStart& start,
                       std::chrono::milliseconds patience) {
  auto addr = socket_address(socket_path(dir, id));
  if (!addr) return std::move(addr).take_error();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  UniqueFd conn;
  for (;;) {
    conn = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn) return make_error(sys_error("socket"));
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) break;
    // The first process holds the lock but may not be listening yet.
    if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
      return make_error(sys_error("connect to the running instance"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string msg = encode_second_start(start);
  std::size_t sent = 0;
  while (sent < msg.size()) {
    const ssize_t n = ::send(conn.get(), msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(sys_error("send to the running instance"));
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(conn.get(), SHUT_WR);
  if (!wait_for(conn.get(), POLLIN, deadline + std::chrono::seconds(5)))
    return make_error("the running instance did not answer");
  char ack = 0;
  if (::read(conn.get(), &ack, 1) != 1 || ack != kAck) return make_error("the running instance did not answer");
  return success();
}

}  // namespace karv::shell
