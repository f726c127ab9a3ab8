#include "events/gps_token_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_printf.h"
#include "base/orv_lock.h"
#include "base/path_format.h"
#include "base/probe_identity.h"
#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "base/safe_file.h"
#include "base/utils.h"

namespace orv {

const char GPSTokenUtils::GPS_COUNTER_FILE[] = "orvelaGpsCounter.txt";

namespace {

std::atomic<uint32_t> regionId{0};
std::atomic<uint32_t> gpsMask{0};
std::atomic<uint32_t> gpsCushion{200};
std::atomic<uint32_t> gpsCounter{0};
// True once a set-up has fixed the mask; before that tokens count over all 32
// bits (region 0).
std::atomic<bool> maskSet{false};

struct token_detail {
  std::atomic<uint32_t> currToken{0};  // next token to hand out
  std::atomic<uint32_t> lastToken{0};  // token value up to which the saved mark covers
  std::atomic<uint32_t> firstToken{0};  // first token of this counter run
  std::atomic<uint64_t> issued{0};      // tokens handed out since firstToken
};
token_detail gTokenState;

char gCounterFile[1024] = "";  // written under both locks
std::atomic<bool> haveCounterFile{false};
// Set when the counter file exists but cannot be read: issuing tokens then could
// repeat tokens of an earlier run, so none are issued.
std::atomic<bool> issueStopped{false};

OrvLock getTokenLock(false);
OrvLock saveTokenLock(false);

uint32_t counterMask() { return maskSet.load(std::memory_order_acquire) ? gpsMask.load() : 0xFFFFFFFFu; }

}  // namespace

bool GPSTokenUtils::parseCounterText(const char* text, uint32_t* out) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || v > 0xFFFFFFFFull) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end != '\0') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// ---------------------------------------------------------------------------
// Set-up

void GPSTokenUtils::setUpGps(JNIEnv* env, jstring mask) {
  if (env == nullptr || mask == nullptr) {
    ProbeLog::_logError("GPSTokenUtils: no region mask given, correlation set-up skipped");
    return;
  }
  char* text = Utils::java2c_string(env, mask);
  if (text == nullptr) {
    ProbeLog::_logError("GPSTokenUtils: region mask could not be read, correlation set-up skipped");
    return;
  }
  setUpGps(text);
  delete[] text;
}

bool GPSTokenUtils::setUpGps(const char* mask) {
  if (mask == nullptr) {
    ProbeLog::_logError("GPSTokenUtils: no region mask given, correlation set-up skipped");
    return false;
  }
  ProbeLog::_logV(0, "SETUPGPS_REGMASK", mask);
  size_t len = strlen(mask);
  if (len > static_cast<size_t>(kMaxMaskLength)) {
    // 32 or more region bits would leave no counter bit (or wrap onto the
    // region bits already set).
    probeLogf(ProbeLog::kError,
             "GPSTokenUtils: region mask of %zu characters refused, at most %d region bits fit a token", len,
             kMaxMaskLength);
    return false;
  }
  uint32_t region = regionId.load();
  for (size_t i = 0; i < len; ++i) {
    if (mask[i] == '1') region |= 0x80000000u >> (i & 31);
  }
  regionId.store(region);
  ProbeLog::_logV(0, "SETUPGPS_REGID", static_cast<unsigned>(region));
  uint32_t m = 0xFFFFFFFFu >> (len & 31);
  gpsMask.store(m);
  maskSet.store(true, std::memory_order_release);
  ProbeLog::_logV(0, "SETUPGPS_GPSMASK", static_cast<unsigned>(m));
  PropertyMgr* props = PropertyMgr::getInstance();
  int cushion = props != nullptr ? props->getIntProperty("gps.cushion", kDefaultCushion) : kDefaultCushion;
  if (cushion < 1 || cushion > kMaxCushion) {
    // 0 would leave the saved mark on the last token handed out (a restart
    // reissues it); a negative value wraps to a huge step.
    probeLogf(ProbeLog::kWarning, "gps.cushion value %d is outside 1..%d tokens; using the default %d", cushion,
             kMaxCushion, kDefaultCushion);
    cushion = kDefaultCushion;
  }
  gpsCushion.store(static_cast<uint32_t>(cushion));
  initGPSCounterFile();
  return true;
}

void GPSTokenUtils::initGPSCounterFile() {
  const char* home = ProbeIdentity::home();
  const char* node = ProbeIdentity::node();
  const char* server = ProbeIdentity::server();
  if (home == nullptr || home[0] == '\0' || !isSafePathComponent(node) || !isSafePathComponent(server)) {
    ProbeLog::_logError("GPSTokenUtils: installation directory, node or server name unusable for the counter file");
    return;
  }
  char path[sizeof gCounterFile];
  if (!formatPathFor("correlation counter file", path, sizeof path, "%s/etc/%s.%s.%s", home, node, server,
                     GPS_COUNTER_FILE)) {
    return;
  }
  ProbeLog::_logV(0, "INITGPS_FILE", path);

  // Same order as getToken: issuing lock, then saving lock.
  getTokenLock.enterLock();
  saveTokenLock.enterLock();
  memcpy(gCounterFile, path, strlen(path) + 1);
  haveCounterFile.store(true, std::memory_order_release);
  uint32_t counter = 0;
  bool ready = true;
  bool stop = false;
  // Only a small regular file is read (a FIFO would block set-up); a symbolic
  // link is never followed and is replaced below.
  char buf[64];
  long n = safefile::readRegular(path, "correlation counter file", buf, sizeof buf, false);
  if (n >= 0) {
    if (!parseCounterText(buf, &counter)) {
      counter = 0;
      probeLogf(ProbeLog::kWarning, "GPSTokenUtils: counter file %s holds no counter value, starting at 0", path);
    }
  } else if (errno == ENOENT || errno == ELOOP) {
    ready = writeCounterFile(0, "GPSTokenUtils In initGpsCounter(), counterFp = NULL for writing\n");
  } else {
    // The file is there but its value is unknown: starting over at 0 would
    // reissue tokens of earlier runs.
    probeLogf(ProbeLog::kError,
             "GPSTokenUtils: counter file %s exists but cannot be read; no correlation tokens are issued", path);
    ready = false;
    stop = true;
  }
  issueStopped.store(stop);
  if (ready) {
    // Without a file the token state stays as it was.
    gpsCounter.store(counter);
    uint32_t token = (counter & counterMask()) | regionId.load();
    gTokenState.currToken.store(token);
    gTokenState.lastToken.store(token);
    gTokenState.firstToken.store(token);
    gTokenState.issued.store(0);
  }
  saveTokenLock.exitLock();
  getTokenLock.exitLock();
}

// ---------------------------------------------------------------------------
// Issuing and saving

uint32_t GPSTokenUtils::getToken() {
  if (issueStopped.load()) return kNoToken;
  getTokenLock.enterLock();
  uint32_t token = gTokenState.currToken.load();
  if (token == gTokenState.lastToken.load() && haveCounterFile.load(std::memory_order_acquire)) {
    // The saved mark covers everything below this token only: move it a
    // cushion ahead before the token leaves, so a restart never reissues it.
    saveTokenLock.enterLock();
    if (token == gTokenState.lastToken.load()) advanceMarkLocked();
    saveTokenLock.exitLock();
  }
  uint32_t mask = counterMask();
  gTokenState.currToken.store(((token + 1) & mask) | regionId.load());
  gTokenState.issued.fetch_add(1);
  getTokenLock.exitLock();
  return token;
}

bool GPSTokenUtils::wasIssuedHere(uint32_t token) {
  uint32_t mask = counterMask();
  if ((token & ~mask) != (regionId.load() & ~mask)) return false;  // another probe's region
  uint64_t issued = gTokenState.issued.load();
  if (issued > mask) return true;  // the counter has gone round: every value was issued
  uint32_t distance = (token - gTokenState.firstToken.load()) & mask;
  return distance < issued;
}

void GPSTokenUtils::saveGPSToken(uint32_t token) {
  // A token received from a caller and carried on says nothing about this
  // probe's counter: only tokens handed out here may move the mark.
  if (issueStopped.load() || !wasIssuedHere(token)) return;
  saveTokenLock.enterLock();
  uint32_t mask = counterMask();
  uint32_t first = gTokenState.firstToken.load();
  uint32_t distance = (token - first) & mask;
  uint32_t covered = (gTokenState.lastToken.load() - first) & mask;
  if (distance >= covered && haveCounterFile.load(std::memory_order_acquire)) advanceMarkLocked();
  saveTokenLock.exitLock();
}

void GPSTokenUtils::advanceMarkLocked() {
  uint32_t mask = counterMask();
  uint32_t base = gTokenState.lastToken.load() & mask;
  uint32_t mark = base + gpsCushion.load();
  gTokenState.lastToken.store((mark & mask) | regionId.load());
  writeCounterFile(mark, "GPSTokenUtils In saveGpsCounter(), counterFp = NULL for writing\n");
}

bool GPSTokenUtils::writeCounterFile(uint32_t value, const char* failureText) {
  const char* path = gCounterFile;  // stable: callers hold the saving lock
  char tmp[sizeof gCounterFile + 16];
  int fd = -1;
  if (path[0] != '\0' && formatPathFor("correlation counter file", tmp, sizeof tmp, "%s.XXXXXX", path)) {
    // mkostemp creates a new file (O_EXCL, mode 0600): it never follows or
    // reuses a link left in the directory.
    fd = mkostemp(tmp, O_CLOEXEC);
  }
  if (fd < 0) {
    ProbeLog::_log(failureText);
    return false;
  }
  char text[16];
  int len = snprintf(text, sizeof text, "%u", value);
  bool ok = len > 0;
  for (int off = 0; ok && off < len;) {
    ssize_t w = write(fd, text + off, static_cast<size_t>(len - off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
    } else {
      off += static_cast<int>(w);
    }
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp, path) != 0) ok = false;
  if (!ok) {
    unlink(tmp);
    ProbeLog::_log(failureText);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Inspection

uint32_t GPSTokenUtils::getRegionId() { return regionId.load(); }
uint32_t GPSTokenUtils::getGpsMask() { return gpsMask.load(); }
uint32_t GPSTokenUtils::getGpsCushion() { return gpsCushion.load(); }
uint32_t GPSTokenUtils::getGpsCounter() { return gpsCounter.load(); }
uint32_t GPSTokenUtils::peekCurrentToken() { return gTokenState.currToken.load(); }
uint32_t GPSTokenUtils::getLastToken() { return gTokenState.lastToken.load(); }
bool GPSTokenUtils::isIssueStopped() { return issueStopped.load(); }
const char* GPSTokenUtils::getCounterFile() { return gCounterFile; }

void GPSTokenUtils::resetForTest() {
  getTokenLock.enterLock();
  saveTokenLock.enterLock();
  regionId.store(0);
  gpsMask.store(0);
  gpsCushion.store(200);
  gpsCounter.store(0);
  maskSet.store(false);
  gTokenState.currToken.store(0);
  gTokenState.lastToken.store(0);
  gTokenState.firstToken.store(0);
  gTokenState.issued.store(0);
  gCounterFile[0] = '\0';
  haveCounterFile.store(false);
  issueStopped.store(false);
  saveTokenLock.exitLock();
  getTokenLock.exitLock();
}

}  // namespace orv
