// Virtual threads end to end (JDK 21+): a JVM runs orvtest.vt.VirtualThreadApp
// with liborvprobe.so loaded; this test is its publish server on 127.0.0.1 and
// checks that every virtual thread is a thread of its own in the stream - its
// own handle, its own nesting, its own CPU time - also when it unmounts in the
// middle of a request and when one carrier runs them all.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/loopback_receiver.h"
#include "tests/support/test_files.h"
#include "tools/publish-receiver/stream_parser.h"

namespace {

using orv::receiver::Record;
using orvtest::readFile;
using orvtest::writeFile;

const char* javaBin() {
  const char* j = getenv("ORV_TEST_JAVA");
  return j != nullptr && *j != '\0' ? j : ORV_JAVA_BIN;
}

struct AppRun {
  std::vector<Record> records;
  std::string error;
  std::string javaOut;
  int javaStatus = -1;
};

std::string makeHome() {
  char tmpl[] = "/tmp/orv_vt_XXXXXX";
  char* d = mkdtemp(tmpl);
  std::string home = d != nullptr ? d : "";
  if (home.empty()) return home;
  mkdir((home + "/etc").c_str(), 0755);
  mkdir((home + "/logs").c_str(), 0755);
  writeFile(home + "/etc/LogMessages", readFile(std::string(ORV_SOURCE_DIR) + "/etc/LogMessages"));
  writeFile(home + "/etc/datacollector.properties",
            "internal.probe.publishing.frequency=200\n"
            "networkagent.publish.frequency=20\n"
            "eventagent.pool.size=2\n"
            "internal.probe.stop.pause=300\n");
  return home;
}

// Runs the application with `jvmOptions` and `appArgs` after the home argument.
AppRun runApp(const std::vector<std::string>& jvmOptions, const std::vector<std::string>& appArgs) {
  AppRun run;
  const std::string home = makeHome();
  int port = 0;
  int lfd = orvtest::listenLoopback(0, 8, &port);
  if (home.empty() || lfd < 0) {
    run.error = "no home directory or no listening socket";
    return run;
  }
  std::vector<std::string> argv = {javaBin(), "-Xcheck:jni", std::string("-agentpath:") + ORV_PROBE_LIB, "-Dam.home=" + home,
                                   "-Dweblogic.Domain=vtnode", "-Dweblogic.Name=vtserver",
                                   "-Dorvela.ps.host=127.0.0.1", "-Dorvela.ps.port=" + std::to_string(port)};
  argv.insert(argv.end(), jvmOptions.begin(), jvmOptions.end());
  argv.insert(argv.end(), {"-cp", ORV_TEST_JAVA_CP, "orvtest.vt.VirtualThreadApp", home});
  argv.insert(argv.end(), appArgs.begin(), appArgs.end());
  const std::string outPath = home + "/java.out";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  orvtest::ReceivedStreams got;
  bool exited = orvtest::receiveFromProcess(lfd, pid, std::chrono::seconds(150), &run.javaStatus, got);
  run.records = std::move(got.records);
  run.error = got.error;
  if (!exited && run.error.empty()) run.error = "the JVM did not finish in time";
  close(lfd);
  run.javaOut = readFile(outPath);
  std::string cleanup = "rm -rf '" + home + "'";
  if (system(cleanup.c_str()) != 0) run.error += " (home not removed)";
  return run;
}

// "TAG a b" lines of the application: a -> b.
std::map<std::string, std::string> printed(const std::string& out, const std::string& tag) {
  std::map<std::string, std::string> values;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(tag + " ", 0) != 0) continue;
    std::istringstream fields(line.substr(tag.size() + 1));
    std::string key, value;
    fields >> key >> value;
    values[key] = value;
  }
  return values;
}

// "handle: kind count, ..." lines, for failure messages.
std::string perThread(const std::vector<Record>& records) {
  std::map<int32_t, std::map<std::string, int>> counts;
  for (const Record& r : records) {
    if (r.isEvent()) counts[r.hasThread ? r.threadHandle : -1][r.kind]++;
  }
  std::string out;
  for (const auto& t : counts) {
    out += std::to_string(t.first) + ":";
    for (const auto& k : t.second) out += " " + k.first + " " + std::to_string(k.second);
    out += "\n";
  }
  return out;
}

constexpr int kThreads = 50;
constexpr int kRequests = 20;

struct Case {
  const char* name;
  std::vector<std::string> jvmOptions;
};

class VirtualThreadRequests : public ::testing::TestWithParam<Case> {};

TEST_P(VirtualThreadRequests, EachVirtualThreadIsAThreadOfItsOwn) {
  const AppRun run = runApp(GetParam().jvmOptions, {"requests", std::to_string(kThreads), std::to_string(kRequests)});
  if (run.javaOut.find("NO VIRTUAL THREADS") != std::string::npos) GTEST_SKIP() << "this JVM has no virtual threads";
  ASSERT_TRUE(run.error.empty()) << run.error << "\n" << run.javaOut;
  ASSERT_TRUE(WIFEXITED(run.javaStatus) && WEXITSTATUS(run.javaStatus) == 0) << run.javaOut;
  ASSERT_NE(run.javaOut.find("STOPPED"), std::string::npos) << run.javaOut;
  EXPECT_EQ(run.javaOut.find("WARNING in native method"), std::string::npos) << run.javaOut;  // -Xcheck:jni

  const std::map<std::string, std::string> handles = printed(run.javaOut, "VT");
  const std::map<std::string, std::string> lookups = printed(run.javaOut, "LOOKUP");
  const std::map<std::string, std::string> states = printed(run.javaOut, "STATUS");
  ASSERT_EQ(handles.size(), static_cast<size_t>(kThreads)) << run.javaOut;
  std::set<int32_t> distinct;
  for (const auto& h : handles) {
    const int32_t handle = std::stoi(h.second);
    EXPECT_NE(handle, 0) << "vt-" << h.first;
    distinct.insert(handle);
    // Found by its name and group while it runs.
    auto found = lookups.find(h.first);
    ASSERT_NE(found, lookups.end()) << "vt-" << h.first;
    EXPECT_EQ(found->second, h.second) << "lookup of vt-" << h.first;
    // The JVM's state of the virtual thread itself: runnable (1) or waiting (2, 3);
    // -1 would be a handle the probe cannot resolve to a live thread.
    auto state = states.find(h.first);
    ASSERT_NE(state, states.end()) << "vt-" << h.first;
    const int s = std::stoi(state->second);
    EXPECT_TRUE(s >= 1 && s <= 3) << "state of vt-" << h.first << ": " << s;
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads)) << "one handle per virtual thread";

  for (const auto& h : handles) {
    SCOPED_TRACE("vt-" + h.first);
    const int32_t handle = std::stoi(h.second);
    // Per request: servlet start (1), JNDI pair (2), SQL pair (2), servlet end (1), in this order.
    const char* const kinds[] = {"DC2PS_SERVLET_REQUEST_START_RECORD", "DC2PS_JNDI_START_RECORD",
                                 "DC2PS_JNDI_END_RECORD",              "DC2PS_SQL_START_RECORD",
                                 "DC2PS_SQL_END_RECORD",               "DC2PS_SERVLET_REQUEST_END_RECORD"};
    const int depths[] = {1, 2, 2, 2, 2, 1};
    std::vector<const Record*> mine;
    for (const Record& r : run.records) {
      if (r.isEvent() && r.hasThread && r.threadHandle == handle) mine.push_back(&r);
    }
    ASSERT_EQ(mine.size(), static_cast<size_t>(kRequests * 6)) << perThread(run.records);
    for (size_t i = 0; i < mine.size(); ++i) {
      const Record& r = *mine[i];
      ASSERT_EQ(r.kind, kinds[i % 6]) << "record " << i;
      const char* field = r.has("servletDepth") ? "servletDepth" : "depth";
      EXPECT_EQ(r.getInt(field, -99), depths[i % 6]) << "record " << i;
      if (i % 6 == 0) {
        EXPECT_EQ(r.getString("url"), "/vt/" + h.first + "/" + std::to_string(i / 6));
      }
    }
  }
  int dropped = 0;
  for (const Record& r : run.records) dropped += r.kind == "DC2PS_DROPPED_RECORD" ? 1 : 0;
  EXPECT_EQ(dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, VirtualThreadRequests,
                         ::testing::Values(Case{"DefaultScheduler", {}},
                                           Case{"OneCarrier", {"-Djdk.virtualThreadScheduler.parallelism=1"}}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// One carrier: A works 1 unit inside its request and unmounts, B works 3 units in
// its own request on the same carrier, A closes its request. Each request's CPU
// is what its own thread worked: B's is three times A's, and each is the same
// work's CPU on a platform thread.
TEST(VirtualThreadCpu, EachRequestCountsOnlyItsOwnThreadsCpu) {
  const AppRun run = runApp({"-Djdk.virtualThreadScheduler.parallelism=1"}, {"cpu", "20"});
  if (run.javaOut.find("NO VIRTUAL THREADS") != std::string::npos) GTEST_SKIP() << "this JVM has no virtual threads";
  ASSERT_TRUE(run.error.empty()) << run.error << "\n" << run.javaOut;
  ASSERT_NE(run.javaOut.find("STOPPED"), std::string::npos) << run.javaOut;
  // Start and end of a request share its thread's handle; each thread has one
  // request open at a time. url -> CPU ns between start and end.
  std::map<std::string, int64_t> cpu;
  std::map<int32_t, std::pair<std::string, int64_t>> startOf;
  for (const Record& r : run.records) {
    if (!r.isEvent() || !r.hasThread) continue;
    if (r.kind == "DC2PS_SERVLET_REQUEST_START_RECORD") {
      startOf[r.threadHandle] = {r.getString("url"), r.getInt("cpuTime", 0)};
    } else if (r.kind == "DC2PS_SERVLET_REQUEST_END_RECORD" && startOf.count(r.threadHandle) == 1) {
      cpu[startOf[r.threadHandle].first] = r.getInt("cpuTime", 0) - startOf[r.threadHandle].second;
    }
  }
  ASSERT_EQ(cpu.size(), 4u) << run.javaOut;
  const double a = static_cast<double>(cpu["/vt/small"]);
  const double b = static_cast<double>(cpu["/vt/big"]);
  const double refSmall = static_cast<double>(cpu["/ref/small"]);
  const double refBig = static_cast<double>(cpu["/ref/big"]);
  ASSERT_GT(refSmall, 1e6) << "the reference work took no measurable CPU";
  ASSERT_GT(a, 0) << run.javaOut;
  // A and B ran back to back on one carrier: their ratio is the ratio of their
  // work (with B's work charged to A as well, it would be 3/4).
  EXPECT_NEAR(b / a, 3.0, 0.3) << "A " << a << " ns, B " << b << " ns";
  // Against the same work on a platform thread a little earlier (the machine's
  // load changes what a unit costs between the two, hence the wider margin).
  EXPECT_NEAR(a / refSmall, 1.0, 0.25) << "A " << a << " ns, reference " << refSmall;
  EXPECT_NEAR(b / refBig, 1.0, 0.25) << "B " << b << " ns, reference " << refBig;
}

}  // namespace
