// No C++ exception may leave the layer into the VM or into the probe: every entry
// point (table function, JVMTI callback) runs its body through guarded(), which
// turns an exception (in practice std::bad_alloc) into a log line and a defined
// result.
#ifndef ORV_PLATFORM_GUARDED_H
#define ORV_PLATFORM_GUARDED_H

#include <exception>
#include <type_traits>

#include "platform/platform_log.h"

namespace orvplatform {

template <typename F>
auto guarded(const char* what, decltype(std::declval<F>()()) onError, F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    platformLog(kPlError, "%s failed: %s", what, e.what());
  } catch (...) {
    platformLog(kPlError, "%s failed", what);
  }
  return onError;
}

template <typename F>
void guardedVoid(const char* what, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    platformLog(kPlError, "%s failed: %s", what, e.what());
  } catch (...) {
    platformLog(kPlError, "%s failed", what);
  }
}

}  // namespace orvplatform

#endif  // ORV_PLATFORM_GUARDED_H
