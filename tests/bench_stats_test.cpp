// SPDX-License-Identifier: Apache-2.0
// The benchmarks' paired comparison: run order, the stopping rule, the bootstrap intervals (of the
// median ratio, and of the ratio of totals for rare events), the bound on intervals that exclude
// 1 by chance, and the names that pick the placed benchmark's rows. A fault here would make a
// benchmark call a change a gain or a loss that its runs do not show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paired.hpp"
#include "row_names.hpp"

namespace z2bench {
namespace {

// A rule that can stop at 10 pairs or grow, 5 at a time, to 20: room to show a figure that will
// not narrow.
PairedRule ten_pairs_then_blocks_of_five_to_twenty() {
  PairedRule rule;
  rule.min_pairs = 10;
  rule.block = 5;
  rule.max_pairs = 20;
  return rule;
}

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
  const PairedRule rule = ten_pairs_then_blocks_of_five_to_twenty();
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

TEST(BenchPaired, RareEventsCompareTotalsAndExcludeOneOnlyForAClearDifference) {
  struct Case {
    const char* what;
    std::vector<double> a;
    std::vector<double> b;
    double ratio;
    bool excludes_one;
  };
  const std::vector<double> none(30, 0.0);
  std::vector<double> few(30, 0.0);
  few[3] = 1;
  few[17] = 1;
  std::vector<double> many(30, 0.0);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i % 3 == 0 ? 2 : 1;  // 40 in all
  std::vector<double> lots(30, 10.0);                                          // 300 in all
  for (const Case& c : {Case{"none in either arm", none, none, 1.0, false},
                        Case{"two against none", none, few, 5.0, false},
                        Case{"many against none", none, many, 81.0, true},
                        Case{"lots against many", many, lots, 300.5 / 40.5, true},
                        Case{"many against lots", lots, many, 40.5 / 300.5, true}}) {
    SCOPED_TRACE(c.what);
    const Interval i = bootstrap_ratio_of_sums(c.a, c.b);
    EXPECT_NEAR(i.median, c.ratio, 1e-9);
    EXPECT_LE(i.low, i.median);
    EXPECT_GE(i.high, i.median);
    EXPECT_EQ(i.excludes_one(), c.excludes_one);
  }
}

TEST(BenchPaired, OnlyRatioFiguresHoldTheStoppingRule) {
  const PairedRule rule = ten_pairs_then_blocks_of_five_to_twenty();
  std::size_t runs = 0;
  // A steady ratio, a rare-event count that swings, a figure arm A does not have.
  const PairedFigures result = run_paired_figures(
      [&](bool b) {
        ++runs;
        return std::vector<double>{5.0, runs % 4 == 0 ? 3.0 : 0.0, b ? 7.0 : 0.0};
      },
      3, rule, {PairedKind::Ratio, PairedKind::Sums, PairedKind::Reported});
  EXPECT_EQ(runs, 20u);
  ASSERT_EQ(result.per_figure.size(), 3u);
  EXPECT_EQ(result.per_figure[0].pairs(), 10u);
  EXPECT_DOUBLE_EQ(result.per_figure[0].interval.median, 1.0);
  // The count's interval is the ratio of totals, not the median of per-pair ratios (which
  // would be 0 wherever arm A counted none).
  const PairedResult& count = result.per_figure[1];
  double sum_a = 0;
  double sum_b = 0;
  for (std::size_t i = 0; i < count.pairs(); ++i) {
    sum_a += count.a[i];
    sum_b += count.b[i];
  }
  EXPECT_DOUBLE_EQ(count.interval.median, (sum_b + 0.5) / (sum_a + 0.5));
  const PairedResult& reported = result.per_figure[2];
  EXPECT_EQ(reported.b, std::vector<double>(10, 7.0));
  EXPECT_DOUBLE_EQ(reported.interval.median, 1.0);
  EXPECT_FALSE(reported.interval.excludes_one());
}

TEST(BenchRows, NamesGiveKindPayloadAndRate) {
  struct Case {
    const char* name;
    const char* kind;  // "" when the name is no row
    std::uint32_t payload;
    std::uint32_t rate;
  };
  for (const Case& c : {Case{"throughput", "throughput", 100, 0},
                        Case{"throughput-1000", "throughput", 1000, 0},
                        Case{"polling-100", "polling", 100, 0},
                        Case{"plain-1000", "plain", 1000, 0},
                        Case{"cpu", "cpu", 100, 1000},
                        Case{"cpu-1M", "cpu", 100, 1000000},
                        Case{"cpu-100k", "cpu", 100, 100000},
                        Case{"cpu-2500", "cpu", 100, 2500},
                        Case{"plain-cpu-10k", "plain-cpu", 100, 10000},
                        Case{"latency-10k", "latency", 100, 10000},
                        Case{"plain-latency-100k", "plain-latency", 100, 100000},
                        Case{"handoff", "handoff", 100, 0},
                        Case{"slow", "slow", 100, 0},
                        Case{"busy", "busy", 100, 0},
                        Case{"throughput-500", "", 0, 0},
                        Case{"throughput-", "", 0, 0},
                        Case{"latency", "", 0, 0},
                        Case{"plain-cpu", "", 0, 0},
                        Case{"cpu-0", "", 0, 0},
                        Case{"cpu-1G", "", 0, 0},
                        Case{"cpu-k", "", 0, 0},
                        Case{"slow-100", "", 0, 0},
                        Case{"throughputs", "", 0, 0},
                        Case{"cpus-1k", "", 0, 0}}) {
    SCOPED_TRACE(c.name);
    const RowChoice parsed = parse_row(c.name);
    EXPECT_EQ(parsed.kind, c.kind);
    if (parsed.kind.empty()) continue;
    EXPECT_EQ(parsed.payload, c.payload);
    EXPECT_EQ(parsed.rate, c.rate);
  }
}

}  // namespace
}  // namespace z2bench
