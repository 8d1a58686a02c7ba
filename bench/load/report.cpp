/*
 * Builds the Markdown table that compares the service's figures with the baseline's. Each Row
 * pairs a label with an extractor that turns a Figures value into the unit shown, a precision, and
 * a Goal with its bound. renderTable applies every row to every run and takes three medians: the
 * service values, the baseline values and the per-run ratios. describeGoal and judge then turn the
 * goal into target text and a yes/no verdict. The large request's size in MiB, itself a median
 * over all runs, feeds the peak-per-request goal.
 */
#include "bench/load/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace bench {
namespace {

// How a row is judged: against the median service/baseline ratio, against the service median
// alone, or against the bound times the large request's size in MiB; none leaves the target and
// the verdict empty.
enum class Goal { none, ratioAtMost, ratioAtLeast, valueAtMost, peakPerRequestAtMost };

struct Row {
  std::string name;
  std::function<double(const Figures&)> value;  // in the unit the table shows
  int decimals;
  Goal goal;
  double bound;  // the ratio, the value, or the multiple of the request's size
};

// NaN, the kNotMeasured marker, prints as "n/a", so failed or skipped figures stay visible in the
// table.
std::string format(double value, int decimals) {
  if (std::isnan(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string describeGoal(const Row& row, double requestMiB) {
  switch (row.goal) {
    case Goal::none:
      return "";
    case Goal::ratioAtMost:
      return "ratio <= " + format(row.bound, 1);
    case Goal::ratioAtLeast:
      return "ratio >= " + format(row.bound, 1);
    case Goal::valueAtMost:
      return "service <= " + format(row.bound, 0);
    case Goal::peakPerRequestAtMost:
      // With bound 3 and a 16 MiB request this reads "service <= 3 x request (48.0)".
      return "service <= " + format(row.bound, 0) + " x request (" +
             format(row.bound * requestMiB, 1) + ")";
  }
  return "";
}

// "yes", "no", or "" where there is nothing to judge.
std::string judge(const Row& row, double service, double ratio, double requestMiB) {
  // A NaN input gives an empty verdict rather than "no"; every comparison with NaN is false, so
  // without this check a missing figure would read as a failure.
  auto verdict = [](double x, bool ok) -> std::string {
    return std::isnan(x) ? "" : ok ? "yes" : "no";
  };
  switch (row.goal) {
    case Goal::none:
      return "";
    case Goal::ratioAtMost:
      return verdict(ratio, ratio <= row.bound);
    case Goal::ratioAtLeast:
      return verdict(ratio, ratio >= row.bound);
    case Goal::valueAtMost:
      return verdict(service, service <= row.bound);
    case Goal::peakPerRequestAtMost:
      // The NaN test is on the request size when that is unknown, otherwise on the service value,
      // so either missing input gives no verdict. For example, bound 3, request 16 MiB and peak 40
      // MiB give 40 <= 48, so "yes".
      return verdict(std::isnan(requestMiB) ? requestMiB : service,
                     service <= row.bound * requestMiB);
  }
  return "";
}

}  // namespace

double medianOf(std::vector<double> values) {
  // NaN entries are dropped first so a failed run does not count; the vector is taken by value, so
  // sorting leaves the caller's copy alone.
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return kNotMeasured;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An even count averages the two middle values: {1, 3, 5, 7} gives (3 + 5) / 2 = 4.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string renderTable(const std::vector<Figures>& service, const std::vector<Figures>& baseline,
                        const Settings& settings) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const std::string inFlight = std::to_string(settings.inFlight);
  const std::string connections = std::to_string(settings.connections);
  const std::string largeMiB = format(static_cast<double>(settings.largeTranscript) / kMiB, 0);
  const std::string idle = std::to_string(settings.idleConnections);
  // Ratios are service over baseline, so figures where lower is better use ratioAtMost and those
  // where higher is better use ratioAtLeast; per-connection memory is judged in KiB against an
  // absolute bound of 16.
  const std::vector<Row> rows = {
      {"1. sequential round trip, median (us)",
       [](const Figures& f) { return f.latencyMedianMicros; }, 1, Goal::ratioAtMost, 1.3},
      {"1. sequential round trip, p99 (us)", [](const Figures& f) { return f.latencyP99Micros; }, 1,
       Goal::ratioAtMost, 2.0},
      {"2. throughput, 1 connection, " + inFlight + " in flight (calls/s)",
       [](const Figures& f) { return f.throughputOne; }, 0, Goal::ratioAtLeast, 0.6},
      {"2. throughput, " + connections + " connections, " + inFlight +
           " in flight in all (calls/s)",
       [](const Figures& f) { return f.throughputMany; }, 0, Goal::ratioAtLeast, 0.5},
      {"3. " + largeMiB + " MiB request, first byte to reply (ms)",
       [](const Figures& f) { return f.largeMillis; }, 2, Goal::ratioAtMost, 4.0},
      {"3. " + largeMiB + " MiB request, peak RSS above idle (MiB)",
       [=](const Figures& f) { return f.largePeakBytes / kMiB; }, 1, Goal::peakPerRequestAtMost,
       3.0},
      {"4. RSS per idle connection, " + idle + " open (KiB)",
       [](const Figures& f) { return f.idleBytesPerConnection / 1024.0; }, 2, Goal::valueAtMost,
       16.0},
      {"4. RSS per connection after one call each, " + idle + " open (KiB)",
       [](const Figures& f) { return f.usedBytesPerConnection / 1024.0; }, 2, Goal::valueAtMost,
       16.0},
      {"5. connections opened, used once, closed (per s)",
       [](const Figures& f) { return f.churnPerSecond; }, 0, Goal::ratioAtLeast, 0.5},
      {"5. last close to process exit (ms)", [](const Figures& f) { return f.exitMillis; }, 2,
       Goal::none, 0},
  };

  std::vector<double> requestSizes;
  // Runs of both servers contribute, so the size is known as long as any run measured a large
  // request.
  for (const auto& f : service) requestSizes.push_back(f.largeRequestBytes / kMiB);
  for (const auto& f : baseline) requestSizes.push_back(f.largeRequestBytes / kMiB);
  const double requestMiB = medianOf(requestSizes);

  const bool paired = !baseline.empty();
  std::string out;
  if (paired) {
    out += "| figure | service | baseline | service / baseline | target | met |\n";
    out += "|---|---:|---:|---:|---|---|\n";
  } else {
    out += "| figure | value | target |\n|---|---:|---|\n";
  }
  for (const auto& row : rows) {
    std::vector<double> s, b, ratios;
    for (const auto& f : service) s.push_back(row.value(f));
    for (const auto& f : baseline) b.push_back(row.value(f));
    // Run i of the service is paired with run i of the baseline, only up to the shorter list, and
    // pairs with a missing value or a zero baseline are skipped. The ratio column is therefore a
    // median of per-run ratios, not a ratio of medians.
    for (std::size_t i = 0; i < std::min(s.size(), b.size()); ++i) {
      if (!std::isnan(s[i]) && !std::isnan(b[i]) && b[i] != 0) ratios.push_back(s[i] / b[i]);
    }
    const double sm = medianOf(s);
    const double ratio = medianOf(ratios);
    // Without a baseline only the service value and the target are shown, and no verdict column is
    // rendered.
    if (paired) {
      out += "| " + row.name + " | " + format(sm, row.decimals) + " | " +
             format(medianOf(b), row.decimals) + " | " + format(ratio, 2) + " | " +
             describeGoal(row, requestMiB) + " | " + judge(row, sm, ratio, requestMiB) + " |\n";
    } else {
      out += "| " + row.name + " | " + format(sm, row.decimals) + " | " +
             describeGoal(row, requestMiB) + " |\n";
    }
  }
  return out;
}

}  // namespace bench
