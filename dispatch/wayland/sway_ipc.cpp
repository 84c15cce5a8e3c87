/*
 * Talks to Sway over its Unix socket: one framed request out, one framed JSON answer back, each on
 * a new connection. The time bound becomes a single deadline that the write, the header read and
 * the body read share, so time spent on one is gone for the next. Failures come back as an empty
 * optional or false. The window list and the focus command are built on this exchange, with the
 * JSON itself read by the sway_tree functions.
 */
#include "dispatch/wayland/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/owned_fd.h"
#include "dispatch/linux_desktop/process_name.h"
#include "dispatch/wayland/sway_tree.h"

namespace cuevane::dispatch::wayland {
namespace {

constexpr std::string_view kMagic = "i3-ipc";
// 6 bytes of magic and two 32-bit fields, the payload length and the message type: 14 bytes.
constexpr std::size_t kHeaderSize = kMagic.size() + 8;
// A tree of a few hundred windows is well under a megabyte; anything far larger is no answer.
constexpr std::uint32_t kMaxAnswer = 64u << 20;

using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as "wait forever". With 0, poll still looks
// once, so data that is already there is not lost to a late call.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd descriptor{fd, events, 0};
    const int ready = ::poll(&descriptor, 1, millis_left(deadline));
    // An interrupted poll says nothing about the descriptor. The next turn works out the time left
    // afresh, so repeated signals cannot stretch the deadline.
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool write_all(int fd, const std::string& bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, and MSG_DONTWAIT leaves
    // the waiting to poll, where the deadline holds.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exactly(int fd, char* into, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, into + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // 0 means that the peer closed the connection; with bytes still owed, that is a failure too.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string frame(std::uint32_t type, std::string_view payload) {
  std::string bytes(kMagic);
  const auto length = static_cast<std::uint32_t>(payload.size());
  bytes.append(reinterpret_cast<const char*>(&length), sizeof length);  // the host's byte order
  bytes.append(reinterpret_cast<const char*>(&type), sizeof type);
  bytes.append(payload);
  return bytes;
}

OwnedFd connect_to(const std::string& path) {
  sockaddr_un address{};
  // The strict bound leaves room for the terminating zero, which comes from address{}, as the copy
  // below takes the path's characters only.
  if (path.empty() || path.size() >= sizeof address.sun_path) return OwnedFd();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return OwnedFd();
  return fd;
}

}  // namespace

std::optional<nlohmann::json> sway_request(const std::string& socket_path, std::uint32_t type, std::string_view payload,
                                           std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  OwnedFd fd = connect_to(socket_path);
  if (!fd || !write_all(fd.get(), frame(type, payload), deadline)) return std::nullopt;
  std::array<char, kHeaderSize> header{};
  if (!read_exactly(fd.get(), header.data(), header.size(), deadline)) return std::nullopt;
  if (std::string_view(header.data(), kMagic.size()) != kMagic) return std::nullopt;
  std::uint32_t length = 0;
  std::uint32_t answer_type = 0;
  // Copied out because the fields start at offsets 6 and 10, which are not aligned for a 32-bit
  // read.
  std::memcpy(&length, header.data() + kMagic.size(), sizeof length);
  std::memcpy(&answer_type, header.data() + kMagic.size() + sizeof length, sizeof answer_type);
  // Events carry the high bit; a connection that never subscribed gets none.
  if (answer_type != type || length > kMaxAnswer) return std::nullopt;
  // Allocated only after the length passed the cap above. A length of 0 reads nothing, and the
  // empty text then fails to parse.
  std::string body(length, '\0');
  if (!read_exactly(fd.get(), body.data(), body.size(), deadline)) return std::nullopt;
  // The false turns off exceptions: bad JSON gives a discarded value instead.
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) return std::nullopt;
  return answer;
}

std::optional<std::vector<CompositorWindow>> SwayWindows::windows() {
  std::optional<nlohmann::json> tree = sway_request(socket_path_, kSwayGetTree, "", kAnswerBound);
  if (!tree) return std::nullopt;
  std::vector<CompositorWindow> windows = windows_of_sway_tree(*tree);
  for (CompositorWindow& window : windows) {
    // The tree reader sets pid to 0 when the node's number cannot be a process, so there is
    // nothing to look up.
    if (window.pid > 0 && linux_desktop::needs_process_name(window.facts)) {
      window.facts.process_name = linux_desktop::read_process_name(window.pid);
    }
  }
  return windows;
}

bool SwayWindows::focus(std::int64_t id) {
  std::optional<nlohmann::json> reply =
      sway_request(socket_path_, kSwayRunCommand, sway_focus_command(id), kAnswerBound);
  return reply && sway_commands_succeeded(*reply);
}

std::unique_ptr<CompositorWindows> make_sway_windows() {
  const char* socket = std::getenv("SWAYSOCK");
  if (socket == nullptr || *socket == '\0') return nullptr;
  auto windows = std::make_unique<SwayWindows>(socket);
  // A SWAYSOCK left over from another session names nothing that answers: no window list then.
  if (!windows->windows()) return nullptr;
  return windows;
}

}  // namespace cuevane::dispatch::wayland
