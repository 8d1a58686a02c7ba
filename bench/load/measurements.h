#pragma once

// The whole-service measurements, each against a fresh server process started by socket
// activation:
//   latency     sequential round trips of a 200-byte enhance request on one connection
//   throughput  calls per second with a fixed number in flight, on one connection and on 8
//   large       one enhance request with a 16 MiB transcript: first byte sent to reply, and
//               the server's peak resident memory above its idle level
//   idle        resident memory per connection with 1,000 connections open, idle, and again
//               after one call on each
//   churn       connections opened, used once and closed per second, then the time from the
//               last close to the process's exit
// Each measurement holds one anchor connection open from start to end, as a host would: the
// server exits when its last connection ends, and connections opened after that would wait in
// a backlog nobody accepts from. Every loop is bounded in count and in time.
//
// Thread safety: measureServer() runs on one thread and starts and joins its own helpers.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace bench {

struct Settings {
  std::chrono::milliseconds phase{1500};     // time budget of each timed loop
  std::chrono::milliseconds warmup{200};     // untimed traffic before a timed loop
  std::chrono::milliseconds timeout{20000};  // longest wait for any one reply, connect or exit
  std::size_t requestSize = 200;             // the enhance request document, bytes
  std::size_t inFlight = 64;                 // calls in flight in each throughput figure
  std::size_t connections = 8;               // connections of the second throughput figure
  std::size_t largeTranscript = 16u << 20;   // transcript of the large request, characters
  std::size_t largeRepeats = 3;              // large requests per measurement
  std::size_t idleConnections = 1000;
  bool latency = true, throughput = true, large = true, idle = true, churn = true;
  // A profiler to attach to each server once it runs ("{pid}" is replaced by its process ID),
  // such as "perf record -g -p {pid}" or "strace -f -c -p {pid}"; it must end when the server
  // does. Empty: none.
  std::vector<std::string> attach;
};

inline constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();

// One server's figures from one run; kNotMeasured where a measurement failed or was skipped.
struct Figures {
  double latencyMedianMicros = kNotMeasured;
  double latencyP99Micros = kNotMeasured;
  double throughputOne = kNotMeasured;      // calls per second, one connection
  double throughputMany = kNotMeasured;     // calls per second, Settings::connections connections
  double largeMillis = kNotMeasured;        // first byte sent to reply, median of the repeats
  double largePeakBytes = kNotMeasured;     // peak resident memory above idle, largest repeat
  double largeRequestBytes = kNotMeasured;  // the size of the large request's frame
  double idleBytesPerConnection = kNotMeasured;
  double usedBytesPerConnection = kNotMeasured;  // after one call on each
  double churnPerSecond = kNotMeasured;
  double exitMillis = kNotMeasured;   // last close to the process's end, after the churn
  std::vector<std::string> failures;  // "measurement: what went wrong"
};

// Runs the selected measurements against the server that `command` starts.
Figures measureServer(const std::vector<std::string>& command, const Settings& settings);

}  // namespace bench
