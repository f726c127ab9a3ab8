// Identity options read from the JVM's own command line at load.
#ifndef ORV_CORE_COMMAND_LINE_H
#define ORV_CORE_COMMAND_LINE_H

#include "base/path_format.h"  // isSafePathComponent

namespace orv {

extern char gOrvelaHome[1024];    // after "-Dam.home="
extern char gNodeName[1024];       // after "-Dam.nodename=", else "-Dweblogic.Domain="
extern char gAppName[1024];        // after "-Dam.appserver=", else "-Dweblogic.Name="
extern char gProfileName[1024];    // never filled from the command line
extern char gOrvelaExtDirs[2000];  // after "-Dam.ext.dirs="

// Empties the buffers and fills them from argv (the last occurrence of an option
// wins). The probe's own "-Dam.nodename=" and "-Dam.appserver=" name the node and
// server on any server and win over the vendor options. A value that does not fit
// its buffer is refused (the buffer stays empty) with a line in the probe log.
// Returns false when argv is missing or empty.
bool scanCommandLine(char** argv, int argc);

}  // namespace orv

#endif  // ORV_CORE_COMMAND_LINE_H
