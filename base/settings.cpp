/*
 * Holds the catalogue of the probe's native settings and of the outside sources it reads
 * (environment variables, JVM options, Java properties, agent options), together with lookups,
 * number validation and a Markdown reference built from the same two tables. Each kSettings entry
 * is made with number() or other(); indexOf and find look a key up by exact comparison, and
 * findSource does the same for a source. A caller validating a value uses parseWhole and then
 * inRange, and builds its warning with rejectionText, which shares rangeText with the reference.
 * markdown walks kSettings in table order, starting a new table whenever the group text changes,
 * then lists the sources one kind at a time.
 */
#include "base/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orv {

namespace settings {

namespace {

// kNone marks a setting with no off value; inRange, rangeText and defaultText skip the off value
// when it equals kNoOff.
constexpr long long kNone = kNoOff;

// Numbers: key, default, min, max, off value, unit, what `off` means, what, group.
constexpr Setting number(const char* key, long long def, long long min, long long max, long long off,
                         const char* unit, const char* offMeaning, const char* what, const char* group) {
  // For a number the text field carries the meaning of the off value (for example "never"), which
  // defaultText and rangeText show in brackets, and values stays empty because the range is
  // derived.
  return Setting{key, Kind::Number, def, min, max, off, unit, offMeaning, "", what, group};
}

constexpr Setting other(const char* key, Kind kind, const char* def, const char* values, const char* what,
                        const char* group) {
  // For any other kind the numeric fields are zero with no off value. The text field holds the
  // default as text and values holds the wording shown as its valid values.
  return Setting{key, kind, 0, 0, 0, kNone, "", def, values, what, group};
}

// Group titles of the reference. markdown compares neighbouring entries with strcmp, so the
// entries of one group must sit next to each other in kSettings or the group's heading appears
// twice.
const char kEntry[] = "Method events and class tables";
const char kCore[] = "Probe manager";
const char kEvents[] = "Event queues and event agents";
const char kMemory[] = "Memory monitor";
const char kNetwork[] = "Network agents (publish server connection)";
const char kStop[] = "Probe stop";
const char kPassword[] = "Password file";
const char kTokens[] = "Correlation tokens";
const char kJit[] = "JIT and trace lists";
const char kLog[] = "Probe log";

// Memory sizes in MB are millions of bytes, as the memory monitor counts them.
// Every range is what the reader can use safely: a count or size that sizes an
// allocation has an upper bound, and a period has a lower bound above zero so a
// loop cannot spin or starve and an upper bound so stop never waits for it.
const Setting kSettings[] = {
    other("internal.use.method.monitors", Kind::Flag, "NO", "YES or NO",
          "YES: method-table lookups take their chain locks", kEntry),
    other("internal.use.method.monitors.disable", Kind::Presence, "", "present or absent",
          "Present with any value: method-table locks stay off, whatever the key above says", kEntry),
    number("method.hash.cleanup", 150, -1, 1000000, kNone, "class unloads", "",
           "Class unloads between two sweeps of the method table; -1 frees an unloaded class at once "
           "(and turns method-table locks on)",
           kEntry),
    number("method.hash.cleanupinterval", 5000, 0, 60000, kNone, "ms", "",
           "Pause before a method-table sweep, so lookups already under way finish", kEntry),
    other("internal.disable.nestedrequests", Kind::Flag, "NO", "YES or NO",
          "YES: a request started inside another request is not recorded", kEntry),

    other("RUVI.bootclassname", Kind::Text, "com.vor.vurivu.vuzeruzev.instr.controller.BootIC", "a class name",
          "The instrumentation boot class (dots or slashes)", kCore),
    other("internal.disableL3", Kind::Flag, "NO", "YES or NO", "YES: probe level 3 does not switch method events",
          kCore),
    other("internal.tracing.mode", Kind::Choice, "new", "classic, new or hybrid",
          "How level changes restart instrumentation; anything else is logged and the default used", kCore),
    other("internal.use.applist", Kind::Flag, "YES", "YES or NO",
          "NO: the list of installed applications (classes kept from the JIT) is not built", kCore),

    number("internal.probe.event.queue.size.limit", 5000, 1, 1000000, kNone, "events", "",
           "Events one thread may have queued; further events are refused and reported as dropped", kEvents),
    number("internal.probe.event.packet.size", 5000, 1, 16384, kNone, "KiB",
           "", "Largest packet an event agent builds (each agent holds a buffer of this size plus 1 MiB)", kEvents),
    // An agent may notice a stop only at the end of its period: the longest period
    // stays within the managers' stop waits (10 s for event agents, 30 s for network agents).
    number("internal.probe.publishing.frequency", 2000, 10, 10000, kNone, "ms", "",
           "Period of the event agents (one packet per agent per period) and of the memory monitor's counters",
           kEvents),
    number("eventagent.pool.size", 1, 1, 32, kNone, "agents", "", "Event agents (threads) encoding events",
           kEvents),

    number("internal.url.limit", 1000, 1, 65536, kNone, "bytes", "",
           "Longest URL kept in an event, its terminator counted (the wire carries at most 65535 bytes)", kMemory),
    number("internal.sql.limit", 5000, 1, 65536, kNone, "bytes", "",
           "Longest SQL text kept in an event, its terminator counted (the wire carries at most 65535 bytes)",
           kMemory),
    // The monitor counts a fixed overhead of its own (kMemoryFixedOverheadMB)
    // against the limit: a limit at or below it would refuse every request.
    number("internal.memory.limit", 60, kMemoryFixedOverheadMB + 1, 65536, kNone, "MB", "",
           "Queued event data allowed before new requests are refused; it includes a fixed 4 MB the monitor "
           "counts for its own bookkeeping, so 5 leaves 1 MB for events",
           kMemory),
    number("internal.memory.accept.threshold", 2, 0, 65536, kNone, "MB", "",
           "How far below the limit the queued data must fall before requests are accepted again", kMemory),
    number("internal.counter.resettime", 3600, 1, 604800, kNone, "s", "",
           "Period after which the memory monitor's size counters start again", kMemory),

    number("networkagent.pool.size", 1, 1, 32, kNone, "agents", "",
           "Network agents (threads, each with its own connection to the publish server)", kNetwork),
    other("networkagent.socket.ip", Kind::Text, "", "an IPv4 or IPv6 address",
          "Local address the socket is bound to before connecting, when of the family of the publish "
          "server's address being tried (else the bind fails with a log line); unset: the system chooses "
          "(the publish server's own address comes from the Java side)",
          kNetwork),
    number("networkagent.socket.port", 0, 0, 65535, kNone, "port", "",
           "Local port bound with networkagent.socket.ip; 0: any", kNetwork),
    number("networkagent.socket.timeout", -1, 0, 3600, -1, "s", "not set",
           "Send and receive time-out of the connection (0 sets the system's own: none)", kNetwork),
    number("networkagent.connect.timeout", 5000, 100, 300000, kNone, "ms", "",
           "How long one connection attempt may take", kNetwork),
    number("networkagent.socket.resettime", -1, 100, 86400000, -1, "ms", "never",
           "Age after which a connection is closed and made again, counted in whole periods of "
           "networkagent.publish.frequency (a time shorter than one period: never)",
           kNetwork),
    number("networkagent.publish.frequency", 500, 10, 10000, kNone, "ms", "",
           "Period of a network agent's loop (one packet written per period) and the time between "
           "reconnection attempts",
           kNetwork),
    number("networkagent.buffer.limit", 10, 1, 1000, kNone, "packets", "",
           "Packets queued per network agent; a further packet waits with its event agent", kNetwork),

    number("internal.probe.stop.pause", 10000, 1, 60000, kNone, "ms", "",
           "Longest wait at stop for requests in flight to finish", kStop),

    other("internal.password.cipherkey", Kind::Text, "(built in)", "15 bytes",
          "Key of the password file's encoding; never logged", kPassword),
    other("internal.password.accesskey", Kind::Text, "(built in)", "a text",
          "Key a caller must present to read the password file back; never logged", kPassword),

    number("gps.cushion", 200, 1, 1000000, kNone, "tokens", "",
           "Tokens reserved ahead in the counter file, so a restart never issues a token twice", kTokens),

    number("internal.trace.list.size", 10000, 1, 1000000, kNone, "entries", "",
           "Entries of each list of installed application classes and class paths", kJit),
    other("internal.app.ext.dir", Kind::Text, "", "a directory",
          "Directory of installed applications whose packages are kept from the JIT", kJit),
    other("internal.bootstrap.file", Kind::Text, "", "a file",
          "File with classes_to_trace= and classes_not_to_trace= lines for the JIT skip list", kJit),
    other("internal.user.traceclasses.only", Kind::Flag, "NO", "YES or NO",
          "YES: only the user's trace classes are kept from the JIT", kJit),

    number("internal.log.file.size", 10, 1, 1024, kNone, "MiB", "",
           "Size at which the probe log file is renamed <name>.1 (older copies move up one number) and a new "
           "file is started under its name",
           kLog),
    number("internal.log.file.count", 3, 0, 20, kNone, "files", "",
           "Renamed copies kept, <name>.1 to <name>.N (0: the file starts again empty); the log takes at most "
           "size x (count + 1) on disk, 40 MiB with the defaults",
           kLog),
    other("internal.log.sql.text", Kind::Flag, "NO", "YES or NO",
          "YES: debug lines carry SQL texts; NO: only their length (texts may hold customer data)", kLog),
};

// findSource matches kind and name exactly, so a JVM option is looked up with its leading -D and
// trailing '=', for example findSource(SourceKind::JvmOption, "-Dam.home=").
const Source kSources[] = {
    {"am.home", SourceKind::Environment, "/orvela",
     "Installation directory when -Dam.home= is not on the command line"},
    {"am.nodename", SourceKind::Environment, "defaultnode",
     "Node name (names the log, MOD and property files) when the command line gives none"},
    {"am.appserver", SourceKind::Environment, "appserver",
     "Server name (names the log, MOD and property files) when the command line gives none"},
    {"am.profilename", SourceKind::Environment, "", "Profile name (kept; no reader uses it yet)"},
    {"ORVELA_INJECTOR_PROPS", SourceKind::Environment, "", "Path of the injector configuration file"},
    {"WAS_HOME", SourceKind::Environment, "",
     "Application server directory whose installed applications are kept from the JIT when "
     "internal.app.ext.dir is unset"},
    {"JITC_COMPILEOPT", SourceKind::Environment, "",
     "JIT skip option; the probe appends its own list and sets it again"},
    {"ORV_PLATFORM_DEBUG", SourceKind::Environment, "", "Set: the platform layer's debug lines are written"},
    {"-Dam.home=", SourceKind::JvmOption, "", "Installation directory"},
    {"-Dam.nodename=", SourceKind::JvmOption, "",
     "Node name on any server (names the log, MOD and property files); wins over -Dweblogic.Domain="},
    {"-Dam.appserver=", SourceKind::JvmOption, "",
     "Server name on any server (names the log, MOD and property files); wins over -Dweblogic.Name="},
    {"-Dweblogic.Domain=", SourceKind::JvmOption, "", "Node name"},
    {"-Dweblogic.Name=", SourceKind::JvmOption, "", "Server name"},
    {"-Dam.ext.dirs=", SourceKind::JvmOption, "", "Extra class directories (kept; no reader uses them yet)"},
    {"orvela.ps.host", SourceKind::JavaProperty, "127.0.0.1",
     "Publish server's host: a name (e.g. localhost), an IPv4 or an IPv6 address (::1 or [::1]); each address "
     "it resolves to is tried in order, the one connected at is logged; a name that does not resolve is logged "
     "once and retried quietly"},
    {"orvela.ps.port", SourceKind::JavaProperty, "",
     "Publish server's port, 1 to 65535; unset, not a number or out of range: nothing is sent, what is wrong "
     "is logged once (naming -Dorvela.ps.port=) and the lookup is retried quietly"},
    {"orvela.ps.sendbuffer", SourceKind::JavaProperty, "65536",
     "Socket send buffer in bytes; 0 or less: the system's default"},
    {"orvela.probe.stdout", SourceKind::JavaProperty, "", "Kept by the Java side; no reader uses it yet"},
    {"debug=on", SourceKind::AgentOption, "off",
     "After -agentpath:.../liborvprobe.so=: only pauses the start by 30 ms (time to attach a debugger); it does "
     "not change the log level (see Where the probe log goes)"},
};

// Groups digits in threes only when there are more than four: 65535 gives "65,535" and 86400000
// gives "86,400,000", while 1000 and 9999 stay as they are. The sign is set aside and put back at
// the end, so -1 gives "-1".
std::string withSeparators(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    // (n - i) % 3 == 0 holds where the digits still to come are a multiple of three. For "65535",
    // i = 2 leaves three digits, so the comma goes before the third digit.
    if (i > 0 && (n - i) % 3 == 0 && n > 4) out.push_back(',');
    out.push_back(digits[static_cast<size_t>(i)]);
  }
  return v < 0 ? "-" + out : out;
}

std::string defaultText(const Setting& s) {
  if (s.kind == Kind::Number) {
    // When the default is itself the off value, the meaning is added:
    // networkagent.socket.resettime shows "-1 (never)".
    if (s.off != kNoOff && s.def == s.off) return std::to_string(s.def) + " (" + s.text + ")";
    return std::to_string(s.def);
  }
  // A presence setting has no value to default to, so the reference shows "absent".
  if (s.kind == Kind::Presence) return "absent";
  // An empty default text shows as "unset", for example networkagent.socket.ip.
  return s.text[0] != '\0' ? s.text : "unset";
}

// Cells may not hold a '|'.
std::string cell(const std::string& text) {
  std::string out;
  for (char c : text) {
    // An unescaped '|' would end the cell and shift the rest of the row into the wrong columns.
    if (c == '|') out += "\\|";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

// The count is optional. The returned pointer is to the static table, so it stays valid for the
// whole run.
const Setting* all(size_t* count) {
  if (count != nullptr) *count = sizeof kSettings / sizeof kSettings[0];
  return kSettings;
}

int indexOf(const char* key) {
  if (key == nullptr) return -1;
  // A linear scan with case-sensitive comparison that returns the first match; a null or unknown
  // key gives -1.
  for (size_t i = 0; i < sizeof kSettings / sizeof kSettings[0]; ++i) {
    if (strcmp(kSettings[i].key, key) == 0) return static_cast<int>(i);
  }
  return -1;
}

const Setting* find(const char* key) {
  int i = indexOf(key);
  // A pointer into kSettings, or nullptr for a key outside the catalogue.
  return i >= 0 ? &kSettings[i] : nullptr;
}

const Source* sources(size_t* count) {
  if (count != nullptr) *count = sizeof kSources / sizeof kSources[0];
  return kSources;
}

const Source* findSource(SourceKind kind, const char* name) {
  if (name == nullptr) return nullptr;
  // The first source with the same kind and exact name wins; the same name under another kind does
  // not match.
  for (const Source& s : kSources) {
    if (s.kind == kind && strcmp(s.name, name) == 0) return &s;
  }
  return nullptr;
}

// Accepts optional spaces or tabs, one sign, decimal digits and trailing spaces or tabs, and
// nothing else. " +42 " gives 42; "4.5", "12abc", "0x10", an empty text and a blank-only text are
// refused, and out is left untouched on refusal.
bool parseWhole(const char* text, long long* out) {
  if (text == nullptr) return false;
  while (*text == ' ' || *text == '\t') ++text;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  // Without this check, "- 3" would pass, because strtoll skips blanks after the sign.
  if (*p < '0' || *p > '9') return false;  // also refuses strtoll's own blank skipping after a sign
  // errno is cleared first so that an ERANGE left over from an earlier call is not taken as this
  // conversion's overflow.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  // A number beyond the long long range, such as twenty nines, is refused instead of being clamped
  // by strtoll.
  if (errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  if (out != nullptr) *out = v;
  return true;
}

bool inRange(const Setting& s, long long v) {
  // The off value counts as valid even outside min to max: networkagent.socket.timeout accepts 0
  // to 3600 and also -1.
  return (v >= s.min && v <= s.max) || (s.off != kNoOff && v == s.off);
}

std::string rangeText(const Setting& s) {
  std::string r;
  // For example networkagent.socket.resettime gives "-1 (never) or 100 to 86,400,000 ms", and
  // internal.log.file.count gives "0 to 20 files".
  if (s.off != kNoOff) r = std::to_string(s.off) + " (" + s.text + ") or ";
  r += withSeparators(s.min) + " to " + withSeparators(s.max);
  if (s.unit[0] != '\0') r += std::string(" ") + s.unit;
  return r;
}

std::string rejectionText(const Setting& s, const char* value, const char* defShown) {
  // A null value is shown as empty text; the setting's key is still named.
  std::string shown = value != nullptr ? value : "";
  // Only the first 40 bytes of the value are shown, and control bytes and DEL become '?', so one
  // warning stays one bounded line whatever the file held.
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  // For example "setting internal.log.file.count=99 is not valid (valid: 0 to 20 files), using the
  // default 3". The default is passed in already as text by the caller.
  return std::string("setting ") + s.key + "=" + shown + " is not valid (valid: " + rangeText(s) +
         "), using the default " + (defShown != nullptr ? defShown : "");
}

// Builds the whole reference as one string: fixed introductory sections, one table per settings
// group in kSettings order, then one table per source kind in the order of parts. The embedded
// text describes behaviour of other parts of the probe, so it has to be kept in step with them by
// hand.
std::string markdown() {
  std::string md;
  md += "# Settings reference\n\n";
  md += "<!-- Generated from base/settings.cpp: the settings test fails when this file differs and writes\n"
        "     the expected text to <build>/settings.md; copy that file here. -->\n\n";
  md += "The probe's native side reads its settings from the property file\n"
        "`<am.home>/etc/<node>.<server>.datacollector.properties`, or, when that file is missing,\n"
        "`<am.home>/etc/datacollector.properties` (one `key=value` a line, `#` starts a comment;\n"
        "`etc/datacollector.properties` in the repository lists every key with its default).\n\n";
  md += "A number must be a whole decimal number inside its valid range. A value that is not (text,\n"
        "a fraction, a number out of range) is not used: the setting keeps its default and the probe\n"
        "log gets one warning naming the key, the value and the default. A key that is not a setting\n"
        "is ignored with one warning naming the nearest known key (a misspelling is never applied).\n"
        "Only ASCII blanks and control characters around keys and values are trimmed; other bytes\n"
        "(UTF-8 included) belong to the key or value. A property file larger than 4 MiB is ignored\n"
        "with a warning of its own.\n\n";
  md += "## Where the probe log goes\n\n"
        "The native log is `<am.home>/logs/<node>.<server>.<yyyyMMddHHmmss>.<pid>.datacollector.log`;\n"
        "its message texts come from `<am.home>/etc/LogMessages`.\n\n"
        "- Set-up faults are reported on standard error, each with the path, the reason and what the\n"
        "  probe does instead. When the log file cannot be created (a wrong `am.home`, no `logs/`\n"
        "  folder, no right to write there) every log line goes to **standard error**. When\n"
        "  `etc/LogMessages` cannot be read the log file is written all the same, with the probe's\n"
        "  built-in texts (or, for a key without one, the key and its arguments).\n"
        "- The file is rotated by size (`internal.log.file.size`, `internal.log.file.count` below):\n"
        "  `<name>` becomes `<name>.1`, `<name>.1` becomes `<name>.2` and so on; the oldest copy beyond\n"
        "  the count is removed. Threads writing while a file is renewed may each add one line beyond\n"
        "  its size. The defaults apply until the property file has been read.\n"
        "- A warning that recurs (events refused at the event queue limit, a full network queue) is\n"
        "  written once per 60 s per kind; later ones are counted and one line\n"
        "  `<what>: repeated N times in the last T s` follows when the 60 s are over.\n"
        "- Debug lines never carry SQL texts unless `internal.log.sql.text=YES`; they give the\n"
        "  text's length instead.\n"
        "- The log level starts at INFO (0). No property or agent option changes it: only the Java\n"
        "  side's `com.orvela.probe.log.ProbeLogger.setNativeProbeLoggingLevel(level)` does, with -2\n"
        "  (errors only), -1 (warnings), 0 (information), 1 (debug) or 2 (trace). The agent option\n"
        "  `debug=on` does not set it.\n\n";
  const char* group = nullptr;
  for (const Setting& s : kSettings) {
    // The first entry, and each entry whose group differs from the previous one, opens a heading
    // and a table header.
    if (group == nullptr || strcmp(group, s.group) != 0) {
      group = s.group;
      md += std::string("## ") + group + "\n\n";
      md += "| key | default | valid values | what it does |\n";
      md += "|---|---|---|---|\n";
    }
    // A number's valid values are derived from its range and off value; other kinds show their
    // values wording as written.
    std::string valid = s.kind == Kind::Number ? rangeText(s) : std::string(s.values);
    md += "| `" + std::string(s.key) + "` | " + cell(defaultText(s)) + " | " + cell(valid) + " | " + cell(s.what) +
          " |\n";
    // The last row of a group ends its table.
    const Setting* next = &s + 1;
    // A blank line after a group's last row ends its table. The end-of-array test comes first so
    // next is never read past the last entry.
    if (next == kSettings + sizeof kSettings / sizeof kSettings[0] || strcmp(next->group, s.group) != 0) md += "\n";
  }
  // parts fixes the order and titles of the source sections independently of where each source
  // sits in kSources.
  struct Part {
    SourceKind kind;
    const char* title;
    const char* intro;
  } parts[] = {
      {SourceKind::Environment, "Environment variables", "Read at load."},
      {SourceKind::JvmOption, "JVM command-line options",
       "Read from the JVM's command line at load; a command-line value comes before the environment."},
      {SourceKind::JavaProperty, "Java system properties", "Read by the probe's Java classes."},
      {SourceKind::AgentOption, "Agent options", "Given after `=` on the `-agentpath` option."},
  };
  for (const Part& p : parts) {
    md += std::string("## ") + p.title + "\n\n" + p.intro + "\n\n";
    md += "| name | default | what it does |\n|---|---|---|\n";
    // Each section scans all of kSources and keeps only its own kind, so sources of one kind need
    // not be adjacent.
    for (const Source& s : kSources) {
      if (s.kind != p.kind) continue;
      // An empty default is shown as "unset", as for settings.
      md += "| `" + std::string(s.name) + "` | " + cell(s.def[0] != '\0' ? s.def : "unset") + " | " + cell(s.what) +
            " |\n";
    }
    md += "\n";
  }
  // One line end at the end of the file.
  while (md.size() >= 2 && md[md.size() - 1] == '\n' && md[md.size() - 2] == '\n') md.pop_back();
  // Every section ends in a blank line, so before the trimming above the text ended in two or more
  // line ends.
  return md;
}

}  // namespace settings

}  // namespace orv
