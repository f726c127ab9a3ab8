// The catalogue of every setting the native side reads: property-file keys with
// their default, unit, valid range and meaning, plus the environment variables,
// JVM command-line options, Java system properties and agent options that also
// configure the probe. PropertyMgr's typed getters consult it (a number outside
// its range falls back to the default with one log line), and docs/settings.md
// is generated from it.
#ifndef ORV_BASE_SETTINGS_H
#define ORV_BASE_SETTINGS_H

#include <cstddef>
#include <string>

namespace orv {

namespace settings {

enum class Kind {
  Number,    // a whole decimal number inside [min, max] (or the `off` value)
  Flag,      // compared with YES or NO, in any case
  Choice,    // one of the words listed in `values`
  Presence,  // only whether the key is present counts
  Text,      // free text (a name, a path, an address)
};

// The memory monitor's fixed bookkeeping estimate, in MB of 1,000,000 bytes
// (events/memory_monitor.cpp counts the same against internal.memory.limit).
constexpr long long kMemoryFixedOverheadMB = 4;

// Marks a Number setting without a special value outside its range.
constexpr long long kNoOff = -0x7fffffffffffffffLL;

struct Setting {
  const char* key;
  Kind kind;
  long long def;       // Number: the default
  long long min;       // Number: the valid range, both ends included
  long long max;
  long long off;       // Number: a value outside the range that is valid too (kNoOff: none)
  const char* unit;    // Number: "ms", "KiB", ...
  const char* text;    // other kinds: the default as shown ("" for none); Number: what `off` means
  const char* values;  // Flag and Choice: the valid values as shown
  const char* what;    // one line: what it does
  const char* group;   // the section it is listed under
};

// Other ways in: each has a name, a default as shown and a meaning.
enum class SourceKind { Environment, JvmOption, JavaProperty, AgentOption };

struct Source {
  const char* name;  // variable name, option prefix ("-Dam.home="), property key, agent option
  SourceKind kind;
  const char* def;
  const char* what;
};

// The property-file settings, in document order.
const Setting* all(size_t* count);
// The setting of `key`, or null.
const Setting* find(const char* key);
// Its position in all(), or -1.
int indexOf(const char* key);

const Source* sources(size_t* count);
const Source* findSource(SourceKind kind, const char* name);

// A whole decimal number (optional sign, blanks around it allowed) that fits in
// 64 bits. False for anything else, including an empty text.
bool parseWhole(const char* text, long long* out);
// True when `v` is valid for the Number setting `s`.
bool inRange(const Setting& s, long long v);
// "1 to 16384 KiB", "-1 (never) or 100 to 86400000 ms".
std::string rangeText(const Setting& s);
// The log line for a Number value that is not valid: names key, value (cut at
// 40 characters) and the default used instead.
std::string rejectionText(const Setting& s, const char* value, const char* defShown);

// The settings reference, docs/settings.md, as Markdown.
std::string markdown();

}  // namespace settings

}  // namespace orv

#endif  // ORV_BASE_SETTINGS_H
