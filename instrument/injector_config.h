// Injector configuration: the record that steers the class-load hook. It starts
// from built-in defaults and is overlaid from an optional properties file (keys
// prefixed "com.vor.vurivu.vovi.") named by the environment variable
// ORVELA_INJECTOR_PROPS. It is filled once while the agent loads, before any
// class-load hook event, and read-only afterwards (apart from the per-entry
// `instrumented` marks, which only the hook sets).
#ifndef ORV_INSTRUMENT_INJECTOR_CONFIG_H
#define ORV_INSTRUMENT_INJECTOR_CONFIG_H

#include <cstdint>

namespace orv {

#define ORV_INJECTOR_PROPS_ENV "ORVELA_INJECTOR_PROPS"

struct InjectorFilter {
  char* filterString;  // owned, slash form
  int filterLength;
  bool isInclude;
};

// Local-variable slots (as the JVM counts them; slot 0 is `this` in an instance
// method) of the define method's arguments that the wrapper reads and replaces.
struct ParameterIndex {
  uint16_t classLoader;
  uint16_t className;
  uint16_t byteArray;
  uint16_t offset;
  uint16_t length;
};

// One method that defines classes from bytes and whose callers are redirected
// through a generated wrapper.
struct DefineClassMethod {
  char* fromClassName;  // owned, slash form: the class to rewrite
  uint32_t fromClassNameLength;
  char* toClassName;  // owned, slash form: the class in the method references
  uint32_t toClassNameLength;
  char* methodName;        // owned
  char* methodDescriptor;  // owned, JVM method descriptor
  ParameterIndex parameterIndex;
  bool instrumented;
};

struct InjectorConfig {
  char* hookClassName;
  int classPathCount;
  char** classPaths;
  int filterCount;
  InjectorFilter* filters;
  bool instrumentDefineClass;
  int delegateTo;  // 0 boot, 1 extension, 2 system, 3 the class below
  char* delegateToClassName;
  int delegateToClassNameLength;
  bool includeInterfaces;
  bool statistics;
  bool loggingEntryExit;
  bool loggingException;
  bool loggingMessage;
  bool loggingText;
  char* logFileName;
  bool dumpClasses;
  char* dumpPath;  // directory prefix ending in a separator
  int classLoaderMethodCount;
  DefineClassMethod* classLoaderMethods;
  int proxyMethodCount;
  DefineClassMethod* proxyMethods;
};

// The one configuration record. Hidden from the dynamic symbol table so that no
// other library's "config" can take its place.
extern InjectorConfig gInjectorConfig __attribute__((visibility("hidden")));

// Runs initConfig, then overlays the file named by ORVELA_INJECTOR_PROPS (when set
// and not empty) or else by defaultPath (when not null and not empty). No path or
// an unreadable file: initConfig's result. A malformed \u escape: the file is
// ignored, initConfig's result. Otherwise parseConfig's result.
bool getConfig(const char* defaultPath);
// Frees what the record holds and installs the defaults. False on allocation
// failure or a default entry that does not parse.
bool initConfig();
// The whole file, NUL-terminated, NUL bytes read turned into blanks (malloc; the
// caller frees). Null on any failure.
char* readConfig(const char* path);
// Converts \uXXXX escapes to UTF-8 in place. False on a non-hexadecimal digit.
bool convert8859_1ToUTF8(char* buffer);
// Parses the properties text (cut in place) into the record. False when a
// classLoader/proxy value does not parse or storing a value fails; the lines after
// it are not read, what was stored before stays.
bool parseConfig(char* buffer);
bool addFilter(bool isInclude, const char* string);
// Fills one entry from "from:to:method:descriptor:L:N:B:O:C" (exactly 9 fields).
bool parseDefineClassValue(DefineClassMethod* method, const char* value);
// Cuts string in place at every separator character; returns a malloc'd array of
// pointers to the fields (the caller frees the array), count receives their
// number. Null on allocation failure.
char** split(char* string, char separator, int* count);
// Frees every string and array the record owns and resets it to its initial
// values (no defaults installed).
void freeConfig();

// Scanner helpers over NUL-terminated text; each returns a position.
char* skipWhitespace(char* p);       // past blanks and tabs
char* skipEndOfLineChars(char* p);   // past carriage returns and line feeds
char* findEndOfLine(char* p);        // to the next CR, LF or NUL
char* skipComments(char* p);         // past comment and empty lines
char* findEndOfKey(char* p);         // to '=', ':', blank, tab or NUL
char* findEndOfValue(char* p);       // to blank, tab or NUL

}  // namespace orv

#endif  // ORV_INSTRUMENT_INJECTOR_CONFIG_H
