// The MOD file: one decimal integer, the probe level the probe starts with.
#ifndef ORV_CORE_MOD_FILE_H
#define ORV_CORE_MOD_FILE_H

namespace orv {

// Path of the MOD file in use (null before FindMODFile).
extern char* gModFileName;

// Establishes the MOD file from the command-line identity (home, domain, server)
// and sets the initial probe level from it. A missing file is created holding "2".
void FindMODFile();

// Builds the MOD file path from the three command-line values (any may be empty).
// False when the path does not fit.
bool buildModFileName(char* out, unsigned long outSize, const char* home, const char* domain,
                      const char* name);

}  // namespace orv

#endif  // ORV_CORE_MOD_FILE_H
