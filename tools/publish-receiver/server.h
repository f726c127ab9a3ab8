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
};

// Exit codes of run().
constexpr int kExitOk = 0;
constexpr int kExitSetupFailed = 2;
constexpr int kExitParseErrors = 3;

// Makes SIGINT/SIGTERM stop the server and SIGUSR1 print a summary; SIGPIPE is ignored.
void installSignalHandlers();

class ReceiverServer {
 public:
  explicit ReceiverServer(ServerOptions options);
  ~ReceiverServer();
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;

  // Binds and listens; writes the port file. False with a message on failure.
  bool open(std::string& error);
  int port() const { return port_; }
  // Serves until a stop signal or a time limit; writes the final summary.
  int run();
  const Summary& summary() const { return summary_; }

 private:
  struct Connection {
    int fd = -1;
    uint64_t number = 0;
    uint64_t bytes = 0;
    uint64_t records = 0;
    std::unique_ptr<StreamParser> parser;
  };

  void acceptAll();
  // Reads what is there; false when the connection is finished (closed or failed).
  bool readFrom(Connection& c);
  void closeConnection(Connection& c, bool atEof);
  void emit(Connection& c, std::vector<Record>& recs);
  void reportError(const Connection& c);
  void writeLine(const std::string& line);
  void writeSummary();

  ServerOptions opts_;
  int listenFd_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
  bool ownOut_ = false;
  uint64_t nextConnection_ = 1;
  std::vector<Connection> conns_;
  Summary summary_;
  double lastActivity_ = 0;
};

}  // namespace orv::receiver
