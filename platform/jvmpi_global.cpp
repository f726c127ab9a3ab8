#include "platform/jvmpi_global.h"

std::atomic<JVMPI_Interface*> jvmpi{nullptr};
