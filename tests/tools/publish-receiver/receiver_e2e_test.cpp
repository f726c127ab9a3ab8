// End-to-end: the publish-receiver program on a free 127.0.0.1 port, fed by
// several clients at once. Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/tools/publish-receiver/wire_builder.h"

#ifndef ORV_RECEIVER_BIN
#error "ORV_RECEIVER_BIN must name the publish-receiver program"
#endif

namespace orv::receiver {
namespace {

using orvtest::readFile;

using test::Wire;
using Clock = std::chrono::steady_clock;

// Splits at newlines and keeps only non-empty lines, so a trailing newline or a blank line adds no
// entry; the tests count and scan the program's output lines with it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Waits up to `seconds` for `pred` to hold.
template <class Pred>
bool waitFor(double seconds, Pred pred) {
  // The deadline is taken from fractional seconds, so 1.5 becomes 1500 ms and 0.5 becomes 500 ms.
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that became true during the final 20 ms
  // sleep still counts, and a zero wait still checks once.
  return pred();
}

// Runs the program as a child process with a private temporary directory holding the port file,
// stdout and stderr. Callers take port() first to learn where it listens, then drive it with
// signal() and end it with waitExit(); the destructor kills a child not yet reaped and removes the
// directory.
class Receiver {
 public:
  // maxFds > 0: the program runs with only descriptors 0-2 open and at most
  // maxFds in all (RLIMIT_NOFILE).
  explicit Receiver(const std::vector<std::string>& args, int maxFds = 0) {
    // mkdtemp rewrites the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/orv-receiver-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    portFile_ = dir_ + "/port";
    // Every run gets --port-file, so the test learns the chosen port, and --max-seconds 60 as an
    // upper bound on the program's life; the test's own arguments are appended after these.
    std::vector<std::string> argv = {ORV_RECEIVER_BIN, "--port-file", portFile_, "--max-seconds", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = stdoutPath(), err = dir_ + "/stderr";
    pid_ = fork();
    // Child branch: output goes into files in the directory, and exit codes 120 (open), 121 (exec)
    // and 122 (setrlimit) tell a failed launch apart from the program's own codes 0, 2 and 3 that
    // the tests expect.
    if (pid_ == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) _exit(120);
      dup2(o, 1);
      dup2(e, 2);
      if (maxFds > 0) {
        // Inherited descriptors from 3 to 4095 are closed so the limit counts only what the
        // program opens itself; with maxFds 8, descriptors 0-2 take three and five remain for the
        // listening socket and connections.
        for (int fd = 3; fd < 4096; ++fd) close(fd);
        rlimit lim{static_cast<rlim_t>(maxFds), static_cast<rlim_t>(maxFds)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(122);
      }
      std::vector<char*> cargs;
      // execv takes char*, and data() on these non-const strings gives writable pointers that live
      // as long as argv; execv returns only on failure.
      for (std::string& a : argv) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      execv(cargs[0], cargs.data());
      _exit(121);
    }
  }
  ~Receiver() {
    // A child already reaped by waitExit is not signalled again; waitpid after SIGKILL reaps it so
    // no zombie is left.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Removes the whole directory, port file and output files included; the path is single-quoted
    // for the shell.
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  const std::string& dir() const { return dir_; }
  std::string stdoutPath() const { return dir_ + "/stdout"; }
  std::string stderrText() const { return readFile(dir_ + "/stderr"); }

  // Polls the port file for up to 10 s; atoi stops at the first non-digit, so a trailing newline
  // does no harm. Returns 0 when the file stays empty or unreadable, which callers catch with
  // ASSERT_GT.
  int port() {
    int p = 0;
    waitFor(10, [&] {
      std::string t = readFile(portFile_);
      p = t.empty() ? 0 : std::atoi(t.c_str());
      return p > 0;
    });
    return p;
  }
  // Used for SIGUSR1, which asks for a summary or report, and SIGTERM, which ends the program.
  void signal(int sig) { kill(pid_, sig); }
  // Exit status, or -1 when it did not end within `seconds`.
  int waitExit(double seconds) {
    int status = 0;
    // WNOHANG lets waitFor poll; waitpid returns the pid only once the child has ended and been
    // reaped.
    bool done = waitFor(seconds, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!done) return -1;
    // Marks the child reaped so the destructor neither kills nor waits for it again.
    exited_ = true;
    // A signal death maps to 128 plus the signal number, as shells do: SIGKILL (9) gives 137. So
    // -1 means still running and 128 or more means killed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string dir_;
  std::string portFile_;
  // -1 until fork; the child sees 0 in its own copy.
  pid_t pid_ = -1;
  bool exited_ = false;
};

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Five-second send and receive timeouts, so a recv or send that would hang returns an error
  // instead.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The client's own ephemeral port, which the receiver reports as the peer port; the first test
// matches connection numbers to clients with it.
int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Loops because send may take fewer bytes than asked; MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE, which would end the test process. A zero or negative result
// gives false; n of 0 gives true at once.
bool sendBytes(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// True when nothing arrives from the receiver for `ms` (it never writes).
bool staysSilent(int fd, int ms) {
  // poll returns 0 only on timeout; readable data and an end of stream both make it positive, so a
  // close by the receiver also fails this check.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

// Value of "key": in a JSON line, as text up to the next ',' or '}'.
std::string jsonValue(const std::string& line, const std::string& key) {
  // A text scan, not a JSON parser: it takes the first "key": anywhere in the line. For
  // {"conn":3,"event":"open"}, key conn gives 3 and key event gives open without its quotes; a
  // missing key gives "".
  const std::string k = "\"" + key + "\":";
  size_t at = line.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  size_t end = at;
  if (line[at] == '"') {
    end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
  return line.substr(at, end - at);
}

// Init and J2EE init records, then a packet of two records and a packet of one, each header
// counting the records after it. The first test expects their kinds in this order: servlet request
// start, drop record, then SQL end. Thread 7 appears in the servlet start and in the drop record,
// and the request name carries quotes to test JSON escaping.
Wire connectionA() {
  Wire w;
  w.init().j2eeInit("comp-A", "node-A", "srv-A");
  w.header(2)
      .timed(4, 7, 1).u8(1).str("req \"quoted\"").str("app").str("/a?b").str("bob").u8(2).term()
      .u8(11).i32(7).i32(1).i32(2).i32(3).i32(4).i32(5).i32(6).term();
  w.header(1).timed(10, 8, 1).u8(2).term();
  return w;
}

// One packet of two records: a GC start (code 13) and a drop record, both on thread 3, so the
// summary counts thread 3 twice.
Wire connectionB() {
  Wire w;
  w.init().j2eeInit("comp-B", "node-B", "srv-B");
  w.header(2).u8(13).i32(3).i32(10).i32(20).term().u8(11).i32(3).i32(10).i32(0).i32(0).i32(0).i32(0).i32(1).term();
  return w;
}

TEST(ReceiverProgram, JsonLinesFromConcurrentClientsAndSummary) {
  char tmpl[] = "/tmp/orv-receiver-files-XXXXXX";
  // The JSON output and the summary file go to a directory of their own, next to the Receiver's
  // private one.
  const std::string files = mkdtemp(tmpl);
  const std::string out = files + "/records.jsonl", summary = files + "/summary.json";
  Receiver rx({"--json", "--out", out, "--summary-file", summary});
  const int port = rx.port();
  ASSERT_GT(port, 0) << rx.stderrText();
  // The program announces on stderr the same port it wrote into the port file.
  EXPECT_NE(rx.stderrText().find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);

  const Wire a = connectionA(), b = connectionB();
  int fa = connectTo(port), fb = connectTo(port);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  // Interleave the two streams in small pieces, so records arrive split.
  size_t ia = 0, ib = 0;
  // Each turn sends 5 bytes of A and 3 of B with a 2 ms pause, so records and headers arrive split
  // across reads and both connections are in flight at once; once a stream is done its share is 0
  // bytes, which sendBytes accepts.
  while (ia < a.size() || ib < b.size()) {
    size_t na = std::min<size_t>(5, a.size() - ia), nb = std::min<size_t>(3, b.size() - ib);
    ASSERT_TRUE(sendBytes(fa, a.data() + ia, na));
    ASSERT_TRUE(sendBytes(fb, b.data() + ib, nb));
    ia += na;
    ib += nb;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The receiver never answers, so nothing must be readable on A within 200 ms.
  EXPECT_TRUE(staysSilent(fa, 200));
  // Ports are read before close, since getsockname needs an open socket.
  const int portA = localPort(fa), portB = localPort(fb);
  close(fa);
  close(fb);

  // A third client whose second packet holds an unknown record code.
  Wire bad;
  // The second packet's record is code 99 followed by two i32 values: 1 + 4 + 4 = 9 bytes after
  // the code's offset.
  bad.init().j2eeInit().header(1).timed(5, 2, 0).u8(0).term().header(1).u8(99).i32(0).i32(0);
  // So badOffset is the stream offset of the byte 99, which the error line must report.
  const size_t badOffset = bad.size() - 9;
  int fc = connectTo(port);
  ASSERT_GE(fc, 0);
  const int portC = localPort(fc);
  ASSERT_TRUE(sendBytes(fc, bad.data(), bad.size()));
  // The receiver closes that connection: the client sees the end of the stream.
  char byte;
  // recv returns 0 on an orderly close by the receiver; -1 would mean the 5 s timeout ran out
  // instead.
  EXPECT_EQ(recv(fc, &byte, 1, 0), 0);
  close(fc);

  // Waits for three close events so every record is written before the summary is asked for.
  ASSERT_TRUE(waitFor(10, [&] {
    size_t closes = 0;
    for (const std::string& l : lines(readFile(out)))
      if (l.find("\"event\":\"close\"") != std::string::npos) ++closes;
    return closes == 3;
  })) << readFile(out);

  // SIGUSR1 writes the summary; SIGTERM follows only once it is seen. The unparsable third stream
  // turns the exit code to 3.
  rx.signal(SIGUSR1);
  ASSERT_TRUE(waitFor(10, [&] { return readFile(summary).find("\"summary\"") != std::string::npos; }));
  rx.signal(SIGTERM);
  EXPECT_EQ(rx.waitExit(10), 3) << "exit code 3: a stream could not be parsed";

  // Connection numbers by peer port, from the "open" lines.
  std::map<int, std::string> connOfPort;
  std::map<std::string, std::vector<std::string>> kinds;  // conn -> kinds in order
  std::string errorLine;
  // Every output line must be a whole JSON object. Open lines give the peer as host:port, and the
  // part after ':' keys the connection number; the one error line and all record lines with a kind
  // are sorted out below.
  for (const std::string& l : lines(readFile(out))) {
    ASSERT_EQ(l.front(), '{') << l;
    ASSERT_EQ(l.back(), '}') << l;
    if (l.find("\"summary\"") != std::string::npos) continue;
    const std::string conn = jsonValue(l, "conn");
    if (jsonValue(l, "event") == "open") {
      std::string peer = jsonValue(l, "peer");
      connOfPort[std::atoi(peer.substr(peer.find(':') + 1).c_str())] = conn;
    } else if (l.find("\"error\"") != std::string::npos) {
      errorLine = l;
    } else if (l.find("\"kind\"") != std::string::npos) {
      kinds[conn].push_back(jsonValue(l, "kind"));
    }
  }
  // Three distinct client ports were seen in open lines.
  ASSERT_EQ(connOfPort.size(), 3u);
  const std::vector<std::string> expectA = {"DC2PS_INIT_RECORD",  "DC2PS_INIT_J2EE_RECORD",
                                            "DC2PS_HEADER_RECORD", "DC2PS_SERVLET_REQUEST_START_RECORD",
                                            "DC2PS_DROPPED_RECORD", "DC2PS_HEADER_RECORD",
                                            "DC2PS_SQL_END_RECORD"};
  const std::vector<std::string> expectB = {"DC2PS_INIT_RECORD", "DC2PS_INIT_J2EE_RECORD", "DC2PS_HEADER_RECORD",
                                            "DC2PS_GC_START_RECORD", "DC2PS_DROPPED_RECORD"};
  EXPECT_EQ(kinds[connOfPort[portA]], expectA);
  EXPECT_EQ(kinds[connOfPort[portB]], expectB);
  // The error belongs to the third client's connection.
  EXPECT_EQ(jsonValue(errorLine, "conn"), connOfPort[portC]);
  EXPECT_EQ(jsonValue(errorLine, "offset"), std::to_string(badOffset)) << errorLine;
  EXPECT_NE(errorLine.find("unknown record code 99"), std::string::npos) << errorLine;
  EXPECT_NE(rx.stderrText().find("unknown record code 99"), std::string::npos);

  // Field values and escaping survive the trip.
  const std::string all = readFile(out);
  // The request name's quotes come out backslash-escaped inside the JSON string.
  EXPECT_NE(all.find("\"request_name\":\"req \\\"quoted\\\"\""), std::string::npos);
  EXPECT_NE(all.find("\"componentId\":\"comp-B\""), std::string::npos);

  const std::string sum = readFile(summary);
  EXPECT_EQ(jsonValue(sum, "connections"), "3") << sum;
  EXPECT_EQ(jsonValue(sum, "open_connections"), "0") << sum;
  EXPECT_EQ(jsonValue(sum, "failed_connections"), "1") << sum;
  // Bytes below count everything all three clients sent, the bad stream included.
  EXPECT_EQ(jsonValue(sum, "packets"), "5") << sum;  // A: 2, B: 1, bad: 2
  EXPECT_EQ(jsonValue(sum, "errors"), "1") << sum;
  EXPECT_EQ(jsonValue(sum, "bytes"), std::to_string(a.size() + b.size() + bad.size())) << sum;
  // Two drop records, one each from A and B.
  EXPECT_EQ(jsonValue(sum, "DC2PS_DROPPED_RECORD"), "2") << sum;
  // Drop counts add up across connections: the first count is 1 from A plus 10 from B gives 11,
  // the last is 6 from A plus 1 from B gives 7.
  EXPECT_EQ(jsonValue(sum, "dropRecStartCnt"), "11") << sum;
  EXPECT_EQ(jsonValue(sum, "dropSQLEndCnt"), "7") << sum;
  // Keys "7" and "3" are per-thread record counts, found by jsonValue's first match.
  EXPECT_EQ(jsonValue(sum, "7"), "2") << sum;  // thread 7: servlet start and drop summary
  EXPECT_EQ(jsonValue(sum, "3"), "2") << sum;
  std::string rm = "rm -rf '" + files + "'";
  EXPECT_EQ(std::system(rm.c_str()), 0);
}

// Without --json, records print as text lines and the summary goes to stdout at exit;
// --exit-after-idle 1 ends the program with 0 once it has been idle for a second.
TEST(ReceiverProgram, TextLinesAndExitAfterIdle) {
  Receiver rx({"--exit-after-idle", "1"});
  const int port = rx.port();
  ASSERT_GT(port, 0) << rx.stderrText();
  Wire w;
  // Code 10 on thread 42 at depth 1 gives the line the test looks for below.
  w.init().j2eeInit().header(1).timed(10, 42, 1).u8(2).term();
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendBytes(fd, w.data(), w.size()));
  close(fd);
  // 15 s leaves room for the 1 s idle time and startup.
  EXPECT_EQ(rx.waitExit(15), 0) << rx.stderrText();
  const std::string out = readFile(rx.stdoutPath());
  EXPECT_NE(out.find("code=10 DC2PS_SQL_END_RECORD thread=42 servletDepth=1"), std::string::npos) << out;
  EXPECT_NE(out.find("summary connections=1 open=0 failed=0 bytes=" + std::to_string(w.size()) + " packets=1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("summary thread 42 1"), std::string::npos) << out;
}

// A record of megabytes trickled in 64 KiB pieces, each well within the idle
// time of the last: the receiver stays until the stream ends, however long the
// pieces take to decode, and decodes it whole.
TEST(ReceiverProgram, ExitAfterIdleWaitsForALongRecordTrickledIn) {
  Receiver rx({"--exit-after-idle", "0.5", "--quiet"});
  const int port = rx.port();
  ASSERT_GT(port, 0) << rx.stderrText();
  Wire w;
  // A code 12 record (the class unload counted below) with 750000 values, about 3,000,000 bytes,
  // then an SQL end under the same two-record header.
  w.init().j2eeInit().header(2).u8(12).i32(1).i32(77).i32(750000);
  for (int i = 0; i < 750000; ++i) w.i32(i);
  w.term().timed(10, 42, 1).u8(2).term();
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  // About 46 pieces of 65536 bytes, 100 ms apart: several seconds in all, yet no gap comes near
  // the 0.5 s idle time.
  for (size_t at = 0; at < w.size(); at += 65536) {
    ASSERT_TRUE(sendBytes(fd, w.data() + at, std::min<size_t>(65536, w.size() - at))) << at;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close(fd);
  EXPECT_EQ(rx.waitExit(60), 0) << rx.stderrText();
  const std::string out = readFile(rx.stdoutPath());
  // Five records: init, J2EE init, header, the long record and the SQL end.
  EXPECT_NE(out.find("conn=1 closed bytes=" + std::to_string(w.size()) + " records=5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("summary kind DC2PS_CLASS_UNLOAD_RECORD 1\n"), std::string::npos) << out;
}

// Out of descriptors, accept fails until one is freed: the receiver says so
// once (not once per turn of its loop), goes on serving the connections it
// has, and accepts the waiting one as soon as a connection closes.
TEST(ReceiverProgram, OutOfDescriptorsBacksOffAndAcceptsAgain) {
  // With descriptors 0-2 counted in the limit of 8, only a few connections can be accepted.
  Receiver rx({}, 8);
  const int port = rx.port();
  ASSERT_GT(port, 0) << rx.stderrText();
  // One " opened from " line per accepted connection on stdout.
  auto opened = [&] {
    size_t n = 0;
    for (const std::string& l : lines(readFile(rx.stdoutPath())))
      if (l.find(" opened from ") != std::string::npos) ++n;
    return n;
  };
  Wire init;
  init.init().j2eeInit();
  std::vector<int> clients;
  // Clients are added one at a time, each given 1.5 s to be reported; the first one not reported
  // stops the loop and stays queued in the kernel.
  for (int i = 0; i < 8; ++i) {
    const int fd = connectTo(port);  // completes in the backlog even when accept fails
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(sendBytes(fd, init.data(), init.size()));
    if (!waitFor(1.5, [&] { return opened() == clients.size(); })) break;
  }
  const size_t served = opened();
  ASSERT_GE(served, 1u);
  // The loop must have stopped on a waiting client, not run out of clients.
  ASSERT_EQ(served + 1, clients.size()) << "the last client must wait: " << rx.stderrText();
  // A receiver logging on each loop turn would print many lines in this 1.5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  size_t acceptLines = 0;
  // Any stderr line naming accept counts; exactly one, the "Too many open files" line, is expected
  // while no connection has closed.
  for (const std::string& l : lines(rx.stderrText()))
    if (l.find("accept") != std::string::npos) ++acceptLines;
  EXPECT_EQ(acceptLines, 1u) << rx.stderrText().substr(0, 2000);
  EXPECT_NE(rx.stderrText().find("accept: Too many open files"), std::string::npos) << rx.stderrText();

  Wire more;
  more.header(1).timed(10, 42, 1).u8(2).term();
  // Accept is still failing, yet an existing connection must still be decoded.
  ASSERT_TRUE(sendBytes(clients[0], more.data(), more.size()));
  EXPECT_TRUE(waitFor(5, [&] {
    return readFile(rx.stdoutPath()).find("code=10 DC2PS_SQL_END_RECORD thread=42") != std::string::npos;
  })) << readFile(rx.stdoutPath());

  // Closing one connection frees a descriptor: the waiting client must be opened and stderr must
  // report accepting again.
  close(clients[0]);
  EXPECT_TRUE(waitFor(5, [&] { return opened() == served + 1; })) << readFile(rx.stdoutPath());
  EXPECT_TRUE(waitFor(5, [&] { return rx.stderrText().find("accepting again after") != std::string::npos; }))
      << rx.stderrText();
  // Remaining clients close before SIGTERM; a clean end gives 0.
  for (size_t i = 1; i < clients.size(); ++i) close(clients[i]);
  rx.signal(SIGTERM);
  EXPECT_EQ(rx.waitExit(10), 0) << rx.stderrText();
}

TEST(ReceiverProgram, BadOptionsAreRefused) {
  // A port out of range, an unknown option and a non-numeric idle time must each be refused with
  // exit code 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "70000"}, {"--bogus"}, {"--exit-after-idle", "x"}}) {
    Receiver rx(args);
    EXPECT_EQ(rx.waitExit(10), 2);
  }
}


// Runs the program with `args` to its end (at most `seconds`), standard input
// from `in` ("" for /dev/null), standard output and error into files. Returns
// the exit code, or -1 when it had to be killed.
int runProgram(const std::vector<std::string>& args, const std::string& in, const std::string& out,
               const std::string& err, double seconds = 30) {
  // Unlike Receiver, no port file or time limit is added: only the given arguments.
  std::vector<std::string> argv = {ORV_RECEIVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    // "" gives /dev/null, so the program sees end of input at once.
    int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0) _exit(120);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(121);
  }
  int status = 0;
  // Same polling as Receiver::waitExit; on timeout the child is killed and reaped before -1 is
  // returned.
  if (!waitFor(seconds, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void writeBytes(const std::string& path, const uint8_t* p, size_t n) {
  // Binary mode writes the bytes exactly as given.
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

// A scratch directory, removed at the end of the test.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/orv-receiver-report-XXXXXX";
    // mkdtemp needs the writable template array.
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string path;
};

// Lines without the "opened from" line, which names the source.
std::vector<std::string> withoutOpenLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines(text))
    if (l.find(" opened from ") == std::string::npos) out.push_back(l);
  return out;
}

TEST(ReceiverProgram, RawCopyOfAConnectionDecodesToWhatTheLiveDecodePrinted) {
  TempDir tmp;
  const std::string raw = tmp.path + "/raw";
  // --raw-dir stores each connection's bytes as received; the first connection's copy is
  // conn-0001.bin.
  Receiver rx({"--raw-dir", raw, "--exit-after-idle", "1"});
  const int port = rx.port();
  ASSERT_GT(port, 0) << rx.stderrText();
  const Wire a = connectionA();
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  // 7-byte pieces with 1 ms pauses make the copy be written over many reads; it must still equal
  // the sent bytes exactly.
  for (size_t i = 0; i < a.size(); i += 7) {
    ASSERT_TRUE(sendBytes(fd, a.data() + i, std::min<size_t>(7, a.size() - i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fd);
  ASSERT_EQ(rx.waitExit(15), 0) << rx.stderrText();
  const std::string live = readFile(rx.stdoutPath());
  const std::string copy = raw + "/conn-0001.bin";
  EXPECT_EQ(readFile(copy), std::string(a.data(), a.data() + a.size()));

  // From the file, and from standard input: the same lines.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--file", copy}, {"--file", "-"}}) {
    SCOPED_TRACE(args[1]);
    const std::string out = tmp.path + "/out", err = tmp.path + "/err";
    ASSERT_EQ(runProgram(args, args[1] == "-" ? copy : "", out, err), 0) << readFile(err);
    EXPECT_EQ(withoutOpenLines(readFile(out)), withoutOpenLines(live));
    EXPECT_NE(readFile(out).find("conn=1 opened from file "), std::string::npos);
    // No socket means no listening line, so stderr stays empty.
    EXPECT_EQ(readFile(err), "") << "no listening line without a socket";
  }
}

// A stream of requests on two threads, cut `cut` bytes before its end (0: whole).
Wire reportStream(int requests) {
  // Each request is one packet of five records on thread 100 or 101 in turn; the seconds field
  // advances once every four requests (i / 4), so requests 0-3 share one second. Requests 0, 3, 6
  // use /shop/cart, the rest /shop/pay. The fourth record's code is 50 when i % 10 is 9, else 5.
  Wire w;
  w.init().j2eeInit();
  const int32_t sec = 1700000000;
  for (int i = 0; i < requests; ++i) {
    const int32_t t = 100 + i % 2;
    const int32_t s = sec + i / 4;
    w.header(5)
        .timed(4, t, 1, s, 1000, 0).u8(0).str("").str("").str(i % 3 == 0 ? "/shop/cart" : "/shop/pay").str("").u8(2).term()
        .timed(9, t, 2, s, 2000, 0).u8(2).str("jdbc/shop").str(i % 3 == 0 ? "select * from cart" : "update pay").term()
        .timed(10, t, 2, s, 2000 + 300 * (i % 7 + 1), 0).u8(2).term()
        .timed(i % 10 == 9 ? 50 : 5, t, 1, s, 1000 + 1000 * (i % 13 + 1), 2000000).u8(2).term()
        .u8(11).i32(t).i32(i % 5 == 0 ? 2 : 0).i32(0).i32(0).i32(0).i32(i % 4 == 0 ? 3 : 0).i32(0).term();
  }
  return w;
}

TEST(ReceiverProgram, ReportFromAFileCutInTheMiddleOfARequest) {
  TempDir tmp;
  Wire w = reportStream(8);
  // One more request whose end never arrives: the stream stops inside its SQL end.
  w.header(3)
      .timed(4, 100, 1, 1700000003, 0, 0).u8(0).str("").str("").str("/shop/cut").str("").u8(2).term()
      .timed(9, 100, 2, 1700000003, 10, 0).u8(2).str("jdbc/shop").str("select cut").term()
      .timed(10, 100, 2, 1700000003, 20, 0);
  const std::string file = tmp.path + "/cut.bin", html = tmp.path + "/report.html";
  writeBytes(file, w.data(), w.size());
  const std::string out = tmp.path + "/out", err = tmp.path + "/err";
  // Exit code 3 because the stream ends inside a record; the report is still written.
  ASSERT_EQ(runProgram({"--file", file, "--quiet", "--report-text", "--report", html}, "", out, err), 3)
      << "exit code 3: the stream could not be parsed to its end\n" << readFile(err);
  EXPECT_NE(readFile(err).find("stream ends inside"), std::string::npos) << readFile(err);
  const std::string text = readFile(out);
  EXPECT_NE(text.find("request report: 8 requests, 0 errors, 0 ended with calls open"), std::string::npos) << text;
  // Kind table rows: kind count total p95 end-no-start left-open abandoned outside.
  std::map<std::string, std::vector<std::string>> kinds;
  bool inKinds = false;
  for (const std::string& l : lines(text)) {
    // Table rows begin after "calls by kind"; the column header starting with "kind" is skipped,
    // and only rows of exactly eight whitespace-separated columns are kept, keyed by kind name.
    if (l.rfind("calls by kind", 0) == 0) inKinds = true;
    if (!inKinds || l.rfind("kind", 0) == 0) continue;
    std::stringstream ss(l);
    std::vector<std::string> cols;
    for (std::string c; ss >> c;) cols.push_back(c);
    if (cols.size() == 8) kinds[cols[0]] = cols;
  }
  ASSERT_EQ(kinds.count("servlet"), 1u) << text;
  ASSERT_EQ(kinds.count("SQL"), 1u) << text;
  EXPECT_EQ(kinds["servlet"][1], "8");
  // Column 5 is left-open: the cut request's servlet and SQL calls never end.
  EXPECT_EQ(kinds["servlet"][5], "1") << "the cut request is left open";
  EXPECT_EQ(kinds["SQL"][1], "8");
  EXPECT_EQ(kinds["SQL"][5], "1");
  // Eight requests: i = 0 and 5 carry 2 each, i = 0 and 4 carry 3 each, giving 10 events in 8 drop
  // records.
  EXPECT_NE(text.find("dropped events: 10 in 8 drop records"), std::string::npos) << text;
  const std::string page = readFile(html);
  EXPECT_NE(page.find("<svg id=\"chart-requests\""), std::string::npos);
  EXPECT_NE(page.find("servlet /shop/cart"), std::string::npos);
}

TEST(ReceiverProgram, ReportOnSignalWhileServing) {
  TempDir tmp;
  const std::string html = tmp.path + "/live.html";
  Receiver rx({"--quiet", "--report", html});
  const int port = rx.port();
  ASSERT_GT(port, 0) << rx.stderrText();
  const Wire w = reportStream(4);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendBytes(fd, w.data(), w.size()));
  // The connection stays open; SIGUSR1 writes the report as it stands.
  ASSERT_TRUE(waitFor(10, [&] {
    rx.signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return readFile(html).find("4 requests") != std::string::npos;
  })) << readFile(html);
  close(fd);
  rx.signal(SIGTERM);
  EXPECT_EQ(rx.waitExit(10), 0);
}

TEST(ReceiverProgram, FileOptionsRefusedOrReported) {
  TempDir tmp;
  const std::string out = tmp.path + "/out", err = tmp.path + "/err";
  // A missing stream file, a raw directory that is a regular file and a report-top of 0 are each
  // refused with code 2.
  EXPECT_EQ(runProgram({"--file", tmp.path + "/missing.bin"}, "", out, err), 2);
  EXPECT_NE(readFile(err).find("cannot open stream file"), std::string::npos) << readFile(err);
  writeBytes(tmp.path + "/plain", reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(runProgram({"--raw-dir", tmp.path + "/plain", "--file", "-"}, "", out, err), 2);
  EXPECT_NE(readFile(err).find("is not a directory"), std::string::npos) << readFile(err);
  EXPECT_EQ(runProgram({"--report-top", "0", "--file", "-"}, "", out, err), 2);
  // An empty stream is a stream with no records.
  EXPECT_EQ(runProgram({"--file", "-", "--report-text"}, "", out, err), 0) << readFile(err);
  EXPECT_NE(readFile(out).find("request report: 0 requests"), std::string::npos) << readFile(out);
}

// A summary asked for (SIGUSR1) while the program waits on standard input
// must not end the stream there: the rest still decodes.
TEST(ReceiverProgram, SummarySignalWhileReadingStandardInput) {
  TempDir tmp;
  const Wire w = reportStream(6);
  const std::string out = tmp.path + "/out", err = tmp.path + "/err";
  // A pipe lets the test decide when the second half of the input arrives.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child drops the write end, so end of input arrives once the parent closes its own.
    close(pipeFds[1]);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) _exit(120);
    dup2(pipeFds[0], 0);
    dup2(o, 1);
    dup2(e, 2);
    execl(ORV_RECEIVER_BIN, ORV_RECEIVER_BIN, "--file", "-", "--report-text", static_cast<char*>(nullptr));
    _exit(121);
  }
  close(pipeFds[0]);
  // Half the bytes, likely cutting a record in two.
  const size_t half = w.size() / 2;
  ASSERT_EQ(write(pipeFds[1], w.data(), half), static_cast<ssize_t>(half));
  // Once a servlet start is printed the program is waiting in its read of standard input.
  ASSERT_TRUE(waitFor(10, [&] { return readFile(out).find("DC2PS_SERVLET_REQUEST_START_RECORD") != std::string::npos; }))
      << readFile(out) << readFile(err);
  // The summary signal lands while the read is blocked; a report must appear without ending the
  // stream.
  kill(pid, SIGUSR1);
  ASSERT_TRUE(waitFor(10, [&] { return readFile(out).find("request report:") != std::string::npos; }))
      << readFile(out) << readFile(err);
  ASSERT_EQ(write(pipeFds[1], w.data() + half, w.size() - half), static_cast<ssize_t>(w.size() - half));
  close(pipeFds[1]);
  int status = 0;
  if (!waitFor(15, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the program did not end after its input did";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(err);
  const std::string text = readFile(out);
  // The full byte count and 6 requests show that the rest was decoded after the signal.
  EXPECT_NE(text.find("conn=1 closed bytes=" + std::to_string(w.size())), std::string::npos) << text;
  EXPECT_NE(text.find("request report: 6 requests"), std::string::npos) << text;
}

// The HTML report in a real browser: it must load offline without errors and
// draw both charts. Skipped where no Chromium is installed.
TEST(ReportInBrowser, HtmlRendersItsChartsInHeadlessChromium) {
  std::string browser;
  // Only two fixed install paths are tried; the test is skipped when neither is executable.
  for (const char* name : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(name, X_OK) == 0) {
      browser = name;
      break;
    }
  if (browser.empty()) GTEST_SKIP() << "no chromium installed";
  TempDir tmp;
  const Wire w = reportStream(60);
  const std::string file = tmp.path + "/s.bin", html = tmp.path + "/report.html";
  writeBytes(file, w.data(), w.size());
  ASSERT_EQ(runProgram({"--file", file, "--quiet", "--report", html}, "", tmp.path + "/out", tmp.path + "/err"), 0)
      << readFile(tmp.path + "/err");
  const std::string dom = tmp.path + "/dom.html", log = tmp.path + "/chromium.log", png = tmp.path + "/shot.png";
  // No network: every host name fails to resolve, so a fetch would show as an error.
  const std::string common = "timeout -k 5 120 " + browser +
                             " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run"
                             " --host-resolver-rules='MAP * ~NOTFOUND' --user-data-dir='" + tmp.path +
                             "/profile' --enable-logging=stderr --v=0 ";
  // --dump-dom writes the page's DOM after load, so charts drawn by script appear in the dump.
  ASSERT_EQ(std::system((common + "--dump-dom 'file://" + html + "' > '" + dom + "' 2> '" + log + "'").c_str()), 0)
      << readFile(log);
  const std::string d = readFile(dom);
  EXPECT_NE(d.find("id=\"chart-requests\""), std::string::npos) << d.substr(0, 2000);
  EXPECT_NE(d.find("id=\"chart-drops\""), std::string::npos);
  size_t polylines = 0;
  for (size_t at = d.find("<polyline"); at != std::string::npos; at = d.find("<polyline", at + 1)) ++polylines;
  // Five polylines: requests per second, errors per second and three drop series.
  EXPECT_EQ(polylines, 5u) << "requests/s, errors/s and three drop series";
  EXPECT_NE(d.find("servlet /shop/cart"), std::string::npos);
  // What the data covers, the slowest requests and the names with errors.
  EXPECT_NE(d.find("from node node-a / server server-x (application server 5.1.0)"), std::string::npos)
      << d.substr(0, 2000);
  EXPECT_NE(d.find("data from 2023-11-14T22:13:20.001Z"), std::string::npos) << d.substr(0, 2000);
  EXPECT_NE(d.find("<table id=\"slowest\">"), std::string::npos);
  EXPECT_NE(d.find("<table id=\"errors\">"), std::string::npos);
  const std::string l = readFile(log);
  // The log must show no console messages, script errors, failed name lookups or failed loads.
  for (const char* bad : {"CONSOLE", "Uncaught", "ERR_NAME_NOT_RESOLVED", "Failed to load"})
    EXPECT_EQ(l.find(bad), std::string::npos) << bad << "\n" << l;
  ASSERT_EQ(std::system((common + "--window-size=1100,1400 --screenshot='" + png + "' 'file://" + html + "' > /dev/null 2>> '" +
                         log + "'").c_str()),
            0)
      << readFile(log);
  // A screenshot of a page with charts and tables must be over 10000 bytes.
  EXPECT_GT(readFile(png).size(), 10000u) << "a page with charts and tables is more than a blank image";
}

}  // namespace
}  // namespace orv::receiver
