// SPDX-License-Identifier: Apache-2.0
// The rows that decide whether a change to the message path is kept, measured with every thread
// placed (placement.hpp) and every run in a child process of its own (child_run.hpp):
//  - alone: each row's median and spread per placement class, and the library against the plain
//    receiver as a paired interval (library ÷ plain) in each class;
//  - with --baseline PATH: every row and class against the library at PATH (a file or the folder
//    that holds zeva2_roz_ovudid.so.1), in paired ABBA runs, as the median of the paired ratios
//    (this library ÷ the baseline) with its 95 % bootstrap interval (paired.hpp).
//
//   z2_bench_placed [--quick] [--baseline PATH] [--rows throughput,slow,cpu,busy]
//                   [--classes near,far,contended] [--spinners N] [--runs N]
//                   [--min-pairs N] [--block N] [--max-pairs N] [--half-width PERCENT]
//                   [--warmup-ms N] [--window-ms N] [--self-check]
// --self-check (with a baseline that is a copy of this library) adds a line saying whether no
// more intervals exclude 1 than chance allows.
#include <sys/stat.h>

#include <map>

#include "child_run.hpp"
#include "paired.hpp"
#include "placed_rows.hpp"

namespace z2bench {
namespace {

constexpr const char* kLibraryFile = "zeva2_roz_ovudid.so.1";

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// ---- the child: one run of one row ------------------------------------------------------------

int run_child_mode(int argc, char** argv) {
  RunSettings s;
  s.where.name = "child";
  s.where.network = static_cast<int>(option_int(argc, argv, "--net", 0)) - 1;
  s.where.consumer = static_cast<int>(option_int(argc, argv, "--consumer", 0)) - 1;
  s.where.sender = static_cast<int>(option_int(argc, argv, "--sender", 0)) - 1;
  s.where.spinners_per_core = static_cast<int>(option_int(argc, argv, "--spinners", 0));
  s.warmup_ms = static_cast<int>(option_int(argc, argv, "--warmup-ms", 100));
  s.window_ms = static_cast<int>(option_int(argc, argv, "--window-ms", 200));
  const std::vector<RowFigure> figures = run_placed_row(option(argc, argv, "--child", ""), s);
  std::printf("library=%s\n", loaded_library_path().c_str());
  for (const RowFigure& f : figures) std::printf("%s=%.6g\n", f.name.c_str(), f.value);
  return 0;
}

// ---- the parent ---------------------------------------------------------------------------------

struct Arm {
  std::string folder;  // holds the library file the child's loader is to find
  std::string row;
};

// The figures a row gives, and whether more is better for each.
struct Figure {
  const char* name;
  const char* label;
  bool higher_is_better;
};
std::vector<Figure> figures_of(const std::string& row) {
  if (row == "cpu") {
    return {{"network_ns_per_msg", "network thread CPU ns/msg", false},
            {"delivery_ns_per_msg", "delivery thread CPU ns/msg", false}};
  }
  if (row == "busy")
    return {{"work_kept", "busy threads' work kept (÷ without the library)", true}};
  return {{"msgs_per_s", "msgs/s", true}};
}
std::string describe_row(const std::string& row) {
  if (row == "throughput") return "callback, 100 B, as fast as the socket takes it";
  if (row == "plain") return "plain receiver (one thread), 100 B";
  if (row == "slow") return "slow consumer: callback spends 50 µs per message";
  if (row == "cpu") return "CPU per thread at 1k msgs/s";
  if (row == "busy") return "busy threads beside 10k msgs/s";
  return row;
}

struct Parent {
  RunSettings settings;
  PairedRule rule;
  std::string landed_folder;
  std::string landed_file;
  std::string baseline_folder;
  std::string baseline_file;
  // How each library's threads were found ("by name", "by start order"), by folder.
  mutable std::map<std::string, std::string> found;

  std::vector<std::string> child_args(const std::string& row, const PlacementClass& c) const {
    return {"--child",     row,
            "--net",       std::to_string(c.network + 1),
            "--consumer",  std::to_string(c.consumer + 1),
            "--sender",    std::to_string(c.sender + 1),
            "--spinners",  std::to_string(c.spinners_per_core),
            "--warmup-ms", std::to_string(settings.warmup_ms),
            "--window-ms", std::to_string(settings.window_ms)};
  }

  // One run's figures (negative when the run failed); checks that the child loaded the library
  // it was meant to.
  std::vector<double> run(const Arm& arm, const PlacementClass& c) const {
    const std::string out = run_child(arm.folder, child_args(arm.row, c));
    std::vector<double> values;
    const std::vector<Figure> wanted = figures_of(arm.row);
    if (out.empty()) return std::vector<double>(wanted.size(), -1);
    const std::string loaded = child_text(out, "library");
    const std::string expected =
        real_path(arm.folder == landed_folder ? landed_file : baseline_file);
    if (loaded != expected) die("a child loaded " + loaded + ", not " + expected);
    const double named = child_value(out, "named");
    if (named >= 0) found[arm.folder] = named > 0 ? "by name" : "by start order";
    for (const Figure& f : wanted) values.push_back(child_value(out, f.name));
    return values;
  }
};

std::string library_in(const std::string& path, std::string& folder_out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die_errno(path);
  if (S_ISDIR(st.st_mode)) {
    folder_out = real_path(path);
    const std::string file = folder_out + "/" + kLibraryFile;
    if (::access(file.c_str(), R_OK) != 0) die(path + " holds no " + kLibraryFile);
    return file;
  }
  const std::string file = real_path(path);
  if (file.substr(file.rfind('/') + 1) == kLibraryFile) {
    folder_out = folder_of(file);
    return file;
  }
  // Any other name: a private folder where the loader finds it under the name it looks for,
  // removed when this process ends.
  static std::string scratch_link;
  char scratch[] = "/tmp/z2-baseline-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) die_errno("mkdtemp");
  folder_out = scratch;
  scratch_link = folder_out + "/" + kLibraryFile;
  if (::symlink(file.c_str(), scratch_link.c_str()) != 0) die_errno("symlink");
  std::atexit([] {
    ::unlink(scratch_link.c_str());
    ::rmdir(folder_of(scratch_link).c_str());
  });
  return file;
}

void print_placement(const ClassChoice& choice) {
  std::printf(
      "Placement: a cache-line ping-pong between two pinned threads, for every pair of the "
      "%zu allowed cores (the shortest of five rounds of 2000 round trips), run at the "
      "start of this run.\n\n",
      allowed_core_list().size());
  if (!choice.skipped.empty()) {
    std::printf("> placement classes skipped: %s; the rows run unplaced.\n\n",
                choice.skipped.c_str());
    return;
  }
  std::vector<double> trips;
  for (const CorePair& p : choice.probed) trips.push_back(p.round_trip_ns);
  std::printf("Round trips over %zu pairs: %.0f–%.0f ns, median %.0f ns.\n\n", trips.size(),
              min_of(trips), max_of(trips), median(trips));
  const std::vector<int> cores = allowed_core_list();
  std::printf("| ns |");
  for (const int c : cores) std::printf(" %d |", c);
  std::printf("\n|---:|");
  for (std::size_t i = 0; i < cores.size(); ++i) std::printf("---:|");
  std::printf("\n");
  for (const int a : cores) {
    std::printf("| **%d** |", a);
    for (const int b : cores) {
      if (a == b) {
        std::printf(" – |");
      } else {
        std::printf(" %.0f |", round_trip_of(choice.probed, a, b));
      }
    }
    std::printf("\n");
  }
  std::printf(
      "\n| class | network thread | consumer | sender | pair's round trip | busy threads "
      "|\n|---|---:|---:|---:|---:|---|\n");
  for (const PlacementClass& c : choice.classes) {
    std::printf("| %s | %d | %d | %d | %.0f ns | %s |\n", c.name.c_str(), c.network, c.consumer,
                c.sender, c.round_trip_ns,
                c.spinners_per_core > 0
                    ? (std::to_string(c.spinners_per_core) + " per receiving core").c_str()
                    : "none");
  }
  std::printf("\n");
}

std::string fmt_value(double v) {
  if (v >= 1e6) return fmt("%.3fM", v / 1e6);
  if (v >= 1e4) return fmt("%.1fk", v / 1e3);
  if (v >= 100) return fmt("%.0f", v);
  return fmt("%.3f", v);
}

std::string interval_text(const Interval& i) {
  return fmt("%.3f", i.median) + " | " + fmt("%.3f", i.low) + "–" + fmt("%.3f", i.high) + " | " +
         fmt("%.1f%%", (i.high - i.low) * 100);
}

int run_parent(int argc, char** argv) {
  const bool quick = has_flag(argc, argv, "--quick");
  Parent parent;
  parent.settings.warmup_ms = static_cast<int>(option_int(argc, argv, "--warmup-ms", 100));
  parent.settings.window_ms = static_cast<int>(option_int(argc, argv, "--window-ms", 200));
  parent.rule.min_pairs =
      static_cast<std::size_t>(option_int(argc, argv, "--min-pairs", quick ? 6 : 30));
  parent.rule.block = static_cast<std::size_t>(option_int(argc, argv, "--block", quick ? 2 : 10));
  parent.rule.max_pairs =
      static_cast<std::size_t>(option_int(argc, argv, "--max-pairs", quick ? 10 : 100));
  parent.rule.half_width = static_cast<double>(option_int(argc, argv, "--half-width", 5)) / 100.0;
  if (parent.rule.min_pairs < 2 || parent.rule.max_pairs < parent.rule.min_pairs ||
      parent.rule.block < 1) {
    die("need 2 <= --min-pairs <= --max-pairs and --block >= 1");
  }
  const long runs = option_int(argc, argv, "--runs", quick ? 3 : 10);
  const int spinners = static_cast<int>(option_int(argc, argv, "--spinners", 2));
  const std::vector<std::string> rows =
      option_list(argc, argv, "--rows", "throughput,slow,cpu,busy");
  const std::vector<std::string> classes =
      option_list(argc, argv, "--classes", "near,far,contended");
  for (const std::string& row : rows) {
    if (row != "throughput" && row != "plain" && row != "slow" && row != "cpu" && row != "busy") {
      die("unknown row " + row + " (throughput, plain, slow, cpu, busy)");
    }
  }
  parent.landed_file = real_path(loaded_library_path());
  parent.landed_folder = folder_of(parent.landed_file);
  const std::string baseline = option(argc, argv, "--baseline", "");
  if (!baseline.empty()) parent.baseline_file = library_in(baseline, parent.baseline_folder);
  if (!baseline.empty() && parent.baseline_folder == parent.landed_folder) {
    die("the baseline is the library under test itself: copy it elsewhere for a self-check");
  }

  const ClassChoice choice = choose_classes(classes, spinners);
  print_placement(choice);
  const std::int64_t started = now_ns();

  if (baseline.empty()) {
    std::printf(
        "Each row's figures over %ld runs per class, each run a child process of its own "
        "(warm-up %d ms, window %d ms); spread is min–max.\n\n| class | row | figure | "
        "median | spread | runs |\n|---|---|---|---:|---:|---:|\n",
        runs, parent.settings.warmup_ms, parent.settings.window_ms);
    for (const PlacementClass& c : choice.classes) {
      for (const std::string& row : rows) {
        const std::vector<Figure> figures = figures_of(row);
        std::vector<std::vector<double>> values(figures.size());
        for (long r = 0; r < runs; ++r) {
          std::vector<double> v = parent.run({parent.landed_folder, row}, c);
          for (std::size_t f = 0; f < figures.size(); ++f) {
            if (v[f] >= 0) values[f].push_back(v[f]);
          }
        }
        for (std::size_t f = 0; f < figures.size(); ++f) {
          std::printf("| %s | %s | %s | %s | %s–%s | %zu |\n", c.name.c_str(),
                      describe_row(row).c_str(), figures[f].label,
                      fmt_value(median(values[f])).c_str(), fmt_value(min_of(values[f])).c_str(),
                      fmt_value(max_of(values[f])).c_str(), values[f].size());
        }
        std::fflush(stdout);
        std::fprintf(stderr, "placed: %s, %s done\n", c.name.c_str(), row.c_str());
      }
    }
    std::printf(
        "\nThe library against the plain receiver in the same run (callback, 100 B, "
        "msgs/s), paired ABBA runs: the median of the paired ratios library ÷ plain with "
        "its 95 %% bootstrap interval; at least %zu pairs, then blocks of %zu until the "
        "half-width is within %.0f %% or %zu pairs.\n\n| class | library median | plain "
        "median | library ÷ plain | 95 %% interval | width | pairs |\n"
        "|---|---:|---:|---:|---:|---:|---:|\n",
        parent.rule.min_pairs, parent.rule.block, parent.rule.half_width * 100,
        parent.rule.max_pairs);
    for (const PlacementClass& c : choice.classes) {
      const PairedFigures r = run_paired_figures(
          [&](bool library) {
            return parent.run({parent.landed_folder, library ? "throughput" : "plain"}, c);
          },
          1, parent.rule);
      const PairedResult& p = r.per_figure[0];
      std::printf("| %s | %s | %s | %s | %zu |\n", c.name.c_str(), fmt_value(median(p.b)).c_str(),
                  fmt_value(median(p.a)).c_str(), interval_text(p.interval).c_str(), p.pairs());
      std::fflush(stdout);
    }
  } else {
    std::printf(
        "This library (%s) against the baseline (%s): paired ABBA runs, each a child "
        "process of its own (warm-up %d ms, window %d ms); the median of the paired "
        "ratios this ÷ baseline with its 95 %% bootstrap interval; at least %zu pairs, "
        "then blocks of %zu until every figure's half-width is within %.0f %% or %zu "
        "pairs. A difference counts only where the interval excludes 1.\n\n"
        "| class | row | figure | this median | baseline median | this ÷ baseline | 95 "
        "%% interval | width | pairs | verdict |\n"
        "|---|---|---|---:|---:|---:|---:|---:|---:|---|\n",
        parent.landed_file.c_str(), parent.baseline_file.c_str(), parent.settings.warmup_ms,
        parent.settings.window_ms, parent.rule.min_pairs, parent.rule.block,
        parent.rule.half_width * 100, parent.rule.max_pairs);
    std::size_t intervals = 0;
    std::size_t excluding = 0;
    for (const PlacementClass& c : choice.classes) {
      for (const std::string& row : rows) {
        const std::vector<Figure> figures = figures_of(row);
        const PairedFigures r = run_paired_figures(
            [&](bool landed) {
              return parent.run({landed ? parent.landed_folder : parent.baseline_folder, row}, c);
            },
            figures.size(), parent.rule);
        for (std::size_t f = 0; f < figures.size(); ++f) {
          const PairedResult& p = r.per_figure[f];
          const Interval& i = p.interval;
          ++intervals;
          std::string verdict = "no difference shown";
          if (i.excludes_one()) {
            ++excluding;
            verdict = (i.low > 1) == figures[f].higher_is_better ? "**better**" : "**worse**";
          }
          std::printf("| %s | %s | %s | %s | %s | %s | %zu | %s |\n", c.name.c_str(),
                      describe_row(row).c_str(), figures[f].label, fmt_value(median(p.b)).c_str(),
                      fmt_value(median(p.a)).c_str(), interval_text(i).c_str(), p.pairs(),
                      verdict.c_str());
        }
        std::fflush(stdout);
        std::fprintf(stderr, "placed: %s, %s compared\n", c.name.c_str(), row.c_str());
      }
    }
    std::printf(
        "\n%zu of %zu intervals exclude 1; by chance alone (each 5 %%), more than %zu "
        "would happen in under 5 %% of runs (binomial bound).\n",
        excluding, intervals, binomial_allowance(intervals));
    if (has_flag(argc, argv, "--self-check")) {
      std::printf("self-check: %s\n",
                  excluding <= binomial_allowance(intervals) ? "holds" : "fails");
    }
  }
  for (const auto& [folder, how] : parent.found) {
    std::printf("\nThe threads of the library in %s were found %s.", folder.c_str(), how.c_str());
  }
  std::printf("\n\nTook %.0f s.\n\n", static_cast<double>(now_ns() - started) / 1e9);
  return 0;
}

}  // namespace
}  // namespace z2bench

int main(int argc, char** argv) {
  if (z2bench::has_flag(argc, argv, "--help")) {
    std::printf(
        "z2_bench_placed [--quick] [--baseline PATH] [--rows throughput,slow,cpu,busy]\n"
        "                [--classes near,far,contended] [--spinners N] [--runs N]\n"
        "                [--min-pairs N] [--block N] [--max-pairs N] [--half-width PERCENT]\n"
        "                [--warmup-ms N] [--window-ms N] [--self-check]\n");
    return 0;
  }
  z2bench::allowed_cpus();  // before anything narrows this thread's cores
  if (!z2bench::option(argc, argv, "--child", "").empty()) {
    return z2bench::run_child_mode(argc, argv);
  }
  return z2bench::run_parent(argc, argv);
}
