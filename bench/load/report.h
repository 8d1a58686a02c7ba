#pragma once

// The table of a suite: for each figure the median over the runs for the service and for the
// baseline, the median of the per-run ratios service / baseline (each ratio taken within one
// run, where both servers ran back to back), and the target that figure must meet.
//
// Thread safety: the functions are pure.

#include <string>
#include <vector>

#include "bench/load/measurements.h"

namespace bench {

// A Markdown table of the figures; `baseline` may be empty (one server, no ratios).
std::string renderTable(const std::vector<Figures>& service, const std::vector<Figures>& baseline,
                        const Settings& settings);

// The median of the measured values (NaN ones left out); kNotMeasured if there are none.
double medianOf(std::vector<double> values);

}  // namespace bench
