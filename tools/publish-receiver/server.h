// The publish-receiver program's server: listens on 127.0.0.1, accepts any
// number of probe connections at once (one poll loop), parses each stream with
// its own StreamParser and writes one line per record. It never writes to a
// probe's socket: the publish server sends nothing back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/publish-receiver/request_report.h"
#include "tools/publish-receiver/stream_parser.h"
#include "tools/publish-receiver/summary.h"

namespace orv::receiver {

struct ServerOptions {
  int port = 0;                  // 0: a free port, chosen by the system
  std::string portFile;          // when set, the chosen port is written there
  bool json = false;             // JSON lines instead of text lines
  bool quiet = false;            // no record lines (errors and summaries still)
  std::string outFile;           // record lines go here instead of stdout
  std::string summaryFile;       // summaries are also written (replaced) here
  bool summaryTable = false;     // the summary file holds the readable table
  double exitAfterIdleSeconds = 0;  // > 0: stop after this long without any traffic
  double maxSeconds = 0;         // > 0: stop after this long in total
  StreamStart start = StreamStart::InitPacket;
  size_t maxRecordBytes = 16u << 20;
  std::vector<std::string> files;  // decode these saved streams ("-": standard input) instead of listening
  std::string rawDir;            // each connection's bytes are also written to DIR/conn-NNNN.bin
  std::string reportHtml;        // the request report is written (replaced) here as HTML
  bool reportText = false;       // the request report is printed as a table on standard output
  size_t reportTop = 10;         // rows per table of the request report
};

// Exit codes of run().
constexpr int kExitOk = 0;
constexpr int kExitSetupFailed = 2;
constexpr int kExitParseErrors = 3;

// Makes SIGINT/SIGTERM stop the server and SIGUSR1 print a summary (and the
// request report, when one is asked for); SIGPIPE is ignored.
void installSignalHandlers();

class ReceiverServer {
 public:
  explicit ReceiverServer(ServerOptions options);
  ~ReceiverServer();
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;

  // Binds and listens and writes the port file, or with files to decode, checks
  // that they open. False with a message on failure.
  bool open(std::string& error);
  int port() const { return port_; }
  // Serves until a stop signal or a time limit (or decodes the files, one
  // connection each, in order); writes the final summary and report.
  int run();
  const Summary& summary() const { return summary_; }
  const RequestReport& report() const { return report_; }

 private:
  struct Connection {
    int fd = -1;
    uint64_t number = 0;
    uint64_t bytes = 0;
    uint64_t records = 0;
    std::unique_ptr<StreamParser> parser;
    FILE* raw = nullptr;  // copy of the bytes read, when a raw directory is set
  };

  void acceptAll();
  // An accept failed with `err` (not EAGAIN): pauses accepting and says so,
  // once at first and then with a count at most every kAcceptReportSeconds.
  void acceptFailed(int err);
  // Reads what is there; false when the connection is finished (closed or failed).
  bool readFrom(Connection& c);
  void closeConnection(Connection& c, bool atEof);
  void emit(Connection& c, std::vector<Record>& recs);
  void reportError(const Connection& c);
  void writeLine(const std::string& line);
  void writeSummary();
  void writeReports();
  int runFiles();
  Connection newConnection();
  void openRawCopy(Connection& c);
  void closeRawCopy(Connection& c);
  // Parses `n` bytes of the connection's stream; false after a parse error
  // (the connection is then closed).
  bool consume(Connection& c, const uint8_t* data, size_t n);

  ServerOptions opts_;
  int listenFd_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
  bool ownOut_ = false;
  uint64_t nextConnection_ = 1;
  std::vector<Connection> conns_;
  Summary summary_;
  RequestReport report_;
  double lastActivity_ = 0;

  static constexpr double kAcceptPauseSeconds = 0.25;   // listening socket left unpolled after a failure
  static constexpr double kAcceptReportSeconds = 60;    // at most one line per this while accepts fail
  double acceptPausedUntil_ = 0;
  uint64_t acceptFailures_ = 0;            // since the last accept that worked
  uint64_t acceptFailuresUnreported_ = 0;  // since the last line about them
  double acceptFailingSince_ = 0;
  double acceptReportedAt_ = 0;
};

}  // namespace orv::receiver
