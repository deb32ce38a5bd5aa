// SPDX-License-Identifier: MIT
// The statistics of the benchmark.
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bench {

namespace {

// Rejects an empty sample, which has no median or quantile.
void require_values(const std::vector<double>& values) {
  if (values.empty()) throw std::invalid_argument("empty sample");
}

// P(X <= K) for X binomial with N trials of probability one half, summed in
// log space so that large N does not overflow.
double binomial_half_cdf(std::size_t n, std::size_t k) {
  double total = 0;
  // The test against n also keeps n - i from wrapping below zero, as both are unsigned.
  for (std::size_t i = 0; i <= k && i <= n; ++i) {
    // lgamma(m + 1) is the log of m!, so this is the log of C(n, i) / 2^n: for n 10 and i 1, the
    // log of 10 / 1024.
    double log_term = std::lgamma(n + 1.0) - std::lgamma(i + 1.0) -
                      std::lgamma(n - i + 1.0) - n * std::log(2.0);
    total += std::exp(log_term);
  }
  return total;
}

}  // namespace

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

double quantile(std::vector<double> values, double p) {
  require_values(values);
  // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
  if (!(p >= 0 && p <= 1)) throw std::invalid_argument("quantile outside [0, 1]");
  std::sort(values.begin(), values.end());
  // A zero-based, fractional position in the sorted values: four values with p 0.25 give 0.75, so
  // 10 20 30 40 yields 10 + 0.75 * 10 = 17.5.
  double at = p * static_cast<double>(values.size() - 1);
  auto below = static_cast<std::size_t>(std::floor(at));
  // At p 1 below is already the last index; the clamp keeps above inside the sample.
  std::size_t above = std::min(below + 1, values.size() - 1);
  double fraction = at - static_cast<double>(below);
  return values[below] + fraction * (values[above] - values[below]);
}

std::pair<std::size_t, std::size_t> median_ci_ranks(std::size_t n,
                                                    double confidence) {
  if (n == 0) throw std::invalid_argument("empty sample");
  // Half of the allowed miss goes to each side. For n 10 at 0.95 the tail is 0.025: P(X <= 1) = 11
  // / 1024 fits, P(X <= 2) = 56 / 1024 does not, so the ranks are 2 and 9.
  double tail = (1 - confidence) / 2;
  // The largest lo with P(X <= lo - 1) <= tail; the loop is bounded by n / 2.
  std::size_t lo = 0;
  while (lo + 1 <= n / 2 && binomial_half_cdf(n, lo) <= tail) ++lo;
  // Even the extremes miss the coverage here: for n 5 at 0.95, 1 / 32 exceeds 0.025.
  if (lo == 0) return {1, n};
  return {lo, n + 1 - lo};
}

std::pair<double, double> median_ci(std::vector<double> values,
                                    double confidence) {
  require_values(values);
  std::sort(values.begin(), values.end());
  auto [lo, hi] = median_ci_ranks(values.size(), confidence);
  // The ranks count from 1, the vector from 0.
  return {values[lo - 1], values[hi - 1]};
}

std::vector<double> ratios(const std::vector<double>& a,
                           const std::vector<double>& b) {
  if (a.size() != b.size()) throw std::invalid_argument("unpaired samples");
  std::vector<double> result;
  result.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (b[i] == 0) throw std::invalid_argument("ratio to zero");
    result.push_back(a[i] / b[i]);
  }
  return result;
}

line_fit fit_line(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size() || x.size() < 2)
    throw std::invalid_argument("a line needs two or more paired points");
  double n = static_cast<double>(x.size());
  double mean_x = 0, mean_y = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mean_x += x[i] / n;
    mean_y += y[i] / n;
  }
  double sxx = 0, sxy = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mean_x) * (x[i] - mean_x);
    sxy += (x[i] - mean_x) * (y[i] - mean_y);
    syy += (y[i] - mean_y) * (y[i] - mean_y);
  }
  if (sxx == 0) throw std::invalid_argument("all x are equal");
  line_fit fit;
  fit.slope = sxy / sxx;
  // The fitted line passes through the point of the means.
  fit.intercept = mean_y - fit.slope * mean_x;
  // A flat set of y lies exactly on the (flat) fitted line.
  fit.r_squared = syy == 0 ? 1.0 : (sxy * sxy) / (sxx * syy);
  return fit;
}

double growth_exponent(const std::vector<double>& x,
                       const std::vector<double>& y, double y0) {
  if (x.size() != y.size()) throw std::invalid_argument("unpaired points");
  std::vector<double> log_x, log_y;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Both logs need a positive argument; a point is dropped from both vectors together, so the
    // pairs stay aligned.
    if (x[i] > 0 && y[i] > y0) {
      log_x.push_back(std::log(x[i]));
      log_y.push_back(std::log(y[i] - y0));
    }
  }
  // Since log(y - y0) = log c + k * log x, the slope is k; fit_line also refuses fewer than two
  // remaining points.
  return fit_line(log_x, log_y).slope;
}

}  // namespace bench
