/*
 * Defines the process-wide interface pointer, which starts out null.
 */
#include "platform/jvmpi_global.h"

std::atomic<JVMPI_Interface*> gJvmpi{nullptr};
