// Bounded path building. Every file path the probe builds from its settings goes
// through formatPath: the result either fits the caller's buffer whole or is
// refused (an empty string, an ERROR line in the log), so a long installation
// directory or server name can never overflow a buffer or silently name another
// file.
#ifndef ORV_BASE_PATH_FORMAT_H
#define ORV_BASE_PATH_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace orv {

// printf-style into out[outSize]. True when the whole result fits. On truncation
// or a formatting error: false, out is "" (when outSize > 0) and an ERROR line
// names the format.
bool formatPath(char* out, size_t outSize, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The same, with the purpose ("log file", "property file", ...) named in the
// ERROR line.
bool formatPathFor(const char* purpose, char* out, size_t outSize, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

bool vformatPathFor(const char* purpose, char* out, size_t outSize, const char* fmt, va_list args)
    __attribute__((format(printf, 4, 0)));

// True when `name` may be used as one path component: not empty, no "/", and not
// beginning with ".".
bool isSafePathComponent(const char* name);

}  // namespace orv

#endif  // ORV_BASE_PATH_FORMAT_H
