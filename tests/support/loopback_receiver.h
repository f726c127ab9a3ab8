// A publish server for tests, on 127.0.0.1 only.
//
// listenLoopback() opens the listening socket the probe connects to;
// receiveUntil() accepts every connection on it and decodes each stream with
// the publish receiver's parser, until the sender is done and has closed all
// its connections, or a deadline passes; receiveFromProcess() does so for a
// JVM the test started.
#ifndef ORV_TESTS_SUPPORT_LOOPBACK_RECEIVER_H
#define ORV_TESTS_SUPPORT_LOOPBACK_RECEIVER_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tools/publish-receiver/stream_parser.h"

namespace orvtest {

// A listening TCP socket on 127.0.0.1:`port` (0: any free port) with
// SO_REUSEADDR and, when `receiveBuffer` > 0, that SO_RCVBUF (inherited by
// accepted connections). Returns the descriptor and stores the bound port in
// `*boundPort`, or returns -1 when the socket cannot listen.
int listenLoopback(int port, int backlog, int* boundPort, int receiveBuffer = 0);

struct ReceivedStreams {
  std::vector<orv::receiver::Record> records;  // every connection's, in arrival order
  std::string error;                           // the first parse failure, empty if none
  int connections = 0;
};

// Accepts connections on `listenFd` (-1: none are expected) and decodes what
// arrives into `out`, until `senderDone()` is true and every accepted
// connection is closed by its peer; `senderDone` is asked once per round.
// Returns false when `deadline` passed first. Closes the connections it
// accepted, not `listenFd`.
bool receiveUntil(int listenFd, const std::function<bool()>& senderDone,
                  std::chrono::steady_clock::time_point deadline, ReceivedStreams& out);

// receiveUntil() with a child process as the sender: done once `pid` has
// exited (its wait status in `*status`). Past `limit` the child is killed
// with SIGKILL and reaped, and the result is false.
bool receiveFromProcess(int listenFd, pid_t pid, std::chrono::steady_clock::duration limit, int* status,
                        ReceivedStreams& out);

}  // namespace orvtest

#endif
