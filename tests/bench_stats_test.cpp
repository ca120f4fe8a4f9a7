// SPDX-License-Identifier: Apache-2.0
// The benchmarks' paired comparison: run order, the stopping rule, the bootstrap interval and the
// bound on intervals that exclude 1 by chance. A fault here would make a benchmark call a change
// a gain or a loss that its runs do not show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paired.hpp"

namespace z2bench {
namespace {

TEST(BenchPaired, RunsAlternateInAbbaOrderAndPairNeighbours) {
  std::string order;
  PairedRule rule;
  rule.min_pairs = 4;
  rule.max_pairs = 4;
  int run = 0;
  const PairedFigures result = run_paired_figures(
      [&](bool b) {
        order.push_back(b ? 'B' : 'A');
        return std::vector<double>{b ? 200.0 + run++ : 100.0 + run++};
      },
      1, rule);
  EXPECT_EQ(order, "ABBAABBA");
  const PairedResult& r = result.per_figure[0];
  ASSERT_EQ(r.pairs(), 4u);
  // Runs 0,1 / 2,3 / 4,5 / 6,7: each pair holds its own two neighbours, A's figure in a.
  EXPECT_EQ(r.a, (std::vector<double>{100, 103, 104, 107}));
  EXPECT_EQ(r.b, (std::vector<double>{201, 202, 205, 206}));
  EXPECT_DOUBLE_EQ(r.ratios[1], 202.0 / 103.0);
}

TEST(BenchPaired, StopsAtTheMinimumWhenNarrowAndGrowsInBlocksToTheCapWhenNot) {
  struct Case {
    const char* what;
    bool noisy;
    std::size_t pairs;
  };
  for (const Case& c : {Case{"steady runs", false, 30}, Case{"runs anywhere in 1-3", true, 100}}) {
    SCOPED_TRACE(c.what);
    PairedRule rule;  // 30 pairs, blocks of 10, 100 at most, 5 %
    std::size_t runs = 0;
    const PairedFigures result = run_paired_figures(
        [&](bool) {
          ++runs;
          const double spread = static_cast<double>((runs * 7919) % 101) / 50.0;
          return std::vector<double>{c.noisy ? 1.0 + spread : 3.0};
        },
        1, rule);
    EXPECT_EQ(result.per_figure[0].pairs(), c.pairs);
    EXPECT_EQ(runs, 2 * c.pairs);
  }
}

TEST(BenchPaired, EveryFigureOfARunMustBeNarrowBeforeItStops) {
  PairedRule rule;
  rule.min_pairs = 10;
  rule.block = 5;
  rule.max_pairs = 20;
  std::size_t runs = 0;
  const PairedFigures result = run_paired_figures(
      [&](bool) {
        ++runs;
        return std::vector<double>{5.0, runs % 2 == 0 ? 1.0 : 4.0};  // the second one swings
      },
      2, rule);
  EXPECT_EQ(result.per_figure[0].pairs(), 20u);
  EXPECT_EQ(result.per_figure[1].pairs(), 20u);
  EXPECT_FALSE(result.per_figure[0].interval.excludes_one());
}

TEST(BenchPaired, TheIntervalHoldsTheMedianAndExcludesOneOnlyForARealShift) {
  const Interval same = bootstrap_median({1.0, 1.0, 1.0, 1.0});
  EXPECT_DOUBLE_EQ(same.low, 1.0);
  EXPECT_DOUBLE_EQ(same.high, 1.0);
  EXPECT_FALSE(same.excludes_one());

  std::vector<double> around_one;
  std::vector<double> shifted;
  for (int i = 0; i < 40; ++i) {
    const double noise = ((i * 37) % 21 - 10) / 100.0;  // -0.10 .. 0.10
    around_one.push_back(1.0 + noise);
    shifted.push_back(0.7 + noise);
  }
  const Interval a = bootstrap_median(around_one);
  EXPECT_LE(a.low, a.median);
  EXPECT_GE(a.high, a.median);
  EXPECT_FALSE(a.excludes_one());
  const Interval s = bootstrap_median(shifted);
  EXPECT_TRUE(s.excludes_one());
  EXPECT_LT(s.high, 1.0);
  EXPECT_NEAR(s.median, 0.7, 0.02);
}

TEST(BenchPaired, ChanceAllowsTheBinomialTailOfFivePerCent) {
  // The smallest k with P(X > k) <= 0.05 for X ~ Binomial(n, 0.05), worked out by hand.
  const std::vector<std::pair<std::size_t, std::size_t>> table = {
      {1, 0}, {2, 1}, {5, 1}, {15, 2}, {20, 3}, {30, 4}, {100, 9}};
  for (const auto& [n, k] : table) EXPECT_EQ(binomial_allowance(n), k) << n << " intervals";
}

}  // namespace
}  // namespace z2bench
