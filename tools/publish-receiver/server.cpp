/*
 * Receives record streams, either from stream files and standard input or from TCP connections on
 * the loopback interface, and decodes each stream with its own StreamParser. Every decoded record
 * goes to the summary, to the request report when a report was asked for, and as a text or JSON
 * line to the output. open() must succeed before run(): it checks the options, opens the output
 * and the raw-copy directory, and either checks the stream files or binds and listens. run() is a
 * single-threaded poll loop (runFiles() for files) that reads into consume(), and
 * closeConnection() finishes a stream. Signal handlers only set flags, which the loops check
 * between reads.
 */
#include "tools/publish-receiver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "tools/publish-receiver/record_format.h"

namespace orv::receiver {

namespace {

// Written only by the handlers and read by the run loops; sig_atomic_t keeps a write from a
// handler well defined. gStop ends the loops, and gSummary asks for one summary and is cleared
// once served.
volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gSummary = 0;

void onStop(int) { gStop = 1; }
void onSummary(int) { gSummary = 1; }

// Used for timeouts, pauses and idle time, so a change to the wall clock cannot shorten or stretch
// them.
double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool setNonBlocking(int fd) {
  // Keeps the descriptor's other flags and adds O_NONBLOCK; a failure of either fcntl returns
  // false.
  int fl = fcntl(fd, F_GETFL, 0);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Replaces `path` with `text` (written beside it, then renamed, so a reader
// never sees half a file).
bool writeFileAtomically(const std::string& path, const std::string& text) {
  // The temporary sits beside the target, so the rename stays on one filesystem and replaces the
  // target in one step.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose runs even when fwrite fell short, so the FILE is released; a failing close also counts
  // as failure.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // On any failure the temporary is removed and the target keeps its old content.
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

void installSignalHandlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll returns at once
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onSummary;
  sigaction(SIGUSR1, &sa, nullptr);
  // A closed output pipe then makes writes fail instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

ReceiverServer::ReceiverServer(ServerOptions options) : opts_(std::move(options)) {}

// Only descriptors still open are closed; out_ is closed only when open() opened it, never stdout.
ReceiverServer::~ReceiverServer() {
  for (Connection& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
    closeRawCopy(c);
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (ownOut_ && out_ != nullptr) std::fclose(out_);
}

bool ReceiverServer::open(std::string& error) {
  // Port 0 is accepted: bind then picks a free port, read back by getsockname below.
  if (opts_.port < 0 || opts_.port > 65535) {
    error = "port " + std::to_string(opts_.port) + " is outside 0-65535";
    return false;
  }
  if (!opts_.outFile.empty()) {
    out_ = std::fopen(opts_.outFile.c_str(), "w");
    if (out_ == nullptr) {
      error = "cannot open output file " + opts_.outFile + ": " + std::strerror(errno);
      return false;
    }
    ownOut_ = true;
  } else {
    out_ = stdout;
  }
  if (!opts_.rawDir.empty()) {
    struct stat st {};
    // EEXIST is accepted whatever already has that name; the stat below rejects it when it is not
    // a directory.
    if (::mkdir(opts_.rawDir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot create raw stream directory " + opts_.rawDir + ": " + std::strerror(errno);
      return false;
    }
    if (::stat(opts_.rawDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      error = "raw stream directory " + opts_.rawDir + " is not a directory";
      return false;
    }
  }
  // With stream files no socket is opened. Each file is opened here only to fail early, then
  // closed, and runFiles() opens it again; "-" (standard input) is not checked.
  if (!opts_.files.empty()) {
    for (const std::string& f : opts_.files) {
      if (f == "-") continue;
      FILE* in = std::fopen(f.c_str(), "rb");
      if (in == nullptr) {
        error = "cannot open stream file " + f + ": " + std::strerror(errno);
        return false;
      }
      std::fclose(in);
    }
    return true;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  // Lets a restarted receiver bind the port while earlier connections linger in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opts_.port));
  // Bound to loopback only, so only processes on this host can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "bind 127.0.0.1:" + std::to_string(opts_.port) + ": " + std::strerror(errno);
    return false;
  }
  // Non-blocking so acceptAll() can accept until EAGAIN without stalling the poll loop.
  if (::listen(listenFd_, 64) != 0 || !setNonBlocking(listenFd_)) {
    error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = std::string("getsockname: ") + std::strerror(errno);
    return false;
  }
  // The port actually bound, which differs from opts_.port when 0 was asked for.
  port_ = ntohs(addr.sin_port);
  std::fprintf(stderr, "listening on 127.0.0.1:%d\n", port_);
  std::fflush(stderr);
  if (!opts_.portFile.empty() && !writeFileAtomically(opts_.portFile, std::to_string(port_) + "\n")) {
    error = "cannot write port file " + opts_.portFile + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void ReceiverServer::writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
}

void ReceiverServer::writeSummary() {
  // The summary file gets the table when summaryTable is set, otherwise the same text as the
  // output.
  std::string text = opts_.json ? summary_.formatJson() + "\n" : summary_.formatText();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  if (opts_.summaryTable) text = summary_.formatTable();
  if (!opts_.summaryFile.empty() && !writeFileAtomically(opts_.summaryFile, text))
    std::fprintf(stderr, "publish-receiver: cannot write summary file %s: %s\n", opts_.summaryFile.c_str(),
                 std::strerror(errno));
  writeReports();
}

void ReceiverServer::writeReports() {
  if (opts_.reportText) {
    // The text report always goes to stdout, even when records go to an output file.
    const std::string text = report_.formatText(opts_.reportTop);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (!opts_.reportHtml.empty() && !writeFileAtomically(opts_.reportHtml, report_.formatHtml(opts_.reportTop)))
    std::fprintf(stderr, "publish-receiver: cannot write report file %s: %s\n", opts_.reportHtml.c_str(),
                 std::strerror(errno));
}

void ReceiverServer::emit(Connection& c, std::vector<Record>& recs) {
  // The report is fed only when one will be written, so it keeps no state otherwise.
  const bool reporting = opts_.reportText || !opts_.reportHtml.empty();
  for (const Record& r : recs) {
    summary_.addRecord(r);
    if (reporting) report_.addRecord(c.number, r);
    ++c.records;
    if (!opts_.quiet) writeLine(opts_.json ? formatRecordJson(c.number, r) : formatRecordText(c.number, r));
  }
  recs.clear();
}

void ReceiverServer::reportError(const Connection& c) {
  const ParseError& e = c.parser->error();
  summary_.addError();
  std::string text = formatErrorText(c.number, e);
  std::fprintf(stderr, "publish-receiver: %s\n", text.c_str());
  // The error always goes to stderr, and also to the output as a line in the output's format.
  writeLine(opts_.json ? formatErrorJson(c.number, e) : text);
}

void ReceiverServer::closeConnection(Connection& c, bool atEof) {
  // A parser that already failed is not finished again. At end of stream, finish() hands over
  // records it still holds and can itself fail, for example on a record cut off by the end.
  bool failed = c.parser->failed();
  if (atEof && !failed) {
    std::vector<Record> recs;
    ParseStatus st = c.parser->finish(recs);
    emit(c, recs);
    if (st == ParseStatus::Error) {
      reportError(c);
      failed = true;
    }
  }
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  closeRawCopy(c);
  // Must run for every closed stream: the report counts the spans still open on this connection as
  // left open.
  report_.connectionEnded(c.number);
  summary_.connectionClosed(failed);
  if (opts_.json)
    writeLine("{\"conn\":" + std::to_string(c.number) + ",\"event\":\"close\",\"bytes\":" + std::to_string(c.bytes) +
              ",\"records\":" + std::to_string(c.records) + ",\"failed\":" + (failed ? "true" : "false") + "}");
  else
    writeLine("conn=" + std::to_string(c.number) + " closed bytes=" + std::to_string(c.bytes) +
              " records=" + std::to_string(c.records) + (failed ? " failed" : ""));
}

void ReceiverServer::acceptFailed(int err) {
  // The listening socket stays readable while the failure lasts (out of
  // descriptors, most often): without a pause the loop would spin on it and
  // fill the log. The pending connections wait in the backlog meanwhile.
  const double now = monotonicSeconds();
  acceptPausedUntil_ = now + kAcceptPauseSeconds;
  ++acceptFailures_;
  ++acceptFailuresUnreported_;
  // The first failure of a run prints once and starts the count; later ones are summed and printed
  // at most once per kAcceptReportSeconds.
  if (acceptFailures_ == 1) {
    acceptFailingSince_ = now;
    acceptReportedAt_ = now;
    acceptFailuresUnreported_ = 0;
    std::fprintf(stderr,
                 "publish-receiver: accept: %s; new connections wait, tried again every %.2f s "
                 "(a count every %.0f s while it lasts)\n",
                 std::strerror(err), kAcceptPauseSeconds, kAcceptReportSeconds);
  } else if (now - acceptReportedAt_ >= kAcceptReportSeconds) {
    std::fprintf(stderr, "publish-receiver: accept: %s: %llu failures in the last %.0f s\n", std::strerror(err),
                 static_cast<unsigned long long>(acceptFailuresUnreported_), now - acceptReportedAt_);
    acceptReportedAt_ = now;
    acceptFailuresUnreported_ = 0;
  }
}

void ReceiverServer::acceptAll() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The new socket gets non-blocking and close-on-exec in the same call.
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;  // the next pending one may do
      // EAGAIN means the backlog is empty; any other error pauses accepting through
      // acceptFailed().
      if (errno != EAGAIN && errno != EWOULDBLOCK) acceptFailed(errno);
      return;
    }
    // The first accept after failures reports how many failed and for how long, then resets the
    // count.
    if (acceptFailures_ > 0) {
      std::fprintf(stderr, "publish-receiver: accepting again after %llu failed accepts in %.1f s\n",
                   static_cast<unsigned long long>(acceptFailures_), monotonicSeconds() - acceptFailingSince_);
      acceptFailures_ = 0;
      acceptFailuresUnreported_ = 0;
    }
    // newConnection() gives the number and may open the raw copy before the descriptor is set.
    Connection c = newConnection();
    c.fd = fd;
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    const std::string peerText = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
    if (opts_.json)
      writeLine("{\"conn\":" + std::to_string(c.number) + ",\"event\":\"open\",\"peer\":" + jsonString(peerText) + "}");
    else
      writeLine("conn=" + std::to_string(c.number) + " opened from " + peerText);
    // Added after this round's pollfd list was built; run() rebuilds the list each pass, so it is
    // polled from the next one.
    conns_.push_back(std::move(c));
    lastActivity_ = monotonicSeconds();
  }
}

bool ReceiverServer::readFrom(Connection& c) {
  uint8_t buf[65536];
  ssize_t n = ::read(c.fd, buf, sizeof buf);
  // Nothing was read: the connection stays open, which the true result says.
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  // Taken after the decode: the time a read's bytes take to decode is not
  // idle time, however long it is.
  bool open = false;
  // Any other read error closes like end of stream, finishing the parser. run() ignores the result
  // and drops closed connections by their fd of -1.
  if (n <= 0)
    closeConnection(c, true);  // end of stream; a reset connection ends its stream where it stands
  else
    open = consume(c, buf, static_cast<size_t>(n));
  lastActivity_ = monotonicSeconds();
  return open;
}

bool ReceiverServer::consume(Connection& c, const uint8_t* data, size_t n) {
  // Bytes are counted before parsing, so a stream that fails still counts them.
  c.bytes += n;
  summary_.addBytes(n);
  // The copy is flushed with every chunk, so it is whole up to the last read
  // even when the receiver is killed.
  if (c.raw != nullptr && (std::fwrite(data, 1, n, c.raw) != n || std::fflush(c.raw) != 0)) {
    std::fprintf(stderr, "publish-receiver: cannot write the raw stream of conn=%llu: %s; its copy stops here\n",
                 static_cast<unsigned long long>(c.number), std::strerror(errno));
    // Only the copy stops; the stream is still parsed.
    closeRawCopy(c);
  }
  std::vector<Record> recs;
  ParseStatus st = c.parser->feed(data, n, recs);
  emit(c, recs);
  if (st == ParseStatus::Error) {
    reportError(c);
    // A parse error closes the connection without finish(), and the peer's remaining bytes are
    // never read.
    closeConnection(c, false);
    return false;
  }
  return true;
}

ReceiverServer::Connection ReceiverServer::newConnection() {
  Connection c;
  // Numbers rise by one per connection, in file mode as well, and name the raw copy files.
  c.number = nextConnection_++;
  ParserOptions po;
  po.start = opts_.start;
  po.maxRecordBytes = opts_.maxRecordBytes;
  c.parser = std::make_unique<StreamParser>(po);
  summary_.connectionOpened();
  openRawCopy(c);
  return c;
}

void ReceiverServer::openRawCopy(Connection& c) {
  if (opts_.rawDir.empty()) return;
  char name[48];
  // The number is padded to four digits: connection 7 writes "/conn-0007.bin", and from 10000 the
  // name just grows longer.
  std::snprintf(name, sizeof name, "/conn-%04llu.bin", static_cast<unsigned long long>(c.number));
  const std::string path = opts_.rawDir + name;
  c.raw = std::fopen(path.c_str(), "wb");
  if (c.raw == nullptr)
    std::fprintf(stderr, "publish-receiver: cannot write raw stream file %s: %s\n", path.c_str(), std::strerror(errno));
}

void ReceiverServer::closeRawCopy(Connection& c) {
  if (c.raw == nullptr) return;
  if (std::fclose(c.raw) != 0)
    std::fprintf(stderr, "publish-receiver: cannot finish the raw stream of conn=%llu: %s\n",
                 static_cast<unsigned long long>(c.number), std::strerror(errno));
  c.raw = nullptr;
}

int ReceiverServer::runFiles() {
  for (const std::string& path : opts_.files) {
    // A stop signal also skips the remaining files; the summary is still written below.
    if (gStop) break;
    const bool isStdin = path == "-";
    const int fd = isStdin ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "publish-receiver: cannot open stream file %s: %s\n", path.c_str(), std::strerror(errno));
      summary_.addError();
      // A file that cannot be opened counts as an error, and the following files are still read.
      continue;
    }
    Connection c = newConnection();
    const std::string source = isStdin ? std::string("standard input") : path;
    if (opts_.json)
      writeLine("{\"conn\":" + std::to_string(c.number) + ",\"event\":\"open\",\"file\":" + jsonString(source) + "}");
    else
      writeLine("conn=" + std::to_string(c.number) + " opened from file " + source);
    // Flushed so the open line shows before a slow pipe delivers anything.
    std::fflush(out_);
    // Plain reads: a pipe's bytes are decoded as they come, and a signal that
    // interrupts a read (SIGUSR1 asks for a summary) does not end the stream.
    uint8_t buf[65536];
    bool open = true;
    bool ended = false;
    while (open && !gStop) {
      if (gSummary) {
        gSummary = 0;
        writeSummary();
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "publish-receiver: read error on %s: %s\n", source.c_str(), std::strerror(errno));
        summary_.addError();
        ended = true;
        break;
      }
      if (n == 0) {
        ended = true;
        break;
      }
      // False after a parse error, which has already closed the connection, so the loop ends
      // without closing it again.
      open = consume(c, buf, static_cast<size_t>(n));
      std::fflush(out_);
    }
    // A stream cut short by a stop signal has not ended: it is left as it stands.
    if (open && ended) closeConnection(c, true);
    closeRawCopy(c);
    if (!isStdin) ::close(fd);
    std::fflush(out_);
  }
  writeSummary();
  // Any parse or read error during the run gives kExitParseErrors.
  return summary_.errors() > 0 ? kExitParseErrors : kExitOk;
}

int ReceiverServer::run() {
  if (!opts_.files.empty()) return runFiles();
  const double start = monotonicSeconds();
  lastActivity_ = start;
  std::vector<pollfd> fds;
  while (!gStop) {
    if (gSummary) {
      gSummary = 0;
      writeSummary();
    }
    const double now = monotonicSeconds();
    // A limit of zero or less turns that exit off.
    if (opts_.maxSeconds > 0 && now - start >= opts_.maxSeconds) break;
    if (opts_.exitAfterIdleSeconds > 0 && now - lastActivity_ >= opts_.exitAfterIdleSeconds) break;

    // While accepting is paused the listening socket is left out (poll skips
    // a negative descriptor) and the wait ends when the pause does.
    const bool acceptPaused = now < acceptPausedUntil_;
    int timeoutMs = 100;
    // The +1 ms makes the wait end just after the pause does: with 0.05 s left the timeout is 1 +
    // 50 = 51 ms, and with 0.25 s left it stays 100 ms.
    if (acceptPaused) timeoutMs = std::min(timeoutMs, 1 + static_cast<int>((acceptPausedUntil_ - now) * 1000));
    fds.clear();
    fds.push_back(pollfd{acceptPaused ? -1 : listenFd_, POLLIN, 0});
    // fds[i + 1] belongs to conns_[i]; the listening socket is always at fds[0].
    for (const Connection& c : conns_) fds.push_back(pollfd{c.fd, POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "publish-receiver: poll: %s\n", std::strerror(errno));
      break;
    }
    if (rc == 0) continue;
    // Connections first (the indexes of fds match conns_ as it stood), then accept.
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (fds[i + 1].revents != 0) readFrom(conns_[i]);
    }
    // Closed connections are removed in place, keeping order, before acceptAll() appends new ones.
    size_t w = 0;
    for (size_t i = 0; i < conns_.size(); ++i)
      if (conns_[i].fd >= 0) {
        if (w != i) conns_[w] = std::move(conns_[i]);
        ++w;
      }
    conns_.resize(w);
    // While paused, fds[0] held -1, whose revents poll leaves at 0, so nothing is accepted.
    if (fds[0].revents & POLLIN) acceptAll();
    std::fflush(out_);
  }
  // Connections still open at the end are left as they stand: their streams
  // have not ended, so a record in flight is not an error.
  for (Connection& c : conns_) {
    // These are closed without closeConnection(): the parser is not finished, the report is not
    // told, and no close line is written.
    if (c.fd >= 0) {
      ::close(c.fd);
      c.fd = -1;
    }
    closeRawCopy(c);
  }
  writeSummary();
  return summary_.errors() > 0 ? kExitParseErrors : kExitOk;
}

}  // namespace orv::receiver
