// Who this probe is: the installation directory and the node and server names
// that name its log and property files. The start-up code chooses them (command
// line, system properties, defaults) and hands them here once; the log and the
// property manager read them from here, so base/ needs nothing from above it.
#ifndef ORV_BASE_PROBE_IDENTITY_H
#define ORV_BASE_PROBE_IDENTITY_H

namespace orv {

class ProbeIdentity {
 public:
  // Copies the three names (nullptr counts as empty); a name too long for the
  // fixed buffers is stored empty, which the readers treat as "not known".
  static void set(const char* home, const char* node, const char* server);

  static const char* home();
  static const char* node();
  static const char* server();
};

}  // namespace orv

#endif  // ORV_BASE_PROBE_IDENTITY_H
