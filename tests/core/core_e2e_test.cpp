// The probe core in a real JVM under -agentpath (with -Xcheck:jni): the level
// from the MOD file at load, the identity from the command line, and the whole
// life of the probe driven by a fixture application, while this test serves as
// publish server on 127.0.0.1 and decodes the stream with the receiver's parser.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/loopback_receiver.h"
#include "tests/support/test_files.h"
#include "tools/publish-receiver/stream_parser.h"

namespace {

using orvtest::exists;
using orvtest::listDir;
using orvtest::readFile;
using orvtest::writeFile;

// The JVM to run: ORV_TEST_JAVA (one run per installed JDK), else the configured one.
const char* javaBin() {
  const char* j = getenv("ORV_TEST_JAVA");
  return j != nullptr && *j != '\0' ? j : ORV_JAVA_BIN;
}

using orv::receiver::Record;

std::string makeHome() {
  char tmpl[] = "/tmp/orv_core_e2e_XXXXXX";
  char* d = mkdtemp(tmpl);
  if (d == nullptr) return "";
  std::string home = d;
  mkdir((home + "/etc").c_str(), 0755);
  mkdir((home + "/logs").c_str(), 0755);
  mkdir((home + "/lib").c_str(), 0755);
  return home;
}

void prepareHome(const std::string& home, const std::string& properties) {
  writeFile(home + "/etc/LogMessages", readFile(std::string(ORV_SOURCE_DIR) + "/etc/LogMessages"));
  writeFile(home + "/etc/datacollector.properties", properties);
}

struct JavaRun {
  std::string out;                           // standard output and error
  std::map<std::string, std::string> value;  // "KEY value" lines
  int status = -1;
  bool timedOut = false;
  std::vector<Record> records;
  std::string streamError;
  int connections = 0;

  bool exitedCleanly() const { return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  std::string get(const std::string& key) const {
    auto it = value.find(key);
    return it == value.end() ? "<missing>" : it->second;
  }
  long long num(const std::string& key) const {
    auto it = value.find(key);
    return it == value.end() ? -1 : std::atoll(it->second.c_str());
  }
};

// Runs `java [jvmArgs] orvtest.core.CoreApp [appArgs]` in `home` with the extra
// environment, serving as publish server when `serve` is set, within `limit`.
JavaRun runJava(const std::string& home, const std::vector<std::string>& jvmArgs,
                const std::vector<std::string>& appArgs, const std::vector<std::string>& env, bool serve,
                std::chrono::seconds limit, const char* mainClass = "orvtest.core.CoreApp") {
  JavaRun run;
  int lfd = -1;
  int port = 1;  // nothing listens there when not serving
  if (serve) {
    lfd = orvtest::listenLoopback(0, 8, &port);
    if (lfd < 0) {
      run.streamError = "cannot listen on 127.0.0.1";
      return run;
    }
  }
  std::vector<std::string> argv = {javaBin(), "-Xcheck:jni", "-Xmx128m"};
  argv.insert(argv.end(), jvmArgs.begin(), jvmArgs.end());
  argv.push_back("-Dorvela.ps.host=127.0.0.1");
  argv.push_back("-Dorvela.ps.port=" + std::to_string(port));
  argv.push_back("-cp");
  argv.push_back(ORV_TEST_JAVA_CP);
  argv.push_back(mainClass);
  argv.insert(argv.end(), appArgs.begin(), appArgs.end());

  std::string outPath = home + "/java.out";
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(home.c_str()) != 0) _exit(126);
    for (const char* v : {"am.home", "am.nodename", "am.appserver", "am.profilename"}) unsetenv(v);
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execv(javaBin(), cargv.data());
    _exit(127);
  }

  orvtest::ReceivedStreams got;
  run.timedOut = !orvtest::receiveFromProcess(lfd, pid, limit, &run.status, got);
  run.records = std::move(got.records);
  run.streamError = got.error;
  run.connections = got.connections;
  if (lfd >= 0) close(lfd);
  run.out = readFile(outPath);
  std::istringstream in(run.out);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    if (sp != std::string::npos && sp > 0 && isupper(static_cast<unsigned char>(line[0]))) {
      run.value[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  return run;
}

std::string agentOption(const char* options = nullptr) {
  std::string a = std::string("-agentpath:") + ORV_PROBE_LIB;
  if (options != nullptr) a += std::string("=") + options;
  return a;
}

// Problems that -Xcheck:jni or the JVM print, and crashes.
void expectNoJvmComplaints(const JavaRun& run) {
  for (const char* bad : {"WARNING in native method", "FATAL ERROR", "hs_err_pid", "SIGSEGV"}) {
    EXPECT_EQ(run.out.find(bad), std::string::npos) << bad << "\n" << run.out;
  }
}

std::string logText(const std::string& home) {
  std::string all;
  for (const std::string& n : listDir(home + "/logs")) all += readFile(home + "/logs/" + n);
  return all;
}

// ---------------------------------------------------------------------------

TEST(CoreLoad, LevelFromTheModFileAtLoad) {
  struct Case {
    const char* what;
    const char* modContents;  // null: no file
    const char* agentOptions;
    long long level;
  };
  const Case cases[] = {
      {"missing MOD file", nullptr, nullptr, 1002},
      {"MOD file holding 7, debug=on", "7", "debug=on", 1002},
      {"MOD file holding 1003", "1003", nullptr, 1003},
      {"empty MOD file", "", "debug=onwards", 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string home = makeHome();
    ASSERT_FALSE(home.empty());
    prepareHome(home, "");
    std::string mod = home + "/etc/am.mod";
    if (c.modContents != nullptr) writeFile(mod, c.modContents);
    JavaRun run = runJava(home, {agentOption(c.agentOptions), "-Dam.home=" + home}, {"level"}, {}, false,
                          std::chrono::seconds(60));
    ASSERT_TRUE(run.exitedCleanly()) << run.out;
    EXPECT_EQ(run.num("LEVEL_AT_LOAD"), c.level) << run.out;
    EXPECT_EQ(run.get("ENABLED_AT_LOAD"), "false");
    EXPECT_EQ(run.get("JVMPI_AT_LOAD"), "true");
    EXPECT_EQ(run.get("DONE"), "true");
    EXPECT_NE(logText(home).find("using modfile: '" + mod + "'"), std::string::npos) << logText(home);
    // The file is created only when missing, and never rewritten.
    EXPECT_EQ(readFile(mod), c.modContents != nullptr ? c.modContents : "2");
    expectNoJvmComplaints(run);
    std::string cmd = "rm -rf '" + home + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
}

TEST(CoreLoad, UnsafeNamesFallBackAndTheCommandLineHomeWins) {
  std::string home = makeHome();
  ASSERT_FALSE(home.empty());
  prepareHome(home, "");
  JavaRun run = runJava(home,
                        {agentOption(), "-Dam.home=" + home, "-Dweblogic.Domain=a/b", "-Dweblogic.Name=.x"},
                        {"level"}, {"am.home=/nonexistent/orv-home"}, false, std::chrono::seconds(60));
  ASSERT_TRUE(run.exitedCleanly()) << run.out;
  EXPECT_EQ(run.num("LEVEL_AT_LOAD"), 1002);
  // The log lands under the command line's home, named with the defaults.
  std::vector<std::string> logs = listDir(home + "/logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("defaultnode.appserver.", 0), 0u) << logs[0];
  EXPECT_TRUE(exists(home + "/etc/am.mod"));
  EXPECT_TRUE(exists(home + "/lib/monitored/appserver"));
  EXPECT_FALSE(exists(home + "/lib/monitored/.x"));
  EXPECT_FALSE(exists("/nonexistent/orv-home"));
  // The bootstrap native was registered when the JVM's initialisation was done.
  EXPECT_NE(logText(home).find("Successfully registered defineNativeMethodsForClassNative"), std::string::npos)
      << logText(home);
  expectNoJvmComplaints(run);
  std::string cmd = "rm -rf '" + home + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// One run through the whole life of the probe. The stop pause is an upper bound
// (here the largest the setting allows, a minute): it ends as soon as no
// recording is in progress.
TEST(CoreLifecycle, FromLoadToShutdownInOrder) {
  constexpr long long kPauseMillis = 60000;
  std::string home = makeHome();
  ASSERT_FALSE(home.empty());
  prepareHome(home,
              "internal.probe.publishing.frequency=200\n"
              "networkagent.publish.frequency=20\n"
              "internal.probe.stop.pause=" +
                  std::to_string(kPauseMillis) + "\n");
  JavaRun run = runJava(home,
                        {agentOption(), "-Dam.home=" + home, "-Dweblogic.Domain=corenode",
                         "-Dweblogic.Name=coreserver"},
                        // The application calls the server its own way: the init
                        // record names it so, the probe's files keep their name.
                        {"lifecycle", home, "corenode", "coreserver-java"}, {}, true, std::chrono::seconds(120));
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_TRUE(run.exitedCleanly()) << run.out;
  EXPECT_TRUE(run.streamError.empty()) << run.streamError;
  const std::string mod = home + "/etc/corenode.coreserver.mod";

  // At load: level from the (missing, now created) MOD file, probe disabled.
  EXPECT_EQ(run.num("LEVEL_AT_LOAD"), 1002);
  EXPECT_EQ(run.get("ENABLED_AT_LOAD"), "false");
  EXPECT_EQ(run.get("SETMOD_WHILE_DISABLED"), "false");
  EXPECT_EQ(readFile(mod), "2");

  // Custom service and configuration: the facts come back.
  EXPECT_EQ(run.get("CUSTOM_SERVICE_START"), "true");
  EXPECT_EQ(run.get("INITIALIZE"), "true");
  EXPECT_EQ(run.get("PROCESS_ID"), run.get("REAL_PID"));
  EXPECT_EQ(run.get("GET_PROCESS_ID"), run.get("REAL_PID"));
  EXPECT_GE(run.num("CPUS"), 1);
  EXPECT_GT(run.num("TOTAL_MEMORY"), 1LL << 24);
  EXPECT_EQ(run.num("PROBE_LEVEL"), 2);
  EXPECT_EQ(run.get("MOD_FILE"), mod);
  EXPECT_EQ(run.get("CPU_TYPE"), "i686");

  // Started: both pools ready, then the level can change.
  EXPECT_EQ(run.get("ENABLED"), "true") << run.out;
  EXPECT_EQ(run.get("SETMOD_1003"), "true");
  EXPECT_EQ(run.num("LEVEL_AFTER_1003"), 1003);
  EXPECT_EQ(run.get("SETMOD_SAME"), "false");
  EXPECT_EQ(run.get("SETMOD_1000"), "false");
  EXPECT_EQ(run.get("SETMOD_0"), "false");
  EXPECT_EQ(run.get("SETMOD_4"), "false");
  EXPECT_EQ(run.num("LEVEL_AFTER_REJECTS"), 1003);
  EXPECT_EQ(run.get("SETMOD_1002"), "true");
  EXPECT_EQ(run.get("INCLUDE_EXCLUDE"), "true");

  // Probe-system natives.
  EXPECT_GE(run.num("MAX_MICROS"), 0);
  EXPECT_LT(run.num("MAX_MICROS"), 1000000);
  EXPECT_GT(run.num("THREAD_ID"), 0);
  EXPECT_EQ(run.get("THREAD_ID"), run.get("GET_ENV"));
  EXPECT_EQ(run.get("ARGV_HAS_AGENTPATH"), "true");
  EXPECT_EQ(run.get("BCM_LOCK_RUNTIME"), "true");
  EXPECT_EQ(run.get("BCM_UNKNOWN"), "true");
  EXPECT_EQ(run.get("BCM_NULLS"), "true");

  // Stop: disabled at once, a pause only while recordings are in progress (the
  // stop returned at all), agents end, shutdown.
  EXPECT_GE(run.num("STOP_MILLIS"), 0);
  EXPECT_LT(run.num("STOP_MILLIS"), kPauseMillis);
  EXPECT_NE(logText(home).find("(upper bound 60000 ms), recordings in progress: 0"), std::string::npos);
  EXPECT_EQ(run.get("ENABLED_AFTER_STOP"), "false");
  EXPECT_EQ(run.get("SETMOD_AFTER_STOP"), "false");
  EXPECT_EQ(run.get("AGENTS_ENDED"), "true");
  EXPECT_GE(run.num("LATE_STOP_MILLIS"), 0);
  EXPECT_LT(run.num("LATE_STOP_MILLIS"), kPauseMillis);
  EXPECT_EQ(run.get("DONE"), "true");
  expectNoJvmComplaints(run);

  // The log tells the order of the life and the bootstrap registrations.
  std::string log = logText(home);
  const char* order[] = {"Successfully registered defineNativeMethodsForClassNative",
                         "Native Custom Service initialization successful",
                         "Native Probe started successfully",
                         "Successfully registered native methods for com.orvela.probe.lock.LockAnalysisRuntime",
                         "No native method registration for class java.lang.String",
                         "Native methods registration for class java.lang.String failed.",
                         "Native Probe stopping",
                         "Native Probe stopped successfully",
                         "Native Custom Service shutdown complete"};
  size_t at = 0;
  for (const char* line : order) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }

  // On the wire: the init records, and the sampling record with the first four
  // of the six rates, from the thread that set them.
  ASSERT_GE(run.connections, 1);
  ASSERT_GE(run.records.size(), 2u);
  EXPECT_EQ(run.records[0].kind, "DC2PS_INIT_RECORD");
  EXPECT_EQ(run.records[1].kind, "DC2PS_INIT_J2EE_RECORD");
  EXPECT_EQ(run.records[1].getString("nodeName"), "corenode");
  EXPECT_EQ(run.records[1].getString("appServerName"), "coreserver-java");
  EXPECT_NE(logText(home).find("The stream names this server 'coreserver-java', as the application does; the "
                               "probe's files name it 'coreserver'"),
            std::string::npos);
  bool sampled = false;
  for (const Record& r : run.records) {
    if (r.kind != "DC2PS_SAMPLING_RATE_RECORD" || r.getInt("probeLevels[0]") != 5) continue;
    sampled = true;
    EXPECT_EQ(r.getInt("probeLevels[1]"), 6);
    EXPECT_EQ(r.getInt("probeLevels[2]"), 7);
    EXPECT_EQ(r.getInt("probeLevels[3]"), 8);
    EXPECT_EQ(r.getInt("useDefault"), 0);
    if (r.hasThread) {
      EXPECT_EQ(r.threadHandle, run.num("SAMPLING_THREAD"));
    }
  }
  EXPECT_TRUE(sampled) << "no sampling record with the rates 5, 6, 7, 8";

  std::string cmd = "rm -rf '" + home + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

// Web applications that each carry the probe's classes (their own class loader,
// as with the kit jar in WEB-INF/lib) share the one probe of the JVM: stopping
// one leaves the probe recording for the other, the last one's stop stops it, a
// redeployed application starts it again and logs again, every request of a
// deployed application is on the wire, and no stopped application's class loader
// stays reachable.
TEST(CoreLifecycle, ApplicationsSharingTheProbeAndRedeploys) {
  constexpr int kRedeploys = 5;
  std::string home = makeHome();
  ASSERT_FALSE(home.empty());
  prepareHome(home,
              "internal.probe.publishing.frequency=200\n"
              "networkagent.publish.frequency=20\n");
  std::string cp = ORV_TEST_JAVA_CP;
  std::string kit = cp.substr(0, cp.find(':'));
  JavaRun run = runJava(home, {agentOption(), "-Dam.home=" + home},
                        {kit, home, "corenode", "coreserver", std::to_string(kRedeploys)}, {}, true,
                        std::chrono::seconds(240), "orvtest.core.RedeployApp");
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_TRUE(run.exitedCleanly()) << run.out;
  EXPECT_TRUE(run.streamError.empty()) << run.streamError;
  EXPECT_EQ(run.get("START_A"), "true") << run.out;
  EXPECT_EQ(run.get("START_B"), "true") << run.out;
  EXPECT_EQ(run.get("ENABLED_AFTER_A"), "true") << "the first application's stop stopped the probe for both";
  EXPECT_LT(run.num("STOP_A_MILLIS"), 5000) << "a stop that leaves the probe running waits for nothing";
  EXPECT_EQ(run.get("ENABLED_AFTER_B"), "false");
  EXPECT_EQ(run.num("REDEPLOYS_STARTED"), kRedeploys);
  EXPECT_EQ(run.num("LOADERS_COLLECTED"), run.num("LOADERS")) << "a stopped application's class loader is pinned";
  expectNoJvmComplaints(run);

  // Every request of a deployed application arrived (or is counted as dropped).
  std::map<std::string, long long> starts;
  long long dropped = 0;
  for (const Record& r : run.records) {
    if (r.kind == "DC2PS_SERVLET_REQUEST_START_RECORD") ++starts[r.getString("request_name")];
    if (r.kind == "DC2PS_DROPPED_RECORD") dropped += r.getInt("dropRecStartCnt");
  }
  EXPECT_EQ(starts["A"] + starts["B"] + starts["C"] + dropped, 50 + 150 + 10 * kRedeploys) << run.out;
  EXPECT_EQ(starts["B"] + dropped >= 150, true);

  // The log is open again after each redeploy: one start line per start.
  std::string log = logText(home);
  size_t startLines = 0;
  for (size_t at = log.find("Native Probe started successfully"); at != std::string::npos;
       at = log.find("Native Probe started successfully", at + 1)) {
    ++startLines;
  }
  EXPECT_EQ(startLines, static_cast<size_t>(1 + kRedeploys)) << log;
  EXPECT_EQ(log.find("is already running"), std::string::npos) << log;
}
