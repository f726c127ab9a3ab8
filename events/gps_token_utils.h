// GPSTokenUtils: hands out the 32-bit correlation tokens that join the two halves
// of a request crossing process boundaries.
//
// Token layout: the high bits are this probe's region (from the region mask the
// Java side sets up), the low bits a counter. The counter never carries into the
// region bits: it wraps within its own bits. A high-water mark of the counter is
// kept in the file "<home>/etc/<node>.<server>.orvelaGpsCounter.txt" ("%u"), placed
// a cushion ahead of every token handed out, so that after a restart the counter
// resumes past every token this process could have sent. The file is replaced
// atomically (a private temporary file renamed over it), never truncated in place.
#ifndef ORV_EVENTS_GPS_TOKEN_UTILS_H
#define ORV_EVENTS_GPS_TOKEN_UTILS_H

#include <jni.h>
#include <limits.h>

#include <cstdint>

namespace orv {

class GPSTokenUtils {
 public:
  static const char GPS_COUNTER_FILE[];
  // Longest region mask accepted: with 32 region bits no counter bit is left.
  static constexpr int kMaxMaskLength = 31;
  // "gps.cushion": tokens the saved mark is kept ahead of the last one handed
  // out; valid 1..kMaxCushion.
  static constexpr int kDefaultCushion = 200;
  static constexpr int kMaxCushion = 1000000;
  // What getToken returns while issuing is stopped.
  static constexpr uint32_t kNoToken = 0;

  // Set-up from the Java side's region mask (a text of '0'/'1', one per region
  // bit from the top). A null or over-long mask is refused with a log line.
  static void setUpGps(JNIEnv* env, jstring mask);
  // The same from a C text; false when the mask was refused.
  static bool setUpGps(const char* mask);

  // The next token (region bits | counter bits); kNoToken while issuing is
  // stopped (the counter file exists but could not be read).
  static uint32_t getToken();
  // Advances the saved mark when `token` was handed out by getToken since the
  // counter file was read and lies beyond what the mark covers. Any other token
  // (one received from a caller and carried on) leaves the mark alone.
  static void saveGPSToken(uint32_t token);
  // True when `token` is one getToken has handed out in this counter run.
  static bool wasIssuedHere(uint32_t token);
  // Builds the counter file's path, reads the counter from it (creating it with
  // 0 when missing or a symbolic link) and places the token state there. A file
  // that exists but cannot be read (not a regular file, no permission) stops
  // token issue with a log line: the counter is never restarted at 0 then.
  static void initGPSCounterFile();
  static bool isIssueStopped();
  // Parses the counter file's content: optional blanks, then decimal digits
  // that fit 32 bits, then optional blanks. False for anything else.
  static bool parseCounterText(const char* text, uint32_t* out);

  static uint32_t getRegionId();
  static uint32_t getGpsMask();
  static uint32_t getGpsCushion();
  static uint32_t getGpsCounter();
  static uint32_t peekCurrentToken();
  static uint32_t getLastToken();
  static const char* getCounterFile();

  // Back to the state before any set-up (tests only).
  static void resetForTest();

 private:
  // Writes "%u" of value to the counter file through a temporary file and a
  // rename. False (and a log line) when it could not be written.
  static bool writeCounterFile(uint32_t value, const char* failureText);  // save lock held
  // Moves the mark one cushion ahead of lastToken and saves it. Called with
  // the save lock held.
  static void advanceMarkLocked();
};

}  // namespace orv

#endif  // ORV_EVENTS_GPS_TOKEN_UTILS_H
