// The settings reference against the code: docs/settings.md is the catalogue's
// own text, every key the native sources read (through the property getters,
// getenv, the command line) and every system property the Java classes read is
// in the catalogue, every catalogue key is read somewhere, the defaults written
// at the call sites are the catalogue's, and the example property file lists
// every key with its default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"

using namespace orv;

namespace {

namespace fs = std::filesystem;

const fs::path kSource = ORV_SOURCE_DIR;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct SourceFile {
  std::string rel;
  std::string text;
};

// Every C++ file of the library (not the tests, tools or benchmarks).
const std::vector<SourceFile>& nativeSources() {
  static std::vector<SourceFile> files = [] {
    std::vector<SourceFile> out;
    for (const char* dir : {"platform", "base", "diag", "events", "publish", "instrument", "core"}) {
      for (const auto& e : fs::recursive_directory_iterator(kSource / dir)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) {
          out.push_back({fs::relative(e.path(), kSource).string(), readAll(e.path())});
        }
      }
    }
    return out;
  }();
  return files;
}

// The text a named string constant or macro stands for, or "" when none of the
// sources defines it as a string literal.
std::string resolveText(const std::string& name) {
  const std::regex def("(?:\\b\\w+::)?\\b" + name + "\\s*(?:\\[\\])?\\s*=\\s*\"([^\"]*)\"|#define\\s+" + name +
                       "\\s+\"([^\"]*)\"");
  for (const SourceFile& f : nativeSources()) {
    std::smatch m;
    if (std::regex_search(f.text, m, def)) return m[1].matched ? m[1].str() : m[2].str();
  }
  return "";
}

// The number a named constant is initialised with, or false.
bool resolveNumber(const std::string& name, long long* out) {
  const std::regex def("(?:\\b\\w+::)?\\b" + name + "\\s*(?:\\{|=)\\s*(-?\\d+)\\s*[;}]");
  for (const SourceFile& f : nativeSources()) {
    std::smatch m;
    if (std::regex_search(f.text, m, def)) {
      *out = std::stoll(m[1].str());
      return true;
    }
  }
  return false;
}

struct Read {
  std::string key;
  std::string where;
  std::string defaultArg;  // as written; "" when the reader takes none
};

// Names of the property readers: the manager's getters and the small wrappers
// around them that take the key as their first argument.
const char kReaders[] =
    "getProperty|getStringProperty|getIntProperty|getLongProperty|getFloatProperty|getInternalProp|"
    "lookupProperty|longProperty|intProperty";

// First arguments that are not keys: the wrappers' own parameter passed on, and
// the bootstrap file's path handed to that file's own key=value reader.
const std::set<std::string> kForwarded = {"key", "bootstrap"};

std::vector<Read> propertyReads(std::vector<std::string>* unresolved) {
  std::vector<Read> reads;
  const std::regex call(std::string("\\b(") + kReaders + ")\\s*\\(\\s*([^,()]*)(?:,\\s*([^,()]*))?\\)");
  for (const SourceFile& f : nativeSources()) {
    for (std::sregex_iterator it(f.text.begin(), f.text.end(), call), end; it != end; ++it) {
      std::string first = (*it)[2].str();
      std::string second = (*it)[3].matched ? (*it)[3].str() : "";
      while (!first.empty() && first.back() == ' ') first.pop_back();
      while (!second.empty() && second.back() == ' ') second.pop_back();
      if (first.empty()) continue;
      // A declaration or definition: "const char* key".
      if (first.find(' ') != std::string::npos || first.find('*') != std::string::npos) continue;
      std::string key;
      if (first.front() == '"') {
        key = first.substr(1, first.size() - 2);
      } else if (kForwarded.count(first) == 0) {
        key = resolveText(first);
        if (key.empty()) unresolved->push_back(f.rel + ": " + (*it)[0].str());
      }
      if (!key.empty()) reads.push_back({key, f.rel, second});
    }
  }
  return reads;
}

TEST(SettingsReferenceTest, TheDocumentIsTheCataloguesText) {
  const std::string expected = settings::markdown();
  const std::string actual = readAll(kSource / "docs" / "settings.md");
  if (actual != expected) {
    const fs::path out = fs::path(ORV_BINARY_DIR) / "settings.md";
    std::ofstream(out, std::ios::binary) << expected;
    ADD_FAILURE() << "docs/settings.md differs from the settings catalogue (base/settings.cpp); the expected "
                     "text is in "
                  << out.string() << ": copy it to docs/settings.md";
  }
}

TEST(SettingsReferenceTest, EveryKeyTheCodeReadsIsInTheCatalogueWithItsDefault) {
  std::vector<std::string> unresolved;
  const std::vector<Read> reads = propertyReads(&unresolved);
  EXPECT_TRUE(unresolved.empty()) << "reader calls whose key is not a string constant:\n"
                                  << ::testing::PrintToString(unresolved);
  ASSERT_GT(reads.size(), 30u) << "the scan found too few readers to be working";
  std::set<std::string> readKeys;
  for (const Read& r : reads) {
    SCOPED_TRACE(r.where + " reads " + r.key);
    readKeys.insert(r.key);
    const settings::Setting* s = settings::find(r.key.c_str());
    ASSERT_NE(s, nullptr) << "read by the code but missing from the settings catalogue and docs/settings.md";
    if (s->kind != settings::Kind::Number || r.defaultArg.empty()) continue;
    long long def = 0;
    bool known = false;
    if (std::regex_match(r.defaultArg, std::regex("-?\\d+L?"))) {
      def = std::stoll(r.defaultArg);
      known = true;
    } else if (std::regex_match(r.defaultArg, std::regex("[A-Za-z_]\\w*"))) {
      known = resolveNumber(r.defaultArg, &def);
    }
    if (known) {
      EXPECT_EQ(def, s->def) << "the default passed (" << r.defaultArg << ") is not the catalogue's";
    }
  }
  // The other way: an entry nothing reads documents a setting that does not exist.
  size_t n = 0;
  const settings::Setting* all = settings::all(&n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(readKeys.count(all[i].key), 1u) << all[i].key << " is in the catalogue but the code never reads it";
  }
}

TEST(SettingsReferenceTest, EveryEnvironmentVariableOptionAndSystemPropertyIsListed) {
  struct Pattern {
    const char* regex;
    settings::SourceKind kind;
  } patterns[] = {
      {"\\bgetenv\\s*\\(\\s*([^()]*?)\\s*\\)", settings::SourceKind::Environment},
      // The identity fields' environment variables, passed to the helper that reads them.
      {"\\bchooseIdentity\\s*\\([^\"();]*(\"[^\"]+\")", settings::SourceKind::Environment},
      {"(\"-D[A-Za-z0-9_.]+=\")", settings::SourceKind::JvmOption},
      {"\\boptions\\s*,\\s*(\"[^\"]+\")", settings::SourceKind::AgentOption},
  };
  size_t found = 0;
  for (const Pattern& p : patterns) {
    const std::regex re(p.regex);
    for (const SourceFile& f : nativeSources()) {
      for (std::sregex_iterator it(f.text.begin(), f.text.end(), re), end; it != end; ++it) {
        std::string name = (*it)[1].str();
        if (name == "envName") continue;  // the helper's parameter; its callers are matched above
        if (name.front() == '"') {
          name = name.substr(1, name.size() - 2);
        } else if (p.kind == settings::SourceKind::Environment) {
          const std::string text = resolveText(name);
          EXPECT_FALSE(text.empty()) << f.rel << ": getenv of " << name << " which is no string constant";
          name = text;
        }
        ++found;
        EXPECT_NE(settings::findSource(p.kind, name.c_str()), nullptr)
            << f.rel << " reads " << name << ", which docs/settings.md does not list";
      }
    }
  }
  EXPECT_GE(found, 10u);

  // The Java classes' system properties; the JVM's own ("java.*") are not settings.
  const std::regex javaRead("\\b(?:System\\.getProperty|Integer\\.getInteger|Long\\.getLong|Boolean\\.getBoolean)"
                            "\\s*\\(\\s*\"([^\"]+)\"");
  size_t javaFound = 0;
  for (const auto& e : fs::recursive_directory_iterator(kSource / "java" / "src")) {
    if (!e.is_regular_file() || e.path().extension() != ".java") continue;
    const std::string text = readAll(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), javaRead), end; it != end; ++it) {
      const std::string key = (*it)[1].str();
      if (key.rfind("java.", 0) == 0) continue;
      ++javaFound;
      const std::string option = "-D" + key + "=";
      EXPECT_TRUE(settings::findSource(settings::SourceKind::JavaProperty, key.c_str()) != nullptr ||
                  settings::findSource(settings::SourceKind::JvmOption, option.c_str()) != nullptr)
          << e.path().filename().string() << " reads the system property " << key
          << ", which docs/settings.md does not list";
    }
  }
  EXPECT_GE(javaFound, 3u);
}

TEST(SettingsReferenceTest, TheExamplePropertyFileShowsEveryKeyWithItsDefault) {
  const std::string text = readAll(kSource / "etc" / "datacollector.properties");
  const std::regex line("^#?([A-Za-z][A-Za-z0-9_.]*)=([^\n]*)$", std::regex::multiline);
  std::map<std::string, int> seen;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    const std::string key = (*it)[1].str();
    const std::string shown = (*it)[2].str();
    ++seen[key];
    const settings::Setting* s = settings::find(key.c_str());
    ASSERT_NE(s, nullptr) << key << " is in etc/datacollector.properties but not in the catalogue";
    std::string expected;
    if (s->kind == settings::Kind::Number) {
      expected = std::to_string(s->def);
    } else if (s->kind != settings::Kind::Presence && std::string(s->text) != "(built in)") {
      expected = s->text;
    }
    EXPECT_EQ(shown, expected) << key;
  }
  size_t n = 0;
  const settings::Setting* all = settings::all(&n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[all[i].key], 1) << all[i].key;
}

}  // namespace
