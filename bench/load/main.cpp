// quolen-bench-load: runs the whole-service measurements against the service and against the
// baseline server, alternating, and prints one table of the medians and the ratios.
//
//   quolen-bench-load --service PATH --baseline PATH [--runs N] [--phase-ms N] [--warmup-ms N]
//                     [--timeout-ms N] [--only latency,throughput,large,idle,churn]
//                     [--wrap-service "CMD ARGS"] [--wrap-baseline "CMD ARGS"]
//                     [--attach "CMD ARGS {pid}"] [--raw]
//
// With only one of --service and --baseline, that server alone is measured. A wrapper (such as
// "valgrind --tool=callgrind") is put before the server's path; it runs in the server's process,
// so socket activation still reaches the server. --attach starts a profiler on each server once
// it runs, with {pid} replaced by its process ID (perf record -p, strace -p), and waits for it
// to end after the server has.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/load/activated_server.h"
#include "bench/load/measurements.h"
#include "bench/load/report.h"

namespace {

struct Options {
  std::string service, baseline;
  std::vector<std::string> wrapService, wrapBaseline;
  int runs = 5;
  bool raw = false;
  bench::Settings settings;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "quolen-bench-load: " << problem << "\n"
            << "usage: quolen-bench-load --service PATH --baseline PATH [--runs N] [--phase-ms N]\n"
               "         [--warmup-ms N] [--timeout-ms N] [--only latency,throughput,large,idle,"
               "churn]\n"
               "         [--wrap-service \"CMD ARGS\"] [--wrap-baseline \"CMD ARGS\"]\n"
               "         [--attach \"CMD ARGS {pid}\"] [--raw]\n";
  std::exit(2);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

long number(const std::string& text, long low, long high) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < low || value > high) {
    usage("not a number in [" + std::to_string(low) + ", " + std::to_string(high) + "]: " + text);
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--raw") {
      o.raw = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value after " + flag);
    const std::string value = argv[++i];
    if (flag == "--service") {
      o.service = value;
    } else if (flag == "--baseline") {
      o.baseline = value;
    } else if (flag == "--runs") {
      o.runs = static_cast<int>(number(value, 1, 100));
    } else if (flag == "--phase-ms") {
      o.settings.phase = std::chrono::milliseconds(number(value, 10, 600000));
    } else if (flag == "--warmup-ms") {
      o.settings.warmup = std::chrono::milliseconds(number(value, 0, 600000));
    } else if (flag == "--timeout-ms") {
      o.settings.timeout = std::chrono::milliseconds(number(value, 100, 3600000));
    } else if (flag == "--wrap-service") {
      o.wrapService = words(value);
    } else if (flag == "--wrap-baseline") {
      o.wrapBaseline = words(value);
    } else if (flag == "--attach") {
      o.settings.attach = words(value);
    } else if (flag == "--only") {
      auto& s = o.settings;
      s.latency = s.throughput = s.large = s.idle = s.churn = false;
      std::string item;
      for (std::istringstream in(value); std::getline(in, item, ',');) {
        if (item == "latency")
          s.latency = true;
        else if (item == "throughput")
          s.throughput = true;
        else if (item == "large")
          s.large = true;
        else if (item == "idle")
          s.idle = true;
        else if (item == "churn")
          s.churn = true;
        else
          usage("unknown measurement: " + item);
      }
    } else {
      usage("unknown option " + flag);
    }
  }
  if (o.service.empty() && o.baseline.empty()) usage("give --service, --baseline or both");
  return o;
}

void printRaw(const char* who, int run, const bench::Figures& f) {
  std::fprintf(stderr,
               "  %s run %d: latency %.1f/%.1f us, throughput %.0f/%.0f calls/s, large %.2f ms "
               "peak %.1f MiB, idle %.2f/%.2f KiB, churn %.0f/s, exit %.2f ms\n",
               who, run, f.latencyMedianMicros, f.latencyP99Micros, f.throughputOne,
               f.throughputMany, f.largeMillis, f.largePeakBytes / (1024.0 * 1024.0),
               f.idleBytesPerConnection / 1024.0, f.usedBytesPerConnection / 1024.0,
               f.churnPerSecond, f.exitMillis);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const unsigned long files = bench::raiseOpenFileLimit();
  if (options.settings.idle && files < options.settings.idleConnections + 64) {
    std::cerr << "quolen-bench-load: the open-file limit (" << files << ") is below "
              << options.settings.idleConnections + 64 << "; raise the hard limit\n";
    return 2;
  }

  auto command = [](const std::vector<std::string>& wrap, const std::string& path) {
    std::vector<std::string> c = wrap;
    c.push_back(path);
    return c;
  };
  std::vector<bench::Figures> service, baseline;
  bool failed = false;
  for (int run = 1; run <= options.runs; ++run) {
    // The order alternates from run to run, so that drift in the machine favours neither.
    const bool serviceFirst = run % 2 == 1;
    for (int turn = 0; turn < 2; ++turn) {
      const bool isService = (turn == 0) == serviceFirst;
      const std::string& path = isService ? options.service : options.baseline;
      if (path.empty()) continue;
      const char* who = isService ? "service" : "baseline";
      std::fprintf(stderr, "run %d/%d: %s\n", run, options.runs, who);
      auto figures = bench::measureServer(
          command(isService ? options.wrapService : options.wrapBaseline, path), options.settings);
      for (const auto& failure : figures.failures) {
        std::fprintf(stderr, "  %s run %d failed: %s\n", who, run, failure.c_str());
        failed = true;
      }
      if (options.raw) printRaw(who, run, figures);
      (isService ? service : baseline).push_back(std::move(figures));
    }
  }

  if (options.service.empty()) {
    std::cout << bench::renderTable(baseline, {}, options.settings);
  } else {
    std::cout << bench::renderTable(service, baseline, options.settings);
  }
  return failed ? 1 : 0;
}
