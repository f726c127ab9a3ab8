// The process-wide profiler-interface pointer. The probe manager sets it once the
// interface has been obtained; everything else only reads it. Null means the
// interface is not available (locks then fall back to OS mutexes).
#ifndef ORV_PLATFORM_JVMPI_GLOBAL_H
#define ORV_PLATFORM_JVMPI_GLOBAL_H

#include <atomic>

#include "platform/jvmpi.h"

extern std::atomic<JVMPI_Interface*> gJvmpi;

// The pointer, or null.
inline JVMPI_Interface* currentJvmpi() { return gJvmpi.load(std::memory_order_acquire); }

#endif  // ORV_PLATFORM_JVMPI_GLOBAL_H
