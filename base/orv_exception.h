// OrvException: the system's one exception type. Nothing throws it; it exists so
// that a failure can carry a logged message as an object.
#ifndef ORV_BASE_ORV_EXCEPTION_H
#define ORV_BASE_ORV_EXCEPTION_H

#include "base/orvela_base.h"

namespace orv {

class OrvException : public virtual OrvelaBase {
 public:
  OrvException();
  explicit OrvException(const char* msg);
  OrvException(const OrvException&) = delete;
  OrvException& operator=(const OrvException&) = delete;
  ~OrvException() override;

  const char* getMessage() const { return message_; }

 private:
  char* message_;
};

}  // namespace orv

#endif  // ORV_BASE_ORV_EXCEPTION_H
