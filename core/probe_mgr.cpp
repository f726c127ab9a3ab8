#include "core/probe_mgr.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/jvmpi_global.h"

ProbeMgr* ProbeMgr::instance_ = nullptr;
std::atomic<JavaVM*> ProbeMgr::jvmPtr_{nullptr};
std::atomic<int> ProbeMgr::probeLevel_{2};
std::atomic<bool> ProbeMgr::isProbeDisabled_{true};
std::atomic<bool> ProbeMgr::eventMgrReady_{false};
std::atomic<bool> ProbeMgr::netMgrReady_{false};
bool ProbeMgr::restartOnToFromL1_ = false;
bool ProbeMgr::initInterface_ = true;
char ProbeMgr::orvelaHome_[kIdentitySize] = "";
char ProbeMgr::nodeName_[kIdentitySize] = "";
char ProbeMgr::appServerName_[kIdentitySize] = "";
char ProbeMgr::ProfileName_[kIdentitySize] = "";
char ProbeMgr::ruviBootClassName_[kIdentitySize] = "";
char** ProbeMgr::argv_ = nullptr;
int ProbeMgr::argc_ = 0;

ProbeMgr* probMgr_ = nullptr;
std::atomic<int> probe_level{2};

namespace {

// Copies src into a fixed identity buffer; false (and the buffer unchanged) when
// it does not fit, so a cut name can never point at another directory.
bool copyIdentity(char* dst, size_t size, const char* src) {
  if (src == nullptr) return false;
  size_t n = strlen(src);
  if (n >= size) return false;
  memcpy(dst, src, n + 1);
  return true;
}

}  // namespace

ProbeMgr::ProbeMgr() : OrvelaBase("ProbeMgr") {
  strcpy(appVersion_, "0.0.0");
  compID_[0] = '\0';
}

ProbeMgr::~ProbeMgr() = default;

ProbeMgr* ProbeMgr::getInstance() {
  if (instance_ == nullptr) {
    instance_ = new ProbeMgr();
    probMgr_ = instance_;
  }
  return instance_;
}

void ProbeMgr::destroy() {
  delete instance_;
  instance_ = nullptr;
  probMgr_ = nullptr;
}

JVMPI_Interface* ProbeMgr::getJVMPI() { return currentJvmpi(); }

void ProbeMgr::setEventMgrReady(bool ready) {
  if (eventMgrReady_.exchange(ready) == ready) return;
  // Disabled whenever either pool is not ready: a dead pool must not leave
  // recording running with no consumer.
  isProbeDisabled_.store(!(eventMgrReady_.load() && netMgrReady_.load()));
}

void ProbeMgr::setNetworkMgrReady(bool ready) {
  if (netMgrReady_.exchange(ready) == ready) return;
  isProbeDisabled_.store(!(eventMgrReady_.load() && netMgrReady_.load()));
}

void ProbeMgr::setAppServerVersion(const char* v) {
  if (v == nullptr || *v == '\0') return;
  if (!copyIdentity(appVersion_, sizeof appVersion_, v)) {
    _logError(__FILE__, __LINE__, "Application server version too long, ignored");
  }
}

void ProbeMgr::setComponentId(const char* id) {
  if (id == nullptr || *id == '\0') return;
  if (!copyIdentity(compID_, sizeof compID_, id)) {
    _logError(__FILE__, __LINE__, "Component id too long, ignored");
  }
}

void ProbeMgr::setIdentityForTest(const char* home, const char* node, const char* server) {
  copyIdentity(orvelaHome_, sizeof orvelaHome_, home ? home : "");
  copyIdentity(nodeName_, sizeof nodeName_, node ? node : "");
  copyIdentity(appServerName_, sizeof appServerName_, server ? server : "");
}

