// SPDX-License-Identifier: MIT
// The statistics of the benchmark: medians, quantiles, a distribution-free
// confidence interval for the median, per-pair ratios and the straight-line
// fit of latency against worker count. Pure functions, so they can be tested
// apart from any process.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace bench {

// The median of VALUES (the mean of the two middle ones for an even count).
// Throws std::invalid_argument for an empty sample.
double median(std::vector<double> values);

// The quantile P (0 to 1) of VALUES, interpolating linearly between order
// statistics (the usual "type 7" definition). Throws for an empty sample or
// a P outside [0, 1].
double quantile(std::vector<double> values, double p);

// The 1-based ranks (lo, hi) of the order statistics that bound the median
// of a sample of N with at least CONFIDENCE coverage, from the binomial
// distribution: hi = N + 1 - lo. When N is too small for that coverage the
// whole range (1, N) is returned. Throws for N = 0.
std::pair<std::size_t, std::size_t> median_ci_ranks(std::size_t n,
                                                    double confidence);

// The interval itself: the values at median_ci_ranks in sorted VALUES.
std::pair<double, double> median_ci(std::vector<double> values,
                                    double confidence);

// Element-wise A[i] / B[i]. Throws when the sizes differ or a B[i] is 0.
std::vector<double> ratios(const std::vector<double>& a,
                           const std::vector<double>& b);

// A least-squares line y = intercept + slope * x, and how well it fits.
struct line_fit {
  double slope;
  double intercept;
  double r_squared;  // 1 for points exactly on a line
};

// Fits a line to the points (X[i], Y[i]). Throws for fewer than two points,
// sizes that differ or all X equal.
line_fit fit_line(const std::vector<double>& x, const std::vector<double>& y);

// The exponent k of y - y0 = c * x^k fitted in log-log space over the points
// with x > 0 and y > y0: 1 for cost that grows linearly with x, above 1 for
// cost that grows faster. Throws when fewer than two points qualify.
double growth_exponent(const std::vector<double>& x,
                       const std::vector<double>& y, double y0);

}  // namespace bench
