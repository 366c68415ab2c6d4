// Lock file and hand-over socket of the single-instance guard (see instance_lock.h).
#include "app/shell/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/paths.h"

namespace karv::shell {

namespace {

// accept_one gives up on a connection once its message grows past this many bytes; kAck is the
// single byte it writes back after a message decodes.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr char kAck = '0';

// errno is copied first, since building the strings may change it; the text reads like "bind PATH:
// <strerror text> (os error N)".
std::string sys_error(std::string_view what) {
  const int e = errno;
  return std::string(what) + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")";
}

// sun_path must also hold the terminating NUL, so a path whose length equals the array size is
// refused; the memcpy copies that NUL as well.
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
  // The time left is recomputed on each pass, so a poll interrupted by a signal resumes with what
  // remains instead of the full wait; under one millisecond left counts as passed.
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

// The self-move check keeps the descriptor from being closed and then taken back.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The cwd and then each argument are written, each followed by a NUL: cwd "/h" with args {"a"}
// gives "/h\0a\0", and no args gives "/h\0".
std::string encode_second_start(const SecondStart& start) {
  std::string out = start.cwd;
  out.push_back('\0');
  for (const auto& a : start.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

// The last byte must be a NUL, so empty or cut-off input gives nothing; "/h\0a\0" decodes to cwd
// "/h" and args {"a"}.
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

// XDG_RUNTIME_DIR is used only when it is set, absolute and an existing directory; otherwise the
// app data directory is created if needed and used.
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

// The lock is held for as long as the returned object keeps the lock file's descriptor open.
Result<std::unique_ptr<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& dir, std::string_view id) {
  UniqueFd lock(::open(lock_path(dir, id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return make_error(sys_error("open lock file " + lock_path(dir, id).string()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // An empty pointer, not an error, means another process holds the lock; the caller then hands
    // its start over.
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return make_error(sys_error("lock " + lock_path(dir, id).string()));
  }
  // Holding the lock, any socket file left is a dead process's.
  const auto sock = socket_path(dir, id);
  // Only the lock holder reaches this point, so unlinking first lets bind succeed where it would
  // fail on an existing path.
  auto addr = socket_address(sock);
  if (!addr) return std::move(addr).take_error();
  ::unlink(sock.c_str());
  // Non-blocking, so accept4 in accept_one returns at once, giving nothing, when no connection is
  // waiting.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return make_error(sys_error("socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return make_error(sys_error("bind " + sock.string()));
  ::chmod(sock.c_str(), 0600);  // callers are also checked by their user id
  if (::listen(listener.get(), 8) != 0) return make_error(sys_error("listen " + sock.string()));
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(lock), std::move(listener)));
}

std::optional<SecondStart> InstanceLock::accept_one() {
  // Connections from another user id are dropped; the whole message must arrive within one second.
  UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return std::nullopt;
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid())
    return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string msg;
  char buf[4096];
  for (;;) {
    if (!wait_for(conn.get(), POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::read(conn.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of file marks the message's end: hand_over shuts down its write side after sending.
    if (n == 0) break;
    msg.append(buf, static_cast<std::size_t>(n));
    if (msg.size() > kMaxMessage) return std::nullopt;
  }
  auto start = decode_second_start(msg);
  if (!start) return std::nullopt;
  (void)!::write(conn.get(), &kAck, 1);
  return start;
}

// Connect is retried every 50 ms while the socket is missing or refuses, up to `patience`; any
// other connect error fails at once.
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
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error rather than a signal that would end
    // this process.
    const ssize_t n = ::send(conn.get(), msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(sys_error("send to the running instance"));
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(conn.get(), SHUT_WR);
  // The ack may arrive up to five seconds after the connect deadline, measured from the start of
  // the call.
  if (!wait_for(conn.get(), POLLIN, deadline + std::chrono::seconds(5)))
    return make_error("the running instance did not answer");
  char ack = 0;
  if (::read(conn.get(), &ack, 1) != 1 || ack != kAck) return make_error("the running instance did not answer");
  return success();
}

}  // namespace karv::shell
