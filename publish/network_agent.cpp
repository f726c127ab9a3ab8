/*
 * Runs one network agent, a loop on a Java thread that connects to the publish server and writes
 * the packets event agents queue through sendData. Each packet's fate (Written, WriteFailed or
 * Flushed) goes back to its client through NetworkAgentMgr. sendData copies the bytes into a
 * NetworkAgentData and counts them into totalDataSize_. runTCPagent writes one queued packet per
 * turn and runs connectionPhase whenever the agent is not ready. connectionPhase gets host and
 * port from a Java lookup class, connects with a bounded non-blocking connect and writes the init
 * packet before readiness is set. The socket descriptor is shared with stopThread; closing and
 * shutdown both happen under lock_.
 */
#include "publish/network_agent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/jni_exception_log.h"
#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "events/wire_buffer.h"
#include "publish/agent_loops.h"
#include "publish/network_agent_mgr.h"
#include "publish/record_encoder.h"

namespace orv {

namespace {

// Falls back to def when no PropertyMgr exists.
int intProperty(const char* key, int def) {
  PropertyMgr* p = PropertyMgr::getInstance();
  return p != nullptr ? p->getIntProperty(key, def) : def;
}

// Logs the pending Java exception before clearing it, so later JNI calls on env are allowed.
void clearException(JNIEnv* env) {
  if (env->ExceptionCheck()) {
    logJavaException(env, "Java exception in the network agent");
    env->ExceptionClear();
  }
}

// 4 * 65536 + 256 = 262400 bytes, allocated afresh for each connection's init packet in
// sendInitPacket.
constexpr size_t kInitPacketCapacity = 4 * 65536 + 256;
// Failed connection attempts of one phase logged in full before the summaries.
constexpr int kLoudAttempts = 5;
// Also the time a connection must last, in notePacketWritten, before its failures count as over.
constexpr long long kSummaryEveryMs = 60000;

// Steady clock, so a change of wall-clock time does not move the periods.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------

NetworkAgentData::NetworkAgentData(const char* bytes, long size, void* client, uint64_t tag)
    : OrvelaBase("NetworkAgentData"), size_(size), record_(nullptr), client_(client), tag_(tag) {
  // A size of 0 or less allocates nothing. A failed malloc leaves record_ null, which sendData
  // checks; null bytes allocate without copying.
  if (size > 0) {
    record_ = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (record_ == nullptr) {
      _logError(ORV_HERE, "new() failure - out of memory");
    } else if (bytes != nullptr) {
      memcpy(record_, bytes, static_cast<size_t>(size));
    }
  }
}

NetworkAgentData::~NetworkAgentData() { free(record_); }

// ---------------------------------------------------------------------------

NetworkAgent::NetworkAgent() : OrvelaBase("NetworkAgent"), dataQueue_(true), queueFullLock_(true), lock_(true) {
  socketTimeOut_ = intProperty("networkagent.socket.timeout", -1);
  publishFrequency_ = intProperty("networkagent.publish.frequency", 500);
  if (publishFrequency_ <= 0) {
    _logWarn(ORV_HERE, "networkagent.publish.frequency must be positive, using 500");
    publishFrequency_ = 500;
  }
  int resetTime = intProperty("networkagent.socket.resettime", -1);
  // For example, a resettime of 60000 with a frequency of 500 gives a reset every 120 periods; no
  // resettime gives -1, which disables the reset.
  resetConnLimit_ = resetTime > 0 ? resetTime / publishFrequency_ : -1;
  if (resetTime > 0) {
    _logInfo(ORV_HERE, "Socket will reset every %d ms, Iterations: %ld", resetTime, resetConnLimit_);
  }
  PropertyMgr* p = PropertyMgr::getInstance();
  const char* ip = p != nullptr ? p->getProperty("networkagent.socket.ip") : nullptr;
  // Binding is set up only for a non-empty address property, with the bind port taken from its own
  // property (default 0).
  if (ip != nullptr && *ip != '\0') {
    bindIPAddress_ = strdup(ip);
    clientIPPort_ = intProperty("networkagent.socket.port", 0);
  }
  // At most this many packets wait in dataQueue_ (default 10).
  bufferLimit_ = intProperty("networkagent.buffer.limit", 10);
  connectTimeoutMs_ = intProperty("networkagent.connect.timeout", 5000);
  if (connectTimeoutMs_ <= 0) connectTimeoutMs_ = 5000;
}

NetworkAgent::~NetworkAgent() {
  isReady_ = false;
  start_ = false;
  // Through setAlive, so the AgentLoops count drops only when the agent was still counted alive.
  // The flush then settles queued packets as Flushed, so their clients learn their fate.
  setAlive(false);
  disconnect2ps();
  flushDataQueue();
  totalDataSize_ = 0;
  free(bindIPAddress_);
  free(hostName_);
}

bool NetworkAgent::sendData(const char* bytes, int size, void* client, uint64_t tag) {
  // On any false return the packet was not queued, and no outcome will be reported for it.
  if (!(start_.load() && alive_.load() && isReady_.load())) {
    _logWarn(ORV_HERE, "NetworkAgent Thread is not started/alive/ready, rejecting send data");
    return false;
  }
  if (dataQueue_.size() >= bufferLimit_) {
    ProbeLog::logRepeated(ProbeLog::kWarning, "Network agent queue full (buffer limit reached)", 1,
                          "[NetworkAgent (network_agent.cpp)] Queue full, buffer limit reached");
    return false;
  }
  // A negative size becomes an empty packet, which writeNextPacket settles as Written without
  // writing.
  if (size < 0) size = 0;
  NetworkAgentData* d = new NetworkAgentData(bytes, size, client, tag);
  if (size > 0 && d->getRecord() == nullptr) {
    delete d;
    return false;
  }
  // Count the bytes before they become visible to the sender, so the total can
  // never go below zero.
  totalDataSize_.fetch_add(static_cast<unsigned long>(size));
  if (!dataQueue_.append(d)) {
    totalDataSize_.fetch_sub(static_cast<unsigned long>(size));
    _logWarn(ORV_HERE, "Queue full detected in dataQueue.append()");
    delete d;
    return false;
  }
  // Ends runTCPagent's wait, so the packet is written without waiting out the period.
  wake_.request();
  return true;
}

void NetworkAgent::flushDataQueue() {
  for (NetworkAgentData* d = dataQueue_.pop(); d != nullptr; d = dataQueue_.pop()) {
    // Subtracts the same clamped size sendData added, so the byte total returns to its earlier
    // value.
    totalDataSize_.fetch_sub(static_cast<unsigned long>(d->getSize() > 0 ? d->getSize() : 0));
    settle(d, PacketOutcome::Flushed);
  }
}

// Only packets with a client are reported. d is deleted in every case, so callers must not touch
// it afterwards.
void NetworkAgent::settle(NetworkAgentData* d, PacketOutcome outcome) {
  if (d->getClient() != nullptr) {
    if (NetworkAgentMgr* m = NetworkAgentMgr::peekInstance()) m->notifyPacketOutcome(d->getClient(), d->getTag(), outcome);
  }
  delete d;
}

bool NetworkAgent::setAlive(bool alive) {
  bool was = !alive;
  // Only a real change passes the compare-exchange, so AgentLoops::entered and left pair up once
  // per loop.
  if (!alive_.compare_exchange_strong(was, alive)) return false;
  if (alive) {
    AgentLoops::entered();
  } else {
    AgentLoops::left();  // touches nothing of the agent
  }
  return true;
}

bool NetworkAgent::markEntering() {
  // A second start fails here because alive_ is already true; start_ is set only after alive_.
  if (!setAlive(true)) return false;
  start_ = true;
  return true;
}

void NetworkAgent::pause() {
  // A period above INT32_MAX is clamped to it. The wait ends early once start_ is cleared, which
  // stopThread signals.
  int ms = publishFrequency_ > INT32_MAX ? INT32_MAX : static_cast<int>(publishFrequency_);
  queueFullLock_.waitUntil(ms, [this] { return !start_.load(); });
}

void NetworkAgent::stopThread() {
  _log(ORV_HERE, "Network Agent Thread being stopped..");
  // start_ is cleared before the waits are woken, so each woken wait sees the stop.
  start_ = false;
  queueFullLock_.notifyAll();  // ends the pause the loop may be in
  wake_.interrupt();           // and the wait for the next packet
  // Wake a write that is waiting on a stalled peer. The socket is closed only
  // under the same lock, so this can never hit a reused descriptor.
  lock_.enterLock();
  int fd = socketFd_.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  lock_.exitLock();
}

bool NetworkAgent::resetConnectionOnExpiry() {
  if (resetConnLimit_ < 1) return true;
  // Called once per period. For example, with a limit of 120, the 120th call drops readiness and
  // tells the listeners, and the next loop turn reconnects through connectionPhase.
  if (++resetConnCounter_ < resetConnLimit_) return false;
  resetConnCounter_ = 0;
  _log(ORV_HERE, "Resetting socket connection..");
  isReady_ = false;
  if (NetworkAgentMgr* m = NetworkAgentMgr::peekInstance()) m->notifyConnectionListeners(this);
  return true;
}

void NetworkAgent::runTCPagent(JNIEnv* env) {
  _logInfo(ORV_HERE, "in runTCPagent()");
  // Callers other than the manager enter here directly. start_ was set by
  // markEntering; a stop since then has cleared it and the loop does not run.
  if (!alive_.load() && !markEntering()) return;
  if (NetworkAgentMgr* m = NetworkAgentMgr::peekInstance()) m->notifyNetworkAgentStatus(this, true);
  _log(ORV_HERE, "Network Agent Thread Started..");

  // The connection lifetime counts periods of time, however many packets the
  // agent writes in between.
  long long nextTick = nowMs();
  while (start_.load()) {
    long long now = nowMs();
    if (now >= nextTick) {
      resetConnectionOnExpiry();
      nextTick = now + publishFrequency_;
    }
    // At most one packet per turn; a packet just written may leave others, which the next turn
    // writes without waiting.
    writeNextPacket();
    if (!isReady_.load()) connectionPhase(env);
    // Packets still queued are written at once; an empty queue waits for the
    // next packet or the period.
    if (start_.load() && (dataQueue_.size() == 0 || !isReady_.load())) {
      long long wait = nextTick - nowMs();
      // Wait clamped to 1..publishFrequency_ ms. For example, a tick 300 ms away waits up to 300
      // ms, and a tick already passed waits 1 ms.
      wake_.waitFor(wait < 1 ? 1 : (wait > publishFrequency_ ? publishFrequency_ : wait));
    }
  }

  // Packets still queued are settled as Flushed before readiness drops. setAlive comes last
  // because the manager may free the agent after it.
  flushDataQueue();
  isReady_ = false;
  disconnect2ps();
  start_ = false;
  if (NetworkAgentMgr* m = NetworkAgentMgr::peekInstance()) m->notifyNetworkAgentStatus(this, false);
  _log(ORV_HERE, "Network Agent Thread Stopped..");
  setAlive(false);  // last: the manager may delete this agent from now on
}

void NetworkAgent::writeNextPacket() {
  if (!isReady_.load()) return;
  NetworkAgentData* d = dataQueue_.pop();
  if (d == nullptr) return;
  totalDataSize_.fetch_sub(static_cast<unsigned long>(d->getSize() > 0 ? d->getSize() : 0));
  // A zero-length packet is settled as Written without a write.
  PacketOutcome outcome = PacketOutcome::Written;  // a zero-length packet is dropped unwritten
  if (d->getSize() > 0 && d->getRecord() != nullptr) {
    // Written into a connection the peer has closed, the packet would be lost
    // without a trace: it is not written, and counts as lost.
    const bool closed = peerClosed();
    if (closed || sendToRemoteHost(d->getRecord(), d->getSize()) == -1) outcome = PacketOutcome::WriteFailed;
    if (outcome == PacketOutcome::WriteFailed) {
      const bool loud = !quiet();
      // While lasted_ is false the connection has not yet lasted kSummaryEveryMs, so a failed
      // write counts as a failed connection attempt.
      if (!lasted_) noteConnectFailure();
      if (loud && closed) {
        _logWarn(ORV_HERE, "Publish server [%s:%d] closed the connection, packet of %ld bytes not written",
                 hostName_ ? hostName_ : "", portNumber_, d->getSize());
      }
      if (loud) _logError(ORV_HERE, "Write failed, looks like socket is down, retrying to connect to PS");
      // Not ready: the same loop turn runs connectionPhase.
      isReady_ = false;
    } else if (!lasted_) {
      notePacketWritten();
    }
  }
  // Settled before the listener hears of the lost connection, so a client
  // knows the fate of this packet when it is told.
  settle(d, outcome);
  if (outcome == PacketOutcome::WriteFailed) {
    if (NetworkAgentMgr* m = NetworkAgentMgr::peekInstance()) m->notifyConnectionListeners(this);
  }
}

// Closes any old socket and settles its queued packets as Flushed, then retries until connected or
// stopped, pausing one period between attempts.
void NetworkAgent::connectionPhase(JNIEnv* env) {
  disconnect2ps();
  flushDataQueue();
  int retry = 0;
  bool connected = false;
  while (!connected && start_.load()) {
    if (getPSDetailsFromKernel(env, retry)) {
      // Said once per phase and address, not on every retry.
      std::string details = std::string(hostName_ ? hostName_ : "") + ":" + std::to_string(portNumber_);
      if (!quiet() && details != lastDetails_) {
        _log(ORV_HERE, "PS Proxy details successfully obtained from Kernel, Host: %s Port: %d",
                 hostName_ ? hostName_ : "", portNumber_);
        lastDetails_ = details;
      }
      if (connect2ps(hostName_, portNumber_, buffSize_) && sendInitPacket(env)) {
        connected = true;
        connectedAtMs_ = nowMs();
        lasted_ = false;
        retry = 0;
        // A problem that comes back after this connection is news again.
        lastProblem_.clear();
        lastDetails_.clear();
        if (!quiet()) {
          _log(ORV_HERE, "Successfully connected to PS socket");
        } else if (connectedAtMs_ - lastSummaryMs_ >= kSummaryEveryMs) {
          // Still counted as failing until the connection lasts; said at most
          // once a minute, like the failures.
          logReconnected();
          failuresSinceSummary_ = 0;
          lastSummaryMs_ = connectedAtMs_;
        }
      } else {
        disconnect2ps();
        // An unusable address was said once already; the server was never tried.
        if (!addressUnusable_) {
          if (!quiet()) _log(ORV_HERE, "Socket connect not successful");
          noteConnectFailure();
        }
      }
    } else if (retry < INT32_MAX) {
      // Counts failed lookups; capped so the increment cannot overflow.
      ++retry;
    }
    if (!connected && start_.load()) pause();
  }
  // Readiness is set only after the init packet has been written, so sendData refuses packets
  // until then.
  if (connected) isReady_ = true;
}

void NetworkAgent::reportProblem(const std::string& problem) {
  // addressProblem_ is set even for a repeat; only a changed message is logged.
  addressProblem_ = true;
  if (problem == lastProblem_) return;
  lastProblem_ = problem;
  _logWarn(ORV_HERE, "%s (retrying; not logged again until this changes)", problem.c_str());
}

void NetworkAgent::notePacketWritten() {
  // Only a connection that has lasted kSummaryEveryMs ends quiet mode and resets the failure
  // counts.
  if (nowMs() - connectedAtMs_ < kSummaryEveryMs) return;
  lasted_ = true;
  if (failuresSinceSummary_ > 0) logReconnected();
  failedAttempts_ = 0;
  failuresSinceSummary_ = 0;
  quietConnect_ = false;
}

void NetworkAgent::logReconnected() {
  _logWarn(ORV_HERE, "Connected to PS [%s:%d] after %d more failed attempts", hostName_ ? hostName_ : "",
           portNumber_, failuresSinceSummary_);
}

// The first failures are logged in full by the callers. The kLoudAttempts-th (5th) switches to
// quiet mode, and after that the failures are summed and logged at most once per kSummaryEveryMs.
void NetworkAgent::noteConnectFailure() {
  ++failedAttempts_;
  long long now = nowMs();
  if (!quietConnect_) {
    if (failedAttempts_ >= kLoudAttempts) {
      quietConnect_ = true;
      failuresSinceSummary_ = 0;
      lastSummaryMs_ = now;
      _logWarn(ORV_HERE,
               "Connection to PS failed %d times; further failures are summed up once a minute", failedAttempts_);
    }
    return;
  }
  ++failuresSinceSummary_;
  if (now - lastSummaryMs_ >= kSummaryEveryMs) {
    _logWarn(ORV_HERE, "Connection to PS [%s:%d] still failing: %d attempts failed in the last %lld s",
             hostName_ ? hostName_ : "", portNumber_, failuresSinceSummary_, (now - lastSummaryMs_) / 1000);
    failuresSinceSummary_ = 0;
    lastSummaryMs_ = now;
  }
}

// Non-blocking check. Hangup or error flags, end of stream, or a recv error other than
// EAGAIN/EWOULDBLOCK mean closed. Incoming data is read and discarded, up to 16 reads of 4096
// bytes; if data is still there after that, the connection is taken as open.
bool NetworkAgent::peerClosed() {
  int fd = socketFd_.load();
  if (fd < 0) return true;
  char scratch[4096];
  for (int round = 0; round < 16; ++round) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int r = poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    if ((p.revents & POLLIN) == 0) return false;
    // The publish server sent something: read it off and forget it.
    ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  return false;
}

bool NetworkAgent::sendInitPacket(JNIEnv* env) {
  // Every new connection opens with the init record and the J2EE init record,
  // written here by the connection's own agent: whatever any event agent queued
  // can only follow them.
  InitPacketBuilder build = NetworkAgentMgr::getInitPacketBuilder();
  // The init packet is built by the manager's builder when one is installed, otherwise by
  // RecordEncoder. Success needs every byte written, and the buffer is freed on each path.
  char* buf = static_cast<char*>(malloc(kInitPacketCapacity));
  if (buf == nullptr) return false;
  size_t n = 0;
  if (build != nullptr) {
    n = build(env, buf, kInitPacketCapacity);
  } else {
    WireBuffer out(buf, kInitPacketCapacity);
    n = RecordEncoder::writeInitPacket(out, env);
  }
  bool ok = n > 0 && sendToRemoteHost(buf, static_cast<long>(n)) == static_cast<long>(n);
  free(buf);
  if (!ok) _logError(ORV_HERE, "Could not send the init records on the new connection");
  return ok;
}

bool NetworkAgent::getPSDetailsFromKernel(JNIEnv* env, int /*retry*/) {
  // Cleared first, so a failed lookup leaves no address from an earlier one.
  portNumber_ = -1;
  buffSize_ = -1;
  free(hostName_);
  hostName_ = nullptr;
  if (env == nullptr) return false;

  // Looked up on every (re)connection through the calling agent's own class
  // loader and never kept: a global reference would pin the class loader of the
  // web application that started the probe first, and call its class after
  // that application has been undeployed.
  static const char kNoDetails[] = "Could not obtain PS proxy details from Kernel: ";
  jclass cls = env->FindClass("com/orvela/publish/pe_lookup");
  if (env->ExceptionCheck() || cls == nullptr) {
    std::string problem = std::string(kNoDetails) + "the lookup class com.orvela.publish.pe_lookup was not found";
    // For a repeated problem the exception is cleared without logging, so a failing lookup does
    // not log it on every retry.
    if (problem != lastProblem_) {
      clearException(env);
    } else {
      env->ExceptionClear();
    }
    reportProblem(problem);
    return false;
  }
  // Frees the class's local reference on every return below.
  struct LocalRef {
    JNIEnv* env;
    jclass cls;
    ~LocalRef() { env->DeleteLocalRef(cls); }
  } release{env, cls};

  jmethodID init = env->GetStaticMethodID(cls, "initialize", "()I");
  if (init == nullptr || env->ExceptionCheck()) {
    clearException(env);
    return false;
  }
  jint ok = env->CallStaticIntMethod(cls, init);
  if (env->ExceptionCheck()) {
    clearException(env);
    ok = 0;
  }
  // Anything but 1 from initialize, including an exception, counts as a failed lookup.
  if (ok != 1) {
    // The lookup's own reason, when it gives one (a product lookup class may not).
    std::string why = "the lookup gave no reason";
    // problem_ is optional; its absence is cleared and leaves the default reason.
    jfieldID problemField = env->GetStaticFieldID(cls, "problem_", "Ljava/lang/String;");
    if (problemField == nullptr || env->ExceptionCheck()) {
      env->ExceptionClear();
    } else if (jstring text = static_cast<jstring>(env->GetStaticObjectField(cls, problemField))) {
      if (const char* chars = env->GetStringUTFChars(text, nullptr)) {
        why = chars;
        env->ReleaseStringUTFChars(text, chars);
      } else {
        env->ExceptionClear();
      }
      env->DeleteLocalRef(text);
    }
    reportProblem(std::string(kNoDetails) + why);
    return false;
  }
  jfieldID hostField = env->GetStaticFieldID(cls, "hostName_", "Ljava/lang/String;");
  if (hostField == nullptr || env->ExceptionCheck()) {
    env->ExceptionClear();
    ProbeLog::_logError("PS Lookup was successful but hostName field id was not found \n");
    return false;
  }
  jstring host = static_cast<jstring>(env->GetStaticObjectField(cls, hostField));
  if (host == nullptr) return false;
  const char* chars = env->GetStringUTFChars(host, nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(host);
    return false;
  }
  hostName_ = strdup(chars);
  env->ReleaseStringUTFChars(host, chars);
  env->DeleteLocalRef(host);

  // Port and buffer size are read only after both field IDs are found, so they stay -1 otherwise.
  jfieldID portField = env->GetStaticFieldID(cls, "port_", "I");
  if (portField == nullptr || env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  jfieldID bufField = env->GetStaticFieldID(cls, "sendBuffSize_", "I");
  if (bufField == nullptr || env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  portNumber_ = env->GetStaticIntField(cls, portField);
  buffSize_ = env->GetStaticIntField(cls, bufField);
  return hostName_ != nullptr;
}

bool NetworkAgent::connect2ps(const char* host, int port, int buffSize) {
  // Stays true until the name resolves, so connectionPhase does not count bad-address failures as
  // connection attempts.
  addressUnusable_ = true;
  std::string name = host != nullptr ? host : "";
  // An IPv6 address may come in brackets, as in a URL.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  char where[320];
  snprintf(where, sizeof where, "Unusable PS address [%s:%d]: ", host ? host : "", port);
  if (name.empty()) {
    reportProblem(std::string(where) + "no host name (a host name or address is needed); set -Dorvela.ps.host=<host>");
    return false;
  }
  if (port < 1 || port > 65535) {
    reportProblem(std::string(where) + "port " + std::to_string(port) +
                  " is out of range (a port 1-65535 is needed); set -Dorvela.ps.port=<port>");
    return false;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the decimal port string, so no service-name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name.c_str(), service, &hints, &found);
  if (rc != 0 || found == nullptr) {
    const char* why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
    reportProblem(std::string(where) + "\"" + name + "\" cannot be resolved (" + (why ? why : "no address") +
                  "); set -Dorvela.ps.host=<host name or address>");
    if (found != nullptr) freeaddrinfo(found);
    return false;
  }
  addressUnusable_ = false;
  addressProblem_ = false;
  lastProblem_.clear();  // a problem that comes back is news again
  // IPv4 and IPv6 addresses alike, in the resolver's order; the first that
  // answers is the connection.
  bool connected = false;
  // connectTo leaves socketFd_ set on success, which ends the loop.
  for (addrinfo* ai = found; ai != nullptr && !connected; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    char shown[INET6_ADDRSTRLEN + 2] = "?";
    getnameinfo(ai->ai_addr, ai->ai_addrlen, shown, sizeof shown, nullptr, 0, NI_NUMERICHOST);
    connected = connectTo(ai->ai_addr, static_cast<unsigned>(ai->ai_addrlen), ai->ai_family, host, port, shown);
  }
  freeaddrinfo(found);
  if (!connected) return false;
  int fd = socketFd_.load();
  if (!quiet()) {
    _logInfo(ORV_HERE, "Successfully connected to PS Host: %s Port: %d Buffer Size: %d", host, port, buffSize);
  }

  // Socket options apply only when configured; a failed setsockopt is logged and the connection is
  // kept.
  if (buffSize > 0) {
    int size = buffSize;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      _logError(ORV_HERE, "Setting options on socket failed, ERRNO: %s \n", strerror(errno));
    } else if (!quiet()) {
      _logInfo(ORV_HERE, "Successful in setting PS socket buffer size: %d \n", size);
    }
  }
  if (socketTimeOut_ != -1) {
    // socketTimeOut_ is in seconds; -1 leaves the system's send and receive timeouts.
    timeval tv{socketTimeOut_, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      _logError(ORV_HERE, "Setting send timeout option on socket failed, ERRNO: %s \n", strerror(errno));
    } else if (!quiet()) {
      _logInfo(ORV_HERE, "Successful in setting PS socket send time out: %d (secs)\n", socketTimeOut_);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      _logError(ORV_HERE, "Setting receive timeout option on socket failed, ERRNO: %s \n", strerror(errno));
    } else if (!quiet()) {
      _logInfo(ORV_HERE, "Successful in setting PS socket read time out: %d (secs)\n", socketTimeOut_);
    }
  }
  return true;
}

bool NetworkAgent::connectTo(const void* addr, unsigned addrLen, int family, const char* host, int port,
                             const char* shown) {
  if (!quiet()) _logInfo(ORV_HERE, "connecting to publish server %s:%d at %s", host, port, shown);
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    _logError(ORV_HERE, "Failure creating socket. Errno: %d\n", errno);
    _logError(ORV_HERE, "%s", strerror(errno));
    return false;
  }
  if (!quiet()) _logInfo(ORV_HERE, "Socket creation successful..");
  // Set before connecting, so stopThread can shut the socket down during the wait.
  socketFd_ = fd;

  if (bindIPAddress_ != nullptr) {
    sockaddr_storage local;
    memset(&local, 0, sizeof local);
    socklen_t localLen = 0;
    bool parsed = false;
    if (family == AF_INET6) {
      auto* l6 = reinterpret_cast<sockaddr_in6*>(&local);
      l6->sin6_family = AF_INET6;
      l6->sin6_port = htons(static_cast<uint16_t>(clientIPPort_));
      parsed = inet_pton(AF_INET6, bindIPAddress_, &l6->sin6_addr) == 1;
      localLen = sizeof *l6;
    } else {
      auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
      l4->sin_family = AF_INET;
      l4->sin_port = htons(static_cast<uint16_t>(clientIPPort_));
      parsed = inet_pton(AF_INET, bindIPAddress_, &l4->sin_addr) == 1;
      localLen = sizeof *l4;
    }
    // A bad address or failed bind is logged and the connect goes ahead unbound.
    if (!parsed || bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
      _logError(ORV_HERE, "socket bind() failure [%s:%d] Error: %s ErrorNO: %d\n", bindIPAddress_,
               clientIPPort_, parsed ? strerror(errno) : "not an address of this family", parsed ? errno : 0);
    } else {
      _logInfo(ORV_HERE, "Socket bind successful [%s:%d]", bindIPAddress_, clientIPPort_);
    }
  }

  // Connect without blocking the agent for longer than the connect time-out, and
  // give up at once when the agent is stopped.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(addrLen));
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    err = ETIMEDOUT;
    // Polls in 100 ms steps: the default 5000 ms allows 50 polls. A stop ends the loop early with
    // err left at ETIMEDOUT, and SO_ERROR gives the outcome of a finished connect.
    for (int waited = 0; waited < connectTimeoutMs_ && start_.load(); waited += 100) {
      pollfd p{fd, POLLOUT, 0};
      int pr = poll(&p, 1, 100);
      if (pr > 0) {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
      if (pr < 0 && errno != EINTR) {
        err = errno;
        break;
      }
    }
  }
  // Blocking mode is restored, so later sends block, bounded only by SO_SNDTIMEO when set.
  fcntl(fd, F_SETFL, flags);
  if (err != 0) {
    if (!quiet()) {
      _logError(ORV_HERE, "socket connect() failure [%s:%d] at %s Errno: %d\n", host, port, shown, err);
      _logError(ORV_HERE, "%s", strerror(err));
    }
    // Closed under lock_, as stopThread needs, so its shutdown never hits a reused descriptor.
    lock_.enterLock();
    socketFd_ = -1;
    close(fd);
    lock_.exitLock();
    return false;
  }
  return true;
}

long NetworkAgent::sendToRemoteHost(const char* bytes, long size) {
  // Returns 0 for nothing to send and -1 when a send fails or returns 0. EINTR is retried, and
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  if (size <= 0) return 0;
  int fd = socketFd_.load();
  long done = 0;
  while (done < size) {
    ssize_t n = fd < 0 ? -1 : send(fd, bytes + done, static_cast<size_t>(size - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) {
      _logError(ORV_HERE, "Socket write to PS failed, [%s:%d], ERRNO: %s \n", hostName_ ? hostName_ : "",
               portNumber_, strerror(errno));
      return -1;
    }
    done += n;
  }
  return done;
}

bool NetworkAgent::disconnect2ps() {
  lock_.enterLock();
  // The exchange closes the descriptor at most once, even when two callers race.
  int fd = socketFd_.exchange(-1);
  int rc = fd >= 0 ? close(fd) : 0;
  lock_.exitLock();
  if (fd < 0) return true;  // there was no socket: nothing was closed
  if (rc != 0) {
    _logError(ORV_HERE, "Error occured when closing PS socket[%s:%d], ERRNO: %s \n",
             hostName_ ? hostName_ : "", portNumber_, strerror(errno));
    return false;
  }
  if (!quiet()) {
    _logInfo(ORV_HERE, "Successful in closing PS socket[%s:%d] \n", hostName_ ? hostName_ : "", portNumber_);
  }
  return true;
}

}  // namespace orv
