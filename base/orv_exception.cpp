/*
 * Each exception owns a strdup copy of its message, freed in the destructor; the message
 * constructor also logs it as an error.
 */
#include "base/orv_exception.h"

#include <cstdlib>
#include <cstring>

namespace orv {

OrvException::OrvException() : OrvelaBase("OrvException"), message_(strdup("OrvException")) {}

OrvException::OrvException(const char* msg)
    : OrvelaBase("OrvException"), message_(msg ? strdup(msg) : nullptr) {
  _logError(ORV_HERE, "%s", msg);
}

OrvException::~OrvException() { free(message_); }

}  // namespace orv
