// SPDX-License-Identifier: MIT
// The benchmark's statistics, checked against values worked out by hand or
// taken from published tables, so that a wrong median or interval shows.
#include "stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

struct quantile_case {
  std::vector<double> values;
  double p;
  double expected;
};

// Quantiles of unsorted samples: odd and even sizes, ends, interpolation.
TEST(Stats, QuantileTable) {
  const quantile_case cases[] = {
      {{3, 1, 2}, 0.5, 2},
      {{4, 1, 3, 2}, 0.5, 2.5},
      {{7}, 0.5, 7},
      {{5, 1, 9}, 0, 1},
      {{5, 1, 9}, 1, 9},
      {{10, 20, 30, 40, 50}, 0.25, 20},
      {{10, 20, 30, 40}, 0.25, 17.5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 100}, 0.75, 7.75},
  };
  for (const quantile_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p " << c.p << " of " << c.values.size());
    EXPECT_DOUBLE_EQ(bench::quantile(c.values, c.p), c.expected);
  }
}

// The median is the middle, whatever the order and however far the outliers.
TEST(Stats, MedianIgnoresOutliersAndOrder) {
  EXPECT_DOUBLE_EQ(bench::median({1000, 1, 2, 3, -1000}), 2);
  EXPECT_DOUBLE_EQ(bench::median({2, 1}), 1.5);
}

// Empty samples and quantiles outside [0, 1] are refused, not guessed at.
TEST(Stats, RefusesWhatHasNoAnswer) {
  EXPECT_THROW(bench::median({}), std::invalid_argument);
  EXPECT_THROW(bench::quantile({1, 2}, 1.5), std::invalid_argument);
  EXPECT_THROW(bench::quantile({1, 2}, -0.1), std::invalid_argument);
  EXPECT_THROW(bench::quantile({1, 2}, std::nan("")), std::invalid_argument);
  EXPECT_THROW(bench::median_ci_ranks(0, 0.95), std::invalid_argument);
}

struct ranks_case {
  std::size_t n, lo, hi;
};

// 95% ranks for the median from the binomial distribution, as tabulated in
// the usual references (e.g. n 10 gives the 2nd and 9th values, n 31 the
// 10th and 22nd, n 100 the 40th and 61st); samples of five or fewer have no
// such interval and get their whole range.
TEST(Stats, MedianIntervalRanksTable) {
  const ranks_case cases[] = {
      {1, 1, 1},   {3, 1, 3},   {5, 1, 5},    {6, 1, 6},   {8, 1, 8},
      {9, 2, 8},   {10, 2, 9},  {20, 6, 15},  {31, 10, 22}, {50, 18, 33},
      {100, 40, 61},
  };
  for (const ranks_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n);
    auto [lo, hi] = bench::median_ci_ranks(c.n, 0.95);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
}

// The interval is made of sorted values at those ranks.
TEST(Stats, MedianIntervalPicksSortedValues) {
  std::vector<double> values{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  auto [lo, hi] = bench::median_ci(values, 0.95);
  EXPECT_DOUBLE_EQ(lo, 2);
  EXPECT_DOUBLE_EQ(hi, 9);
}

// Ratios are taken pair by pair; unpaired samples and zero divisors fail.
TEST(Stats, RatiosArePairwise) {
  std::vector<double> r = bench::ratios({2, 9, 5}, {4, 3, 5});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_DOUBLE_EQ(r[0], 0.5);
  EXPECT_DOUBLE_EQ(r[1], 3);
  EXPECT_DOUBLE_EQ(r[2], 1);
  EXPECT_THROW(bench::ratios({1, 2}, {1}), std::invalid_argument);
  EXPECT_THROW(bench::ratios({1}, {0}), std::invalid_argument);
}

struct fit_case {
  const char* name;
  std::vector<double> x, y;
  double slope, intercept, r_squared;
};

// Least-squares lines: exact ones, a flat one and a noisy one worked out by
// hand (x 0..3, y 1 3 2 5: slope 1.1, intercept 1.1, r² 30.25 / 43.75).
TEST(Stats, FitLineTable) {
  const fit_case cases[] = {
      {"exact", {0, 1, 10, 1000}, {2, 5, 32, 3002}, 3, 2, 1},
      {"decreasing", {1, 2, 3}, {3, 2, 1}, -1, 4, 1},
      {"flat", {1, 2, 3}, {7, 7, 7}, 0, 7, 1},
      {"noisy", {0, 1, 2, 3}, {1, 3, 2, 5}, 1.1, 1.1, 30.25 / 43.75},
  };
  for (const fit_case& c : cases) {
    SCOPED_TRACE(c.name);
    bench::line_fit fit = bench::fit_line(c.x, c.y);
    EXPECT_NEAR(fit.slope, c.slope, 1e-9);
    EXPECT_NEAR(fit.intercept, c.intercept, 1e-9);
    EXPECT_NEAR(fit.r_squared, c.r_squared, 1e-9);
  }
  EXPECT_THROW(bench::fit_line({1}, {1}), std::invalid_argument);
  EXPECT_THROW(bench::fit_line({2, 2}, {1, 3}), std::invalid_argument);
  EXPECT_THROW(bench::fit_line({1, 2}, {1}), std::invalid_argument);
}

struct growth_case {
  const char* name;
  std::vector<double> x, y;
  double y0, exponent;
};

// Growth above a fixed cost: 1 for linear, 2 for quadratic, 0.5 for a
// square root; points at x 0 or not above the fixed cost are left out.
TEST(Stats, GrowthExponentTable) {
  const growth_case cases[] = {
      {"linear", {100, 1000, 10000}, {6, 51, 501}, 1, 1},
      {"quadratic", {10, 100, 1000}, {102, 10002, 1000002}, 2, 2},
      {"square root", {100, 10000}, {13, 103}, 3, 0.5},
      {"skips x 0 and y at y0", {0, 5, 10, 20}, {1, 1, 21, 41}, 1, 1},
  };
  for (const growth_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(bench::growth_exponent(c.x, c.y, c.y0), c.exponent, 1e-9);
  }
  EXPECT_THROW(bench::growth_exponent({0, 10}, {1, 5}, 1), std::invalid_argument);
}

}  // namespace
