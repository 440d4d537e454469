/*
 * Serves both ends of the `quibbet talk` Unix socket. The constructor makes sure the folder
 * belongs to this user alone, binds the socket (replacing one left by a dead engine), records its
 * inode and starts a thread. That thread takes one connection at a time, reads one request line,
 * runs the handler and writes "ok" or "error: …". The destructor wakes the thread through a pipe,
 * joins it, and removes the socket only if the file at the path is still the one it made.
 * send_talk_request is the client side: connect, check the peer's user, send a line, read the
 * answer.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "keys/talk_socket.h"

namespace quibbet {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request line is a word; anything longer is no request.
constexpr size_t MAX_LINE = 64;
// How long a connection may take to say what it wants, and the command to hear the answer.
constexpr auto REQUEST_TIMEOUT = 2s;
constexpr auto ANSWER_TIMEOUT = 5s;

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the path with its terminating zero, at most one byte short of sun_path, so the zeroed
  // last byte always ends the string.
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
  return address;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/run/user/1000/quibbet" gives "/run/user/1000"; "/sock" gives "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The user of the process at the other end of a Unix socket, or none.
std::optional<uid_t> peer_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // SO_PEERCRED reports the credentials the peer had when the connection was made.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

// One line (without its end) from `fd` by `deadline`; none on time-out, end or a line too long.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    // The remaining time is recomputed on every pass, so the whole read never outlasts the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd poll_fd{fd, POLLIN, 0};
    const int ready = poll(&poll_fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[MAX_LINE];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<size_t>(got));
    // Anything after the first newline is dropped.
    if (const size_t end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    // Each recv takes at most MAX_LINE bytes, so a line without a newline is rejected once it
    // passes MAX_LINE, after at most two reads.
    if (line.size() > MAX_LINE) return std::nullopt;
  }
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a write that fails is abandoned
    // silently.
    const ssize_t wrote = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

// Whether something answers at `path` (another engine listens there).
bool answers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_un address = address_of(path);
  // A successful connect means a listener is there; a socket whose engine is gone refuses it.
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

TalkListener::TalkListener(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  const std::string folder = folder_of(path_);
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw std::runtime_error("Cannot listen for `quibbet talk`: the folder " + folder + " does not exist");
  }
  // Anyone who can reach the socket could start a recording: the folder must be this user's alone.
  if (info.st_uid != geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw std::runtime_error(
        "Cannot listen for `quibbet talk`: the folder " + folder +
        " is not this user's alone (XDG_RUNTIME_DIR must be a folder only its user may enter)");
  }
  socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0)
    throw std::runtime_error(std::string("Cannot listen for `quibbet talk`: ") + std::strerror(errno));
  const sockaddr_un address = address_of(path_);
  auto bind_it = [&] {
    return bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  auto fail = [&](const std::string& why) {
    close(socket_);
    socket_ = -1;
    throw std::runtime_error("Cannot listen for `quibbet talk` at " + path_ + ": " + why);
  };
  if (!bind_it()) {
    // Any bind failure other than the path being taken is final.
    if (errno != EADDRINUSE) fail(std::strerror(errno));
    struct stat left {};
    // lstat, so a symbolic link at the path counts as something else rather than being followed.
    if (lstat(path_.c_str(), &left) != 0 || !S_ISSOCK(left.st_mode)) fail("something else is in its place");
    if (answers(path_)) fail("another Quibbet engine of this user listens there already");
    // A socket whose engine is gone (it was killed before it could remove it).
    unlink(path_.c_str());
    if (!bind_it()) fail(std::strerror(errno));
  }
  struct stat made {};
  // The inode lets the destructor tell its own socket from one made later at the same path.
  if (stat(path_.c_str(), &made) == 0) inode_ = made.st_ino;
  // Only the owner may read and write the socket file.
  chmod(path_.c_str(), S_IRUSR | S_IWUSR);
  if (::listen(socket_, 8) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    unlink(path_.c_str());
    fail(std::strerror(errno));
  }
  listener_ = std::thread([this] { listen(); });
}

TalkListener::~TalkListener() {
  if (listener_.joinable()) {
    char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
  struct stat now {};
  // A socket another engine made at this path after this one's was removed has a different inode
  // and stays.
  if (lstat(path_.c_str(), &now) == 0 && now.st_ino == inode_) unlink(path_.c_str());
  if (socket_ >= 0) close(socket_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void TalkListener::listen() {
  pthread_setname_np(pthread_self(), "quibbet-talk");
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe stops the thread, even before a pending connection is taken.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Serving happens on the listener thread, so a slow client delays the next one by up to
    // REQUEST_TIMEOUT.
    serve(client);
    close(client);
  }
}

void TalkListener::serve(int client) {
  // An unknown peer user compares unequal too, so it is dropped as well.
  if (peer_user(client) != geteuid()) return;  // another user's program: no answer at all
  const auto line = read_line(client, Clock::now() + REQUEST_TIMEOUT);
  if (!line) return;
  const auto request = parse_talk_request(*line);
  if (!request) {
    // The echoed text is capped at MAX_LINE characters.
    write_all(client, "error: the engine knows no request '" + line->substr(0, MAX_LINE) + "'\n");
    return;
  }
  std::optional<std::string> problem;
  try {
    problem = handler_(*request);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  write_all(client, problem ? "error: " + *problem + "\n" : "ok\n");
}

std::optional<std::string> send_talk_request(const std::string& path, TalkRequest request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("cannot make a socket: ") + std::strerror(errno);
  const sockaddr_un address = address_of(path);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    // ENOENT means no socket file; ECONNREFUSED means a file with no engine behind it.
    if (error == ENOENT || error == ECONNREFUSED) {
      return "Quibbet is not running (no engine listens at " + path +
             "; only on GNOME does it listen for `quibbet talk`)";
    }
    return "cannot reach Quibbet at " + path + ": " + std::strerror(error);
  }
  std::optional<std::string> problem;
  // The client checks that the listener also runs as this user before sending anything.
  if (peer_user(fd) != geteuid()) {
    problem = "the program listening at " + path + " is not this user's";
  } else {
    write_all(fd, talk_request_line(request));
    const auto answer = read_line(fd, Clock::now() + ANSWER_TIMEOUT);
    if (!answer) {
      problem = "Quibbet did not answer";
    } else if (answer->starts_with("error: ")) {
      // Drops the seven characters of "error: " and keeps the engine's words.
      problem = answer->substr(7);
    } else if (*answer != "ok") {
      problem = "Quibbet answered '" + *answer + "'";
    }
  }
  close(fd);
  return problem;
}

}  // namespace quibbet
