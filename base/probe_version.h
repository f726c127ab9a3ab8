// The probe's version, as the start-up line shows it.
#ifndef ORV_BASE_PROBE_VERSION_H
#define ORV_BASE_PROBE_VERSION_H

namespace orv {

#define ORV_PROBE_VERSION "1.1.0"

}  // namespace orv

#endif  // ORV_BASE_PROBE_VERSION_H
