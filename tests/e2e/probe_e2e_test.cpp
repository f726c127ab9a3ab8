// The probe end to end: a JVM runs a scripted application with liborvprobe.so
// loaded through -agentpath; this test is its publish server on 127.0.0.1 and
// decodes the stream with the receiver's parser, then checks the scripted
// thread's records one by one and the totals of the background threads.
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

using orvtest::listDir;
using orvtest::readFile;
using orvtest::writeFile;

// The JVM to run: ORV_TEST_JAVA (one run per installed JDK), else the configured one.
const char* javaBin() {
  const char* j = getenv("ORV_TEST_JAVA");
  return j != nullptr && *j != '\0' ? j : ORV_JAVA_BIN;
}

using orv::receiver::Record;

constexpr int kBackgroundThreads = 3;
constexpr int kPairsPerThread = 300;

std::string makeTempDir() {
  char tmpl[] = "/tmp/orv_e2e_XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

struct ProbeRun {
  std::vector<Record> records;
  std::string error;
  std::string javaOut;
  int javaStatus = -1;
  int connections = 0;
};

// Serves one probe run: listens, starts the JVM, reads every connection until
// the JVM has exited and its connections are closed (bounded by `limit`).
ProbeRun serveProbeRun(const std::string& home, std::chrono::seconds limit) {
  ProbeRun run;
  int port = 0;
  int lfd = orvtest::listenLoopback(0, 8, &port);
  if (lfd < 0) {
    run.error = "cannot listen on 127.0.0.1";
    return run;
  }

  std::string outPath = home + "/java.out";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::string agent = std::string("-agentpath:") + ORV_PROBE_LIB;
    std::string amHome = "-Dam.home=" + home;
    std::string psPort = "-Dorvela.ps.port=" + std::to_string(port);
    std::string bg = std::to_string(kBackgroundThreads);
    std::string pairs = std::to_string(kPairsPerThread);
    execl(javaBin(), javaBin(), "-Xcheck:jni", agent.c_str(), amHome.c_str(), "-Dweblogic.Domain=e2enode",
          "-Dweblogic.Name=e2eserver", "-Dorvela.ps.host=127.0.0.1", psPort.c_str(), "-cp", ORV_TEST_JAVA_CP,
          "orvtest.e2e.ScriptedApp", home.c_str(), bg.c_str(), pairs.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  orvtest::ReceivedStreams got;
  bool exited = orvtest::receiveFromProcess(lfd, pid, limit, &run.javaStatus, got);
  run.records = std::move(got.records);
  run.error = got.error;
  run.connections = got.connections;
  if (!exited && run.error.empty()) run.error = "the JVM did not finish in time";
  close(lfd);
  run.javaOut = readFile(outPath);
  return run;
}

// The numbers the application printed after a tag ("SCRIPTED 7").
std::vector<std::string> printed(const std::string& out, const std::string& tag) {
  std::vector<std::string> values;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(tag + " ", 0) == 0) values.push_back(line.substr(tag.size() + 1));
  }
  return values;
}

class ProbeEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = makeTempDir();
    mkdir((home_ + "/etc").c_str(), 0755);
    mkdir((home_ + "/logs").c_str(), 0755);
    writeFile(home_ + "/etc/LogMessages", readFile(std::string(ORV_SOURCE_DIR) + "/etc/LogMessages"));
    writeFile(home_ + "/etc/datacollector.properties",
              "internal.probe.publishing.frequency=200\n"
              "networkagent.publish.frequency=20\n"
              "networkagent.buffer.limit=50\n"
              "eventagent.pool.size=2\n"
              "internal.probe.stop.pause=300\n");
    run_ = new ProbeRun(serveProbeRun(home_, std::chrono::seconds(150)));
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }

  static std::vector<const Record*> eventsOf(int32_t handle) {
    std::vector<const Record*> out;
    for (const Record& r : run_->records) {
      if (r.isEvent() && r.hasThread && r.threadHandle == handle) out.push_back(&r);
    }
    return out;
  }

  static std::string home_;
  static ProbeRun* run_;
};

std::string ProbeEndToEnd::home_;
ProbeRun* ProbeEndToEnd::run_ = nullptr;

TEST_F(ProbeEndToEnd, StreamIsWellFormedAndTheJvmStopsCleanly) {
  ASSERT_TRUE(run_->error.empty()) << run_->error << "\n" << run_->javaOut;
  EXPECT_TRUE(WIFEXITED(run_->javaStatus) && WEXITSTATUS(run_->javaStatus) == 0) << run_->javaOut;
  EXPECT_NE(run_->javaOut.find("STOPPED"), std::string::npos) << run_->javaOut;
  EXPECT_EQ(run_->javaOut.find("NOT READY"), std::string::npos) << run_->javaOut;
  ASSERT_GE(run_->connections, 1);
  ASSERT_GE(run_->records.size(), 2u);
  EXPECT_EQ(run_->records[0].kind, "DC2PS_INIT_RECORD");
  EXPECT_EQ(run_->records[1].kind, "DC2PS_INIT_J2EE_RECORD");
  EXPECT_EQ(run_->records[1].getString("nodeName"), "e2enode");
  EXPECT_EQ(run_->records[1].getString("appServerName"), "e2eserver");
}

// The application's console belongs to the application: the probe puts one
// start-up line there (version and log file) and everything else in its log,
// also the lines of a correlated call and of the load-time set-up.
TEST_F(ProbeEndToEnd, TheConsoleCarriesOnlyTheStartUpLine) {
  ASSERT_TRUE(run_->error.empty()) << run_->error;
  const std::string startUp = "[AM]: Using log file: " + home_ + "/logs/e2enode.e2eserver.";
  int startUpLines = 0;
  std::string others;
  std::istringstream in(run_->javaOut);
  std::string line;
  while (std::getline(in, line)) {
    bool appLine = false;
    for (const char* tag : {"SCRIPTED ", "TOKEN ", "BACKGROUND ", "STOPPED"}) {
      if (line.rfind(tag, 0) == 0) appLine = true;
    }
    if (appLine) continue;
    if (line.rfind(startUp, 0) == 0 && line.find(".datacollector.log (orvprobe ") != std::string::npos) {
      ++startUpLines;
    } else {
      others += line + "\n";
    }
  }
  EXPECT_EQ(startUpLines, 1) << run_->javaOut;
  EXPECT_EQ(others, "") << "lines on the console besides the start-up line";
  // What used to reach the console is in the log.
  std::string log;
  for (const std::string& name : listDir(home_ + "/logs")) log += readFile(home_ + "/logs/" + name);
  EXPECT_NE(log.find("using modfile: '" + home_ + "/etc/e2enode.e2eserver.mod'"), std::string::npos);
  EXPECT_EQ(log.find("INFO: INFO"), std::string::npos);
}

TEST_F(ProbeEndToEnd, ScriptedThreadArrivesRecordByRecord) {
  ASSERT_TRUE(run_->error.empty()) << run_->error;
  std::vector<std::string> ids = printed(run_->javaOut, "SCRIPTED");
  ASSERT_EQ(ids.size(), 1u) << run_->javaOut;
  int32_t handle = std::stoi(ids[0]);
  ASSERT_GT(handle, 0);
  std::vector<std::string> tokens = printed(run_->javaOut, "TOKEN");
  ASSERT_EQ(tokens.size(), 1u);

  std::vector<const Record*> ev = eventsOf(handle);
  struct Expect {
    const char* kind;
    int depth;  // -1: not checked
  };
  const Expect expected[] = {
      {"DC2PS_SERVLET_REQUEST_START_RECORD", 1}, {"DC2PS_JNDI_START_RECORD", 2},
      {"DC2PS_JNDI_END_RECORD", 2},              {"DC2PS_SQL_START_RECORD", 2},
      {"DC2PS_SQL_END_RECORD", 2},               {"DC2PS_GPS_REQUEST_INVOKE_START_RECORD", -1},
      {"DC2PS_GPS_REQUEST_INVOKE_END_RECORD", -1}, {"DC2PS_SERVLET_REQUEST_END_RECORD", 1},
  };
  ASSERT_EQ(ev.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i]->kind, expected[i].kind);
    if (expected[i].depth >= 0) {
      const char* field = ev[i]->has("servletDepth") ? "servletDepth" : "depth";
      EXPECT_EQ(ev[i]->getInt(field, -99), expected[i].depth);
    }
  }
  // Texts of the servlet start, the JNDI and SQL starts.
  EXPECT_EQ(ev[0]->getString("request_name"), "ScriptedServlet");
  EXPECT_EQ(ev[0]->getString("application_name"), "e2eapp");
  EXPECT_EQ(ev[0]->getString("url"), "/e2e/scripted?id=1");
  EXPECT_EQ(ev[0]->getString("userName"), "tester");
  EXPECT_EQ(ev[1]->getString("providerURL"), "t3://e2e:7001");
  EXPECT_EQ(ev[1]->getString("lookupName"), "java:comp/env/jdbc/E2E");
  EXPECT_EQ(ev[3]->getString("data_source_name"), "E2EDS");
  EXPECT_EQ(ev[3]->getString("sql"), "SELECT name FROM e2e WHERE id = 1");
  // The correlation token: the same four bytes the Java side was handed.
  EXPECT_EQ(hex(ev[5]->getBytes("token")), tokens[0]);
  // Time goes forward through the script.
  for (size_t i = 1; i < ev.size(); ++i) {
    uint64_t prev = ev[i - 1]->getUnsigned("timeSec") * 1000000 + ev[i - 1]->getUnsigned("timeUSec");
    uint64_t cur = ev[i]->getUnsigned("timeSec") * 1000000 + ev[i]->getUnsigned("timeUSec");
    EXPECT_LE(prev, cur) << "record " << i;
  }
}

TEST_F(ProbeEndToEnd, BackgroundThreadsDeliverEveryPairInOrder) {
  ASSERT_TRUE(run_->error.empty()) << run_->error;
  std::vector<std::string> ids = printed(run_->javaOut, "BACKGROUND");
  ASSERT_EQ(ids.size(), static_cast<size_t>(kBackgroundThreads)) << run_->javaOut;
  for (const std::string& id : ids) {
    int32_t handle = std::stoi(id);
    std::map<std::string, int> perKind;
    std::vector<const Record*> ev = eventsOf(handle);
    int expectNext = 0;  // the url of the n-th servlet start is "/bg/n"
    for (const Record* r : ev) {
      perKind[r->kind]++;
      if (r->kind == "DC2PS_SERVLET_REQUEST_START_RECORD") {
        EXPECT_EQ(r->getString("url"), "/bg/" + std::to_string(expectNext)) << "thread " << handle;
        expectNext++;
      }
    }
    EXPECT_EQ(perKind["DC2PS_SERVLET_REQUEST_START_RECORD"], kPairsPerThread) << "thread " << handle;
    EXPECT_EQ(perKind["DC2PS_SERVLET_REQUEST_END_RECORD"], kPairsPerThread) << "thread " << handle;
    EXPECT_EQ(perKind["DC2PS_SQL_START_RECORD"], kPairsPerThread) << "thread " << handle;
    EXPECT_EQ(perKind["DC2PS_SQL_END_RECORD"], kPairsPerThread) << "thread " << handle;
    EXPECT_EQ(perKind["DC2PS_DROPPED_RECORD"], 0) << "thread " << handle;
  }
}

// Every setting value once reported as aborting the JVM (pool sizes), starving
// delivery (buffer and queue limits, packet size, periods, reconnection every
// period) or hanging stop, all in one file: each is refused with a warning naming
// it, its default is used, and the run delivers and stops as usual.
TEST(ProbeWithBadSettings, EveryBadValueFallsBackToItsDefaultAndTheRunDelivers) {
  const std::string home = makeTempDir();
  ASSERT_FALSE(home.empty());
  mkdir((home + "/etc").c_str(), 0755);
  mkdir((home + "/logs").c_str(), 0755);
  writeFile(home + "/etc/LogMessages", readFile(std::string(ORV_SOURCE_DIR) + "/etc/LogMessages"));
  const char* const bad[] = {
      "eventagent.pool.size=2147483647",
      "networkagent.pool.size=2147483647",
      "networkagent.buffer.limit=-1",
      "internal.probe.event.queue.size.limit=-1",
      "internal.probe.event.packet.size=2147483647",
      "internal.probe.publishing.frequency=2147483647",
      "networkagent.publish.frequency=2147483647",
      "networkagent.socket.resettime=1",
      "internal.probe.stop.pause=2147483647",
  };
  std::string props;
  for (const char* line : bad) props += std::string(line) + "\n";
  writeFile(home + "/etc/datacollector.properties", props);

  const ProbeRun run = serveProbeRun(home, std::chrono::seconds(120));
  ASSERT_TRUE(run.error.empty()) << run.error << "\n" << run.javaOut;
  EXPECT_TRUE(WIFEXITED(run.javaStatus) && WEXITSTATUS(run.javaStatus) == 0) << run.javaOut;
  EXPECT_NE(run.javaOut.find("STOPPED"), std::string::npos) << run.javaOut;
  std::vector<std::string> ids = printed(run.javaOut, "SCRIPTED");
  ASSERT_EQ(ids.size(), 1u) << run.javaOut;
  const int32_t handle = std::stoi(ids[0]);
  int scripted = 0;
  for (const Record& r : run.records) {
    if (r.isEvent() && r.hasThread && r.threadHandle == handle) ++scripted;
  }
  EXPECT_EQ(scripted, 8);

  std::string log;
  const std::string cmd = "cat '" + home + "/logs/'e2enode.e2eserver.*datacollector.log 2>/dev/null";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) log.append(buf, n);
    pclose(p);
  }
  for (const char* line : bad) {
    EXPECT_NE(log.find(std::string("setting ") + line + " is not valid"), std::string::npos) << line;
  }
  std::string cleanup = "rm -rf '" + home + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
