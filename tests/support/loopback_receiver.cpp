// A publish server for tests: see loopback_receiver.h.
#include "tests/support/loopback_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace orvtest {

using orv::receiver::ParseStatus;
using orv::receiver::StreamParser;

// SO_REUSEADDR lets a test bind a port that is still in TIME_WAIT from an earlier run. getsockname
// reads back the port the kernel picked when port is 0. Whichever of bind, listen or getsockname
// fails, the socket is closed and -1 is returned.
int listenLoopback(int port, int backlog, int* boundPort, int receiveBuffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // This is set before listen(), so the connections accepted later inherit it.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *boundPort = ntohs(addr.sin_port);
  return fd;
}

namespace {

// receiveUntil holds each Conn through a unique_ptr, so growing its vector never moves a parser.
struct Conn {
  // Becomes -1 once drain() has seen the peer's end of stream and closed the socket; closed Conns
  // stay in the vector but are skipped.
  int fd;
  StreamParser parser{true};
};

// Reads what one connection has ready; closes it at the peer's end of stream.
void drain(Conn& c, ReceivedStreams& out) {
  char buf[65536];
  // drain runs on every open connection each round, not only on those poll marked readable, so the
  // read must not block. A negative result such as EAGAIN leaves the connection untouched.
  ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    if (c.parser.feed(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n), out.records) == ParseStatus::Error &&
        out.error.empty()) {
      out.error = "parse error: " + c.parser.error().message + " at " + std::to_string(c.parser.error().offset);
    }
  } else if (n == 0) {
    // At the peer's end of stream, finish() gives the parser its last chance to report an error
    // for this connection.
    if (c.parser.finish(out.records) == ParseStatus::Error && out.error.empty()) {
      out.error = "stream ended badly: " + c.parser.error().message;
    }
    close(c.fd);
    c.fd = -1;
  }
}

}  // namespace

bool receiveUntil(int listenFd, const std::function<bool()>& senderDone,
                  std::chrono::steady_clock::time_point deadline, ReceivedStreams& out) {
  std::vector<std::unique_ptr<Conn>> conns;
  bool done = false;
  bool finished = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // senderDone is asked until it first returns true and never again after that, so a one-time
    // condition, such as a child that has been reaped, stays done.
    if (!done) done = senderDone();
    std::vector<pollfd> pfds;
    if (listenFd >= 0) pfds.push_back({listenFd, POLLIN, 0});
    bool anyOpen = false;
    for (auto& c : conns) {
      if (c->fd >= 0) {
        pfds.push_back({c->fd, POLLIN, 0});
        anyOpen = true;
      }
    }
    // The loop ends only when the sender is done and every accepted connection has been closed by
    // its peer. A connection accepted after done was seen still keeps it running.
    if (done && !anyOpen) {
      finished = true;
      break;
    }
    // With no listener and no open connection there is nothing to poll, so the loop sleeps 20 ms
    // before asking senderDone again.
    if (pfds.empty()) {
      usleep(20000);
      continue;
    }
    // The 50 ms timeout bounds how long the deadline and senderDone go unchecked while nothing
    // arrives.
    if (poll(pfds.data(), pfds.size(), 50) <= 0) continue;
    // pfds[0] is the listener whenever listenFd >= 0, because it is pushed first.
    if (listenFd >= 0 && (pfds[0].revents & POLLIN)) {
      // At most one connection is accepted per round; any others still pending are taken in later
      // rounds.
      int cfd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0) {
        conns.push_back(std::make_unique<Conn>());
        conns.back()->fd = cfd;
        out.connections++;
      }
    }
    for (auto& c : conns) {
      if (c->fd >= 0) drain(*c, out);
    }
  }
  // Connections still open when the deadline passes are closed here; the listener is left to the
  // caller.
  for (auto& c : conns) {
    if (c->fd >= 0) close(c->fd);
  }
  return finished;
}

bool receiveFromProcess(int listenFd, pid_t pid, std::chrono::steady_clock::duration limit, int* status,
                        ReceivedStreams& out) {
  bool exited = false;
  auto childDone = [&] {
    // With WNOHANG, waitpid returns pid only once the child has exited, and that call also reaps
    // it. exited latches, so the child is never waited for twice.
    if (waitpid(pid, status, WNOHANG) == pid) exited = true;
    return exited;
  };
  receiveUntil(listenFd, childDone, std::chrono::steady_clock::now() + limit, out);
  // Past the limit the child is killed and reaped with a blocking waitpid, so *status ends up
  // holding its final wait status.
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
  }
  return exited;
}

}  // namespace orvtest
