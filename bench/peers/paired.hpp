// SPDX-License-Identifier: Apache-2.0
// Two arms compared by paired runs: in ABBA order (A B, B A, A B, ...), each pair two adjacent
// runs, so that drift of the machine's speed hits both arms alike. The figure is the median of
// the pairs' ratios (B ÷ A) with a 95 % percentile-bootstrap interval; runs go on in blocks
// until the interval is narrow enough or a cap is reached. A difference counts only where the
// interval excludes 1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"

namespace z2bench {

struct PairedRule {
  std::size_t min_pairs = 30;
  std::size_t block = 10;
  std::size_t max_pairs = 100;
  double half_width = 0.05;  // of the median ratio
};

struct Interval {
  double median = 0;
  double low = 0;
  double high = 0;
  bool excludes_one() const noexcept { return low > 1 || high < 1; }
  double relative_half_width() const noexcept {
    return median > 0 ? (high - low) / 2 / median : 1e9;
  }
};

// The median of `values` with the 95 % percentile-bootstrap interval of that median. The seed
// is fixed so that the same runs always print the same interval.
inline Interval bootstrap_median(const std::vector<double>& values, std::size_t resamples = 4000) {
  Interval result;
  if (values.empty()) return result;
  result.median = median(values);
  std::mt19937_64 random(0x5eed);
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  std::vector<double> medians(resamples);
  std::vector<double> sample(values.size());
  for (double& m : medians) {
    for (double& v : sample) v = values[pick(random)];
    m = median(sample);
  }
  std::sort(medians.begin(), medians.end());
  result.low = percentile(medians, 0.025);
  result.high = percentile(medians, 0.975);
  return result;
}

// The ratio of the two arms' totals (sum of b ÷ sum of a) with a 95 % percentile-bootstrap
// interval over resampled pairs: for counts of rare events, where most runs count none and a
// ratio per pair means nothing. Half an event is added to each total, so that none against a
// few gives a finite ratio and none against none gives exactly 1.
inline Interval bootstrap_ratio_of_sums(const std::vector<double>& a, const std::vector<double>& b,
                                        std::size_t resamples = 4000) {
  Interval result;
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return result;
  const auto ratio = [](double sum_a, double sum_b) { return (sum_b + 0.5) / (sum_a + 0.5); };
  double sum_a = 0;
  double sum_b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum_a += a[i];
    sum_b += b[i];
  }
  result.median = ratio(sum_a, sum_b);
  std::mt19937_64 random(0x5eed);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  std::vector<double> ratios(resamples);
  for (double& r : ratios) {
    double ra = 0;
    double rb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = pick(random);
      ra += a[j];
      rb += b[j];
    }
    r = ratio(ra, rb);
  }
  std::sort(ratios.begin(), ratios.end());
  result.low = percentile(ratios, 0.025);
  result.high = percentile(ratios, 0.975);
  return result;
}

struct PairedResult {
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> ratios;  // b ÷ a per pair
  Interval interval;
  std::size_t pairs() const noexcept { return ratios.size(); }
};

// How a figure of a paired run is compared.
enum class PairedKind {
  Ratio,     // the median of the paired ratios; its interval decides when to stop
  Sums,      // counts of rare events: the ratio of the totals; does not hold the stopping rule
  Reported,  // only the arms' values are kept (the figure has no counterpart in arm A)
};

// Runs `measure` in ABBA pairs; each run yields several figures and the rule must hold for each
// figure of kind Ratio (`kinds` empty: every figure is a Ratio).
struct PairedFigures {
  std::vector<PairedResult> per_figure;
};
inline PairedFigures run_paired_figures(const std::function<std::vector<double>(bool)>& measure,
                                        std::size_t count, const PairedRule& rule,
                                        const std::vector<PairedKind>& kinds = {}) {
  const auto kind_of = [&](std::size_t f) {
    return f < kinds.size() ? kinds[f] : PairedKind::Ratio;
  };
  // Every figure of a run comes from the same pair of runs, so the pairs are collected once and
  // each figure's interval is taken from its own column.
  std::vector<std::vector<double>> a(count);
  std::vector<std::vector<double>> b(count);
  PairedFigures result;
  result.per_figure.resize(count);
  const auto once = [&](bool arm_b) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::vector<double> v = measure(arm_b);
      if (std::all_of(v.begin(), v.end(), [](double x) { return x >= 0; })) return v;
    }
    die("a run failed three times in a row");
  };
  std::size_t pairs = 0;
  std::size_t target = rule.min_pairs;
  for (;;) {
    while (pairs < target) {
      const bool b_first = pairs % 2 == 1;
      const std::vector<double> first = once(b_first);
      const std::vector<double> second = once(!b_first);
      for (std::size_t f = 0; f < count; ++f) {
        a[f].push_back(b_first ? second[f] : first[f]);
        b[f].push_back(b_first ? first[f] : second[f]);
      }
      ++pairs;
    }
    bool narrow = true;
    for (std::size_t f = 0; f < count; ++f) {
      PairedResult& r = result.per_figure[f];
      r.a = a[f];
      r.b = b[f];
      r.ratios.clear();
      for (std::size_t i = 0; i < pairs; ++i)
        r.ratios.push_back(a[f][i] > 0 ? b[f][i] / a[f][i] : 0);
      switch (kind_of(f)) {
        case PairedKind::Ratio:
          r.interval = bootstrap_median(r.ratios);
          narrow = narrow && r.interval.relative_half_width() <= rule.half_width;
          break;
        case PairedKind::Sums:
          r.interval = bootstrap_ratio_of_sums(r.a, r.b);
          break;
        case PairedKind::Reported:
          r.interval = Interval{1, 1, 1};  // never counts as a difference
          break;
      }
    }
    if (narrow || target >= rule.max_pairs) break;
    target = std::min(target + rule.block, rule.max_pairs);
  }
  return result;
}

// The largest number of intervals out of `n` that may exclude 1 by chance alone (each with
// probability 0.05) before that many is itself unlikely at the 5 % level: the smallest k with
// P(X > k) <= 0.05 for X ~ Binomial(n, 0.05).
inline std::size_t binomial_allowance(std::size_t n) {
  const double p = 0.05;
  double term = std::pow(1 - p, static_cast<double>(n));  // P(X = 0)
  double at_most = term;
  std::size_t k = 0;
  while (1 - at_most > 0.05 + 1e-12 && k < n) {  // P(X > k) of exactly 0.05 is within
    term *= static_cast<double>(n - k) / static_cast<double>(k + 1) * p / (1 - p);
    ++k;
    at_most += term;
  }
  return k;
}

}  // namespace z2bench
