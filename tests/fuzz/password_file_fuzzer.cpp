// Arbitrary bytes as a password file and as an encoded password: the reader and
// the decoder must refuse or accept them without reading or writing out of bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag/password_file.h"

using namespace orv;

namespace {

const char kCipher[] = "k7#Qm!2vR@x9&Lp";
const char kAccess[] = "Zt4$wq!8Rb@3#nV^&5yHc";

const std::string& filePath() {
  static const std::string path = "/tmp/orv_pwfuzz." + std::to_string(getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The refusal messages go to standard error; run with -close_fd_mask=2 to
  // silence them (crash reports still appear).
  OrvEncryptor e(kCipher, kAccess);

  char* dec = e.decode(data, size, kAccess);
  OrvEncryptor::releaseSecret(dec);

  FILE* f = fopen(filePath().c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) fwrite(data, 1, size, f);
  fclose(f);
  char uid[64], pw[64];
  if (e.getUidPaswdFromFile(filePath().c_str(), uid, sizeof uid, pw, sizeof pw, kAccess) == 0) {
    // Both outputs are terminated within their buffers.
    bool uidTerminated = false, pwTerminated = false;
    for (char c : uid) uidTerminated |= c == '\0';
    for (char c : pw) pwTerminated |= c == '\0';
    if (!uidTerminated || !pwTerminated) abort();
  }
  return 0;
}
