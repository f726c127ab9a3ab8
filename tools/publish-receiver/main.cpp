// publish-receiver: a stand-in publish server that decodes probe streams.
//
//   publish-receiver [--port N] [--port-file F] [--json] [--out FILE] [--quiet]
//                    [--summary-file F] [--exit-after-idle SECONDS] [--max-seconds N]
//                    [--packets-only] [--max-record-bytes N] [--raw-dir DIR]
//                    [--file PATH|-]... [--report FILE.html] [--report-text] [--report-top N]
//
// Prints "listening on 127.0.0.1:PORT" on standard error, then one line per
// record (and per connection opened and closed) on standard output or --out.
// SIGINT/SIGTERM, --exit-after-idle or --max-seconds end it with a summary;
// SIGUSR1 prints a summary and goes on. With --file it listens on no port: it
// decodes each saved stream as one connection and ends. --report and
// --report-text add the request report to every summary. Exit code 0, 3 when
// some stream could not be parsed, 2 when it could not start.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/publish-receiver/server.h"

namespace {

void usage(FILE* f) {
  std::fputs(
      "usage: publish-receiver [options]\n"
      "  --port N               listen on 127.0.0.1:N (default: a free port)\n"
      "  --port-file F          write the port number to F\n"
      "  --json                 one JSON object per line\n"
      "  --out FILE             write record lines to FILE instead of stdout\n"
      "  --quiet                no record lines, only errors and summaries\n"
      "  --summary-file F       also write each summary to F\n"
      "  --summary-table        write the summary file as a readable table\n"
      "  --exit-after-idle S    stop after S seconds without traffic\n"
      "  --max-seconds N        stop after N seconds\n"
      "  --packets-only         streams start with a packet header, not the init packet\n"
      "  --max-record-bytes N   longest record accepted (default 16777216)\n"
      "  --raw-dir DIR          also write each connection's bytes to DIR/conn-NNNN.bin\n"
      "  --file PATH            decode a saved stream instead of listening (\"-\": standard\n"
      "                         input); repeat for several, one connection each\n"
      "  --report FILE.html     write the request report as one HTML page at each summary\n"
      "  --report-text          print the request report as tables on standard output\n"
      "  --report-top N         rows per report table (default 10, 1-1000)\n",
      f);
}

bool parseNumber(const char* text, double& out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v >= 0)) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  orv::receiver::ServerOptions opts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "publish-receiver: %s needs a value\n", name);
        std::exit(orv::receiver::kExitSetupFailed);
      }
      return argv[++i];
    };
    auto number = [&](const char* name, double maxValue) {
      const char* v = value(name);
      double d = 0;
      if (!parseNumber(v, d) || d > maxValue) {
        std::fprintf(stderr, "publish-receiver: bad value for %s: %s\n", name, v);
        std::exit(orv::receiver::kExitSetupFailed);
      }
      return d;
    };
    if (a == "--port") {
      opts.port = static_cast<int>(number("--port", 65535));
    } else if (a == "--port-file") {
      opts.portFile = value("--port-file");
    } else if (a == "--json") {
      opts.json = true;
    } else if (a == "--quiet") {
      opts.quiet = true;
    } else if (a == "--out") {
      opts.outFile = value("--out");
    } else if (a == "--summary-file") {
      opts.summaryFile = value("--summary-file");
    } else if (a == "--summary-table") {
      opts.summaryTable = true;
    } else if (a == "--exit-after-idle") {
      opts.exitAfterIdleSeconds = number("--exit-after-idle", 1e9);
    } else if (a == "--max-seconds") {
      opts.maxSeconds = number("--max-seconds", 1e9);
    } else if (a == "--packets-only") {
      opts.start = orv::receiver::StreamStart::Packets;
    } else if (a == "--max-record-bytes") {
      double d = number("--max-record-bytes", 1u << 30);
      if (d < 64) {
        std::fprintf(stderr, "publish-receiver: --max-record-bytes must be at least 64\n");
        return orv::receiver::kExitSetupFailed;
      }
      opts.maxRecordBytes = static_cast<size_t>(d);
    } else if (a == "--raw-dir") {
      opts.rawDir = value("--raw-dir");
    } else if (a == "--file") {
      opts.files.push_back(value("--file"));
    } else if (a == "--report") {
      opts.reportHtml = value("--report");
    } else if (a == "--report-text") {
      opts.reportText = true;
    } else if (a == "--report-top") {
      double d = number("--report-top", 1000);
      if (d < 1) {
        std::fprintf(stderr, "publish-receiver: --report-top must be at least 1\n");
        return orv::receiver::kExitSetupFailed;
      }
      opts.reportTop = static_cast<size_t>(d);
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return orv::receiver::kExitOk;
    } else {
      std::fprintf(stderr, "publish-receiver: unknown option %s\n", a.c_str());
      usage(stderr);
      return orv::receiver::kExitSetupFailed;
    }
  }
  orv::receiver::installSignalHandlers();
  orv::receiver::ReceiverServer server(opts);
  std::string err;
  if (!server.open(err)) {
    std::fprintf(stderr, "publish-receiver: %s\n", err.c_str());
    return orv::receiver::kExitSetupFailed;
  }
  return server.run();
}
