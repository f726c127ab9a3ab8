// JIT and trace-list options. On VOR JVMs the just-in-time compiler reads its
// options from the environment variable JITC_COMPILEOPT; an item SKIP{pattern}{*}
// tells it not to compile the methods of the matching classes. turnOffJitOfApps
// builds that option for the classes of the installed applications: it scans the
// applications' directory tree for class files and jar archives, reduces every
// class to a package pattern, drops the system packages, joins the patterns into
// one option, lets an optional bootstrap file extend or trim it, and puts it into
// the process environment.
//
// Directory trees and archives are outside input: the scan visits every directory
// once (device and inode), so symbolic-link loops end, and the jar reader checks
// every offset it reads against the file's size.
#ifndef ORV_INSTRUMENT_JIT_OPTIONS_H
#define ORV_INSTRUMENT_JIT_OPTIONS_H

#include <cstddef>
#include <cstdint>

#include "instrument/string_list.h"

namespace orv {

#define ORV_JITC_COMPILEOPT "JITC_COMPILEOPT"

// Patterns found by the scan, the patterns that go into the option, and the
// built-in patterns that are never skipped.
extern StringList gInstalledClasses __attribute__((visibility("hidden")));
extern StringList gUniqClassPaths __attribute__((visibility("hidden")));
extern StringList gJitCompileList __attribute__((visibility("hidden")));
// Capacity of gInstalledClasses and gUniqClassPaths.
extern int gTraceListSize __attribute__((visibility("hidden")));

// The whole procedure: builds the option and, unless it is "SKIP" alone, sets
// JITC_COMPILEOPT (overwriting) and writes "[AM]: Orvela skipping: <...>" to
// standard error.
void turnOffJitOfApps();
// Steps before the environment is written: the option (malloc; the caller frees),
// including any JITC_COMPILEOPT value already set and the bootstrap file's
// changes; null when the lists cannot be allocated.
char* buildJitCompileOption();

// The option for the classes under directory (malloc), or null when the lists
// cannot be allocated.
char* getVORJitOption(const char* directory);
// internal.trace.list.size as a positive decimal number, else 10000.
int setTraceListSize();
// internal.user.traceclasses.only equal to "YES" in any letter case.
bool f_userTraceClassesOnly();
bool constructJITCompileList();
void deleteJITCompileList();

// Reduces a class path (com/acme/web/Foo.class) to its package pattern
// (com/acme/*) and appends it unless it is present, a system package, not fit for
// the option's syntax, or the list is full. True when appended.
bool addCompressedStringToList(StringList* list, const char* path);
// False when the pattern lies under a built-in never-skipped pattern.
bool addToSkipList(const char* pattern);

// "SKIP" followed by "{entry}{*}" for each entry (malloc); empties the list.
char* constructJitOption(StringList* list);

// Splits tokens (cut in place) at ':' or ';' and trims each. Add mode appends
// "{token}{*}" per token to *out (malloc'd, grown with realloc). Remove mode blanks
// every occurrence of the token (one trailing '*' cut) and the characters after it
// up to the next '}' in option. Either mode then removes blanks and emptied "{}{*}"
// items from option in place. False when growing *out failed (it keeps its text).
bool getSkipOption(char* tokens, char** out, char* option, bool remove);

// Where the four settings come from: by default the property manager (when it
// exists). Tests pass their own lookup; null restores the default.
using JitPropertyLookup = const char* (*)(const char* key);
void setJitPropertyLookup(JitPropertyLookup lookup);

}  // namespace orv

#endif  // ORV_INSTRUMENT_JIT_OPTIONS_H
