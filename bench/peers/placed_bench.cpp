// SPDX-License-Identifier: Apache-2.0
// The rows that decide whether a change to the message path is kept, measured with every thread
// placed (placement.hpp) and every run in a child process of its own (child_run.hpp):
//  - alone: each row's median and spread per placement class; a row with a plain-receiver
//    counterpart (throughput, polling, cpu, latency) runs in paired ABBA runs against it and
//    gives library ÷ plain as a paired interval in each class;
//  - with --baseline PATH: every row and class against the library at PATH (a file or the folder
//    that holds zeva2_roz_ovudid.so.1), in paired ABBA runs, as the median of the paired ratios
//    (this library ÷ the baseline) with its 95 % bootstrap interval (paired.hpp); counts of rare
//    events (slow hand-offs) as the ratio of the two totals.
// The rows are described in placed_rows.hpp; --help lists the options.
#include <sys/stat.h>

#include <map>

#include "child_run.hpp"
#include "paired.hpp"
#include "placed_rows.hpp"

namespace z2bench {
namespace {

// The name the loader looks for, which does two jobs in library_in(): the file expected inside a
// baseline folder, and the name of the symlink made for a baseline file that is called something
// else.
constexpr const char* kLibraryFile = "zeva2_roz_ovudid.so.1";

// Resolves links and relative parts, so that two spellings of one file compare equal as strings in
// run(). A path that cannot be resolved comes back as it was given. realpath() needs a buffer of
// PATH_MAX bytes here.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// ---- the child: one run of one row ------------------------------------------------------------

int run_child_mode(int argc, char** argv) {
  // Core numbers travel one higher than they are, so that 0, also the default when an option is
  // absent, becomes -1 here and means no core. Core 3 is passed as 4. child_args() adds the 1 that
  // these lines take off, so the two must change together.
  RunSettings s;
  s.where.name = "child";
  s.where.network = static_cast<int>(option_int(argc, argv, "--net", 0)) - 1;
  s.where.consumer = static_cast<int>(option_int(argc, argv, "--consumer", 0)) - 1;
  s.where.sender = static_cast<int>(option_int(argc, argv, "--sender", 0)) - 1;
  s.where.spinners_per_core = static_cast<int>(option_int(argc, argv, "--spinners", 0));
  s.warmup_ms = static_cast<int>(option_int(argc, argv, "--warmup-ms", 100));
  s.window_ms = static_cast<int>(option_int(argc, argv, "--window-ms", 200));
  s.handoffs = static_cast<std::uint32_t>(option_int(argc, argv, "--handoffs", 20000));
  const std::vector<RowFigure> figures = run_placed_row(option(argc, argv, "--child", ""), s);
  // Standard output is the channel back to the parent: one key=value per line, which Parent::run()
  // reads with child_text() and child_value(). The keys are the figure names from
  // run_placed_row(), so they must match the names in figures_of().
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
  // The key the child prints the value under, and also what pairs a library row's figure with the
  // plain row's figure in run_parent(). The label is table text and can be changed freely; the
  // name cannot.
  const char* name;
  const char* label;
  bool higher_is_better;
  PairedKind kind = PairedKind::Ratio;  // Sums: a count of rare events
};
// The order of this list is the order of the values that Parent::run() returns, of the columns in
// run_paired_figures() and of the printed lines, so everything downstream can index by position.
// Kinds not named here, such as throughput, polling, plain and slow, fall through to msgs/s.
std::vector<Figure> figures_of(const std::string& row) {
  const std::string kind = parse_row(row).kind;
  if (kind == "cpu") {
    return {{"network_ns_per_msg", "network thread CPU ns/msg", false},
            {"delivery_ns_per_msg", "delivery thread CPU ns/msg", false},
            {"total_ns_per_msg", "both threads CPU ns/msg", false}};
  }
  if (kind == "plain-cpu") return {{"total_ns_per_msg", "CPU ns/msg", false}};
  if (kind == "latency" || kind == "plain-latency") {
    return {{"p50_us", "latency p50 µs", false}, {"p99_us", "latency p99 µs", false}};
  }
  // over_5ms arrives as a raw count per run, while its label promises a rate per 10^5; centre()
  // and per_run() do that scaling when printing. As a Sums figure it does not hold up the stopping
  // rule, so the two percentiles decide how many pairs a handoff row gets.
  if (kind == "handoff") {
    return {{"over_5ms", "hand-offs over 5 ms per 10^5", false, PairedKind::Sums},
            {"p50_us", "hand-off p50 µs", false},
            {"p99_us", "hand-off p99 µs", false}};
  }
  if (kind == "busy")
    return {{"work_kept", "busy threads' work kept (÷ without the library)", true}};
  return {{"msgs_per_s", "msgs/s", true}};
}

// Shortens a rate only where nothing is lost: 1000000 gives 1M, 1500000 gives 1500k and 1500 stays
// 1500. plain_of() builds row names from this text, so the result has to remain a form that
// parse_row() reads back as the same rate.
std::string rate_text(std::uint32_t rate) {
  if (rate >= 1000000 && rate % 1000000 == 0) return std::to_string(rate / 1000000) + "M";
  if (rate >= 1000 && rate % 1000 == 0) return std::to_string(rate / 1000) + "k";
  return std::to_string(rate);
}

// Text for the row column of the tables. A kind without a sentence of its own is shown under its
// row name.
std::string describe_row(const std::string& row) {
  const RowChoice parsed = parse_row(row);
  const std::string bytes = std::to_string(parsed.payload) + " B";
  const std::string at = rate_text(parsed.rate) + " msgs/s";
  if (parsed.kind == "throughput") return "callback, " + bytes + ", as fast as the socket takes it";
  if (parsed.kind == "polling") return "polling, " + bytes + ", as fast as the socket takes it";
  if (parsed.kind == "plain") return "plain receiver (one thread), " + bytes;
  if (parsed.kind == "slow") return "slow consumer: callback spends 50 µs per message";
  if (parsed.kind == "cpu") return "CPU per thread, callback, at " + at;
  if (parsed.kind == "plain-cpu") return "plain receiver's CPU at " + at;
  if (parsed.kind == "latency") return "latency, callback, at " + at;
  if (parsed.kind == "plain-latency") return "plain receiver's latency at " + at;
  if (parsed.kind == "handoff") return "sparse hand-off, callback";
  if (parsed.kind == "busy") return "busy threads beside 10k msgs/s";
  return row;
}

// The plain receiver's row that a library row is set against; empty when it has none.
std::string plain_of(const std::string& row) {
  // The counterpart must carry the same load, or the ratio would compare unlike work: cpu-100k is
  // set against plain-cpu-100k, and throughput-1000 against plain-1000. The default payload has no
  // suffix, so throughput maps to plain. An empty result sends the row down the unpaired branch of
  // run_parent().
  const RowChoice parsed = parse_row(row);
  if (parsed.kind == "throughput" || parsed.kind == "polling") {
    return parsed.payload == kPlacedPayload ? "plain" : "plain-" + std::to_string(parsed.payload);
  }
  if (parsed.kind == "cpu") return "plain-cpu-" + rate_text(parsed.rate);
  if (parsed.kind == "latency") return "plain-latency-" + rate_text(parsed.rate);
  return "";
}

// Used when --rows is absent. Rows run, and are printed, in this order within each placement
// class.
constexpr const char* kDefaultRows =
    "throughput,polling,throughput-1000,polling-1000,slow,cpu-1k,cpu-10k,cpu-100k,cpu-1M,"
    "latency-10k,latency-100k,handoff,busy";

struct Parent {
  RunSettings settings;
  PairedRule rule;
  // "Landed" is the library under test, the one this parent process has loaded itself. run() tells
  // the arms apart by folder alone, which is why the two folders must differ; the file paths are
  // what a child's loaded library is checked against.
  std::string landed_folder;
  std::string landed_file;
  std::string baseline_folder;
  std::string baseline_file;
  // What the tables show of a figure's runs: the median; for a count of rare events, the
  // total over all runs per 10^5 hand-offs.
  double centre(const Figure& figure, const std::vector<double>& runs) const {
    // Totals are scaled by all hand-offs made, because a median of rare counts would mostly be 0.
    // With 3 slow hand-offs over 10 runs of 20000 this gives 3 * 1e5 / 200000 = 1.5 per 10^5. No
    // runs gives 0, which also avoids dividing by zero.
    if (figure.kind != PairedKind::Sums) return median(runs);
    double total = 0;
    for (const double x : runs) total += x;
    return runs.empty() ? 0 : total * 1e5 / (static_cast<double>(runs.size()) * settings.handoffs);
  }
  // One run's figure as the tables show it.
  double per_run(const Figure& figure, double value) const {
    // The same unit as centre(), for the min and max of the spread: one slow hand-off in a run of
    // 20000 shows as 5 per 10^5.
    return figure.kind == PairedKind::Sums ? value * 1e5 / settings.handoffs : value;
  }
  // How each library's threads were found ("by name", "by start order"), by folder.
  mutable std::map<std::string, std::string> found;

  // The mirror of the options run_child_mode() reads. Cores go out with 1 added, so that -1 (no
  // core) is sent as 0. A setting missing here would silently take the child's own default instead
  // of the parent's value.
  std::vector<std::string> child_args(const std::string& row, const PlacementClass& c) const {
    return {"--child",     row,
            "--net",       std::to_string(c.network + 1),
            "--consumer",  std::to_string(c.consumer + 1),
            "--sender",    std::to_string(c.sender + 1),
            "--spinners",  std::to_string(c.spinners_per_core),
            "--warmup-ms", std::to_string(settings.warmup_ms),
            "--window-ms", std::to_string(settings.window_ms),
            "--handoffs",  std::to_string(settings.handoffs)};
  }

  // One run's figures (negative when the run failed); checks that the child loaded the library
  // it was meant to.
  std::vector<double> run(const Arm& arm, const PlacementClass& c) const {
    const std::string out = run_child(arm.folder, child_args(arm.row, c));
    std::vector<double> values;
    const std::vector<Figure> wanted = figures_of(arm.row);
    // A failed child yields one -1 per figure, so the vector keeps its expected size. Callers
    // depend on the sign: run_paired_figures() repeats a run with a negative value up to three
    // times, and the unpaired loop in run_parent() drops it.
    if (out.empty()) return std::vector<double>(wanted.size(), -1);
    const std::string loaded = child_text(out, "library");
    // Both sides must be fully resolved to compare: in folder mode the library file may itself be
    // a link, and a baseline under another name is loaded through one. A mismatch ends the whole
    // benchmark, since the figures would be credited to the wrong library.
    const std::string expected =
        real_path(arm.folder == landed_folder ? landed_file : baseline_file);
    if (loaded != expected) die("a child loaded " + loaded + ", not " + expected);
    const double named = child_value(out, "named");
    // Kept per folder, so a later run of the same library overwrites an earlier one and
    // run_parent() prints one line for each library at the end. The map is mutable because run()
    // is const.
    if (named >= 0) found[arm.folder] = named > 0 ? "by name" : "by start order";
    for (const Figure& f : wanted) values.push_back(child_value(out, f.name));
    return values;
  }
};

// Turns the --baseline path into two things: the returned file, which run() expects the child to
// report, and folder_out, where the child's loader searches. They lie in different places when the
// file has another name.
std::string library_in(const std::string& path, std::string& folder_out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die_errno(path);
  if (S_ISDIR(st.st_mode)) {
    folder_out = real_path(path);
    const std::string file = folder_out + "/" + kLibraryFile;
    if (::access(file.c_str(), R_OK) != 0) die(path + " holds no " + kLibraryFile);
    return file;
  }
  // The name is tested after links are resolved. A link with the right name whose target is called
  // something else therefore also takes the scratch-folder route below.
  const std::string file = real_path(path);
  if (file.substr(file.rfind('/') + 1) == kLibraryFile) {
    folder_out = folder_of(file);
    return file;
  }
  // Any other name: a private folder where the loader finds it under the name it looks for,
  // removed when this process ends.
  static std::string scratch_link;
  // mkdtemp() replaces the X characters in place, so this has to be a writable array rather than a
  // pointer to a literal.
  char scratch[] = "/tmp/z2-baseline-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) die_errno("mkdtemp");
  folder_out = scratch;
  scratch_link = folder_out + "/" + kLibraryFile;
  if (::symlink(file.c_str(), scratch_link.c_str()) != 0) die_errno("symlink");
  // atexit() takes a plain function, so the lambda cannot capture and reads the path from the
  // static string. That string is constructed before this registration, which means the handler
  // runs before it is destroyed. The link goes first because rmdir() removes only empty folders.
  std::atexit([] {
    ::unlink(scratch_link.c_str());
    ::rmdir(folder_of(scratch_link).c_str());
  });
  // The real file rather than the link, since run() compares fully resolved paths.
  return file;
}

void print_placement(const ClassChoice& choice) {
  std::printf(
      "Placement: a cache-line ping-pong between two pinned threads, for every pair of the "
      "%zu allowed cores (the shortest of five rounds of 2000 round trips), run at the "
      "start of this run.\n\n",
      allowed_core_list().size());
  // Without classes to choose from there is no probe table to show. The caller still loops over
  // choice.classes afterwards, so the rows run all the same.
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
  // A square matrix in Markdown, one line and one column per allowed core. The diagonal is a dash
  // because a core has no round trip with itself.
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

// Keeps table cells short at any scale: 2500000 prints as 2.500M, 12345 as 12.3k, 1234 as 1234 and
// 3.2 as 3.200. Values from 100 up to 10000 lose their decimals.
std::string fmt_value(double v) {
  if (v >= 1e6) return fmt("%.3fM", v / 1e6);
  if (v >= 1e4) return fmt("%.1fk", v / 1e3);
  if (v >= 100) return fmt("%.0f", v);
  return fmt("%.3f", v);
}

// Hands each figure's kind to run_paired_figures() by position, so a Sums figure in a baseline
// comparison is not judged by per-pair ratios.
std::vector<PairedKind> kinds_of(const std::vector<Figure>& figures) {
  std::vector<PairedKind> kinds;
  for (const Figure& f : figures) kinds.push_back(f.kind);
  return kinds;
}

// Fills three table cells: ratio, interval and width. The width is the full span in points of the
// ratio, not divided by the median, so 0.980–1.040 shows 6.0%. The stopping rule uses another
// measure, half the span relative to the median.
std::string interval_text(const Interval& i) {
  return fmt("%.3f", i.median) + " | " + fmt("%.3f", i.low) + "–" + fmt("%.3f", i.high) + " | " +
         fmt("%.1f%%", (i.high - i.low) * 100);
}

int run_parent(int argc, char** argv) {
  const bool quick = has_flag(argc, argv, "--quick");
  Parent parent;
  parent.settings.warmup_ms = static_cast<int>(option_int(argc, argv, "--warmup-ms", 100));
  parent.settings.window_ms = static_cast<int>(option_int(argc, argv, "--window-ms", 200));
  // Against a baseline, the rule that can tell a 0.7x loss from noise on this kind of machine;
  // against the plain receiver, whose ratios sit far from 1, fewer pairs keep the run short.
  const bool against_baseline = !option(argc, argv, "--baseline", "").empty();
  // The pair counts work as a ladder: start at the minimum, add a block while an interval is too
  // wide, stop at the maximum. With --quick that means 6, 8 and at most 10 pairs.
  parent.rule.min_pairs = static_cast<std::size_t>(
      option_int(argc, argv, "--min-pairs", quick ? 6 : (against_baseline ? 30 : 10)));
  parent.rule.block = static_cast<std::size_t>(option_int(argc, argv, "--block", quick ? 2 : 10));
  parent.rule.max_pairs = static_cast<std::size_t>(
      option_int(argc, argv, "--max-pairs", quick ? 10 : (against_baseline ? 100 : 30)));
  // The option is a whole percentage and the rule a fraction, so 5 becomes 0.05. Every Ratio
  // figure of a row has to meet it before the row stops short of the maximum.
  parent.rule.half_width = static_cast<double>(option_int(argc, argv, "--half-width", 5)) / 100.0;
  if (parent.rule.min_pairs < 2 || parent.rule.max_pairs < parent.rule.min_pairs ||
      parent.rule.block < 1) {
    die("need 2 <= --min-pairs <= --max-pairs and --block >= 1");
  }
  // Applies just to rows without a plain counterpart when no baseline is given. Paired rows take
  // their number of runs from the rule above.
  const long runs = option_int(argc, argv, "--runs", quick ? 3 : 10);
  const int spinners = static_cast<int>(option_int(argc, argv, "--spinners", 2));
  parent.settings.handoffs =
      static_cast<std::uint32_t>(option_int(argc, argv, "--handoffs", quick ? 5000 : 20000));
  // The number of hand-offs is a divisor in centre() and per_run().
  if (parent.settings.handoffs < 1) die("--handoffs needs at least 1");
  const std::vector<std::string> rows = option_list(argc, argv, "--rows", kDefaultRows);
  const std::vector<std::string> classes =
      option_list(argc, argv, "--classes", "near,far,contended");
  // Every row name is checked before the probe and the first child, so a typing error at the end
  // of the list does not surface after minutes of measuring.
  for (const std::string& row : rows) {
    if (parse_row(row).kind.empty()) die("unknown row " + row + " (see --help)");
  }
  parent.landed_file = real_path(loaded_library_path());
  parent.landed_folder = folder_of(parent.landed_file);
  const std::string baseline = option(argc, argv, "--baseline", "");
  if (!baseline.empty()) parent.baseline_file = library_in(baseline, parent.baseline_folder);
  // With one shared folder, run() would take both arms for the landed library and the comparison
  // would say nothing. A self-check thus needs a copy in another folder.
  if (!baseline.empty() && parent.baseline_folder == parent.landed_folder) {
    die("the baseline is the library under test itself: copy it elsewhere for a self-check");
  }

  const ClassChoice choice = choose_classes(classes, spinners);
  print_placement(choice);
  // Taken after the ping-pong probe, so the time printed at the end covers the measuring without
  // the probe.
  const std::int64_t started = now_ns();

  if (baseline.empty()) {
    std::printf(
        "Each row's figures per class, each run a child process of its own (warm-up %d ms, "
        "window %d ms; 500 ms at least for the CPU and latency rows); spread is min–max. A row "
        "with a plain-receiver counterpart runs in paired ABBA runs against it: library ÷ "
        "plain is the median of the paired ratios with its 95 %% bootstrap interval, at least "
        "%zu pairs, then blocks of %zu until the half-width is within %.0f %% or %zu pairs; "
        "the other rows run %ld times. A hand-off run is %u hand-offs.\n\n"
        "| class | row | figure | median | spread | runs | plain median | library ÷ plain | "
        "95 %% interval | width |\n|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n",
        parent.settings.warmup_ms, parent.settings.window_ms, parent.rule.min_pairs,
        parent.rule.block, parent.rule.half_width * 100, parent.rule.max_pairs, runs,
        parent.settings.handoffs);
    for (const PlacementClass& c : choice.classes) {
      for (const std::string& row : rows) {
        const std::vector<Figure> figures = figures_of(row);
        const std::string plain = plain_of(row);
        std::vector<PairedResult> results(figures.size());
        // Marks the figures that have a partner in the plain row. The others show dashes in the
        // comparison cells.
        std::vector<bool> compared(figures.size(), false);
        if (!plain.empty()) {
          // The plain row's figures in the library row's order; 0 for those it does not have.
          const std::vector<Figure> plain_figures = figures_of(plain);
          std::vector<PairedKind> kinds;
          std::vector<int> plain_index;
          for (std::size_t f = 0; f < figures.size(); ++f) {
            // Figures are matched by name because the two rows may list different ones. For a cpu
            // row the library has network, delivery and total, the plain receiver only total, so
            // plain_index becomes -1, -1, 0 and the kinds Reported, Reported, Ratio.
            int found = -1;
            for (std::size_t g = 0; g < plain_figures.size(); ++g) {
              if (std::string(plain_figures[g].name) == figures[f].name)
                found = static_cast<int>(g);
            }
            plain_index.push_back(found);
            compared[f] = found >= 0;
            kinds.push_back(found >= 0 ? figures[f].kind : PairedKind::Reported);
          }
          const PairedFigures r = run_paired_figures(
              [&](bool library) {
                // true is arm B, the library, so ratios read library ÷ plain. Both arms use the
                // landed folder; they differ in the row alone.
                if (library) return parent.run({parent.landed_folder, row}, c);
                const std::vector<double> v = parent.run({parent.landed_folder, plain}, c);
                std::vector<double> mapped;
                for (const int g : plain_index) {
                  // The filler has to be 0 and not negative, because a negative value would count
                  // as a failed run and be repeated. A real failure still gets through as -1 in
                  // the matched figures.
                  mapped.push_back(g >= 0 ? v[static_cast<std::size_t>(g)] : 0);
                }
                return mapped;
              },
              figures.size(), parent.rule, kinds);
          results = r.per_figure;
        } else {
          for (long run = 0; run < runs; ++run) {
            const std::vector<double> v = parent.run({parent.landed_folder, row}, c);
            // Failed runs are skipped, not repeated, so the runs column can show fewer than
            // --runs. Values go into b, the library's arm, so the printing below serves both
            // branches.
            if (std::any_of(v.begin(), v.end(), [](double x) { return x < 0; })) continue;
            for (std::size_t f = 0; f < figures.size(); ++f) results[f].b.push_back(v[f]);
          }
        }
        for (std::size_t f = 0; f < figures.size(); ++f) {
          const PairedResult& p = results[f];
          const std::string centre = fmt_value(parent.centre(figures[f], p.b));
          // Four cells, to match the plain median, ratio, interval and width that a compared
          // figure fills in. The number of separators must stay equal, or the table row breaks.
          std::string against = "– | – | – | –";
          if (compared[f]) {
            against = fmt_value(parent.centre(figures[f], p.a)) + " | " + interval_text(p.interval);
          }
          std::printf("| %s | %s | %s | %s | %s–%s | %zu | %s |\n", c.name.c_str(),
                      describe_row(row).c_str(), figures[f].label, centre.c_str(),
                      fmt_value(parent.per_run(figures[f], min_of(p.b))).c_str(),
                      fmt_value(parent.per_run(figures[f], max_of(p.b))).c_str(), p.b.size(),
                      against.c_str());
        }
        // The table goes to standard output and progress to standard error. Flushing after each
        // row lets a redirected report grow during a long run.
        std::fflush(stdout);
        std::fprintf(stderr, "placed: %s, %s done\n", c.name.c_str(), row.c_str());
      }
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
              // true is arm B, the landed library, so ratios read this ÷ baseline. Both arms run
              // the same row in the same class and differ in the library folder alone.
              return parent.run({landed ? parent.landed_folder : parent.baseline_folder, row}, c);
            },
            figures.size(), parent.rule, kinds_of(figures));
        for (std::size_t f = 0; f < figures.size(); ++f) {
          const PairedResult& p = r.per_figure[f];
          const Interval& i = p.interval;
          ++intervals;
          std::string verdict = "no difference shown";
          if (i.excludes_one()) {
            ++excluding;
            // Whether a ratio above 1 is good depends on the figure. For CPU ns/msg, an interval
            // of 0.85–0.95 has low > 1 false and higher_is_better false; they agree, so it is
            // better. The same interval for msgs/s is worse.
            verdict = (i.low > 1) == figures[f].higher_is_better ? "**better**" : "**worse**";
          }
          std::printf("| %s | %s | %s | %s | %s | %s | %zu | %s |\n", c.name.c_str(),
                      describe_row(row).c_str(), figures[f].label,
                      fmt_value(parent.centre(figures[f], p.b)).c_str(),
                      fmt_value(parent.centre(figures[f], p.a)).c_str(), interval_text(i).c_str(),
                      p.pairs(), verdict.c_str());
        }
        std::fflush(stdout);
        std::fprintf(stderr, "placed: %s, %s compared\n", c.name.c_str(), row.c_str());
      }
    }
    // Many intervals at 95 % will exclude 1 now and then without any real difference, so the count
    // is set against a bound. The default rows in three classes give 75 intervals, for which
    // binomial_allowance() returns 7.
    std::printf(
        "\n%zu of %zu intervals exclude 1; by chance alone (each 5 %%), more than %zu "
        "would happen in under 5 %% of runs (binomial bound).\n",
        excluding, intervals, binomial_allowance(intervals));
    // Meaningful when the baseline is a copy of the same library, where each interval that
    // excludes 1 is noise. The result is printed text; the exit status stays 0 either way.
    if (has_flag(argc, argv, "--self-check")) {
      std::printf("self-check: %s\n",
                  excluding <= binomial_allowance(intervals) ? "holds" : "fails");
    }
  }
  // Filled by run() from the children that reported how they found their threads, so it can have
  // an entry for each arm, or none.
  for (const auto& [folder, how] : parent.found) {
    std::printf("\nThe threads of the library in %s were found %s.", folder.c_str(), how.c_str());
  }
  std::printf("\n\nTook %.0f s.\n\n", static_cast<double>(now_ns() - started) / 1e9);
  return 0;
}

// The defaults quoted here are repeated by hand from run_parent() and kDefaultRows, so a change
// there has to be made here too.
constexpr const char* kHelp =
    "z2_bench_placed [options]: the message path's rows with every thread pinned, in placement\n"
    "classes chosen by a cache-line ping-pong probe over the allowed cores (run it under taskset\n"
    "to choose them; fewer than four cores run one unplaced class). Every run is a child process.\n"
    "\n"
    "  --rows LIST          rows to run, comma-separated (default: all of the list below):\n"
    "                         throughput, polling, throughput-1000, polling-1000 (msgs/s, against\n"
    "                         plain, plain-1000), slow (50 µs callback), cpu-1k, cpu-10k,\n"
    "                         cpu-100k, cpu-1M (CPU ns/msg of the network and delivery threads,\n"
    "                         against plain-cpu-RATE), latency-10k, latency-100k (p50, p99,\n"
    "                         against plain-latency-RATE), handoff (sparse hand-offs over 5 ms\n"
    "                         per 10^5, p50, p99), busy (application threads' work kept);\n"
    "                         plain, plain-1000, plain-cpu-RATE, plain-latency-RATE alone too\n"
    "  --classes LIST       near, far, contended (default: all three)\n"
    "  --spinners N         busy threads per receiving core in the contended class (2)\n"
    "  --baseline PATH      compare every row and class with the library at PATH (a file or its\n"
    "                       folder) instead of with the plain receiver\n"
    "  --self-check         with a baseline that is a copy of this library: say whether no more\n"
    "                       intervals exclude 1 than chance allows (binomial bound)\n"
    "  --min-pairs N        paired runs at least (30 with a baseline, 10 without; --quick 6)\n"
    "  --block N            then more in blocks of N (10; --quick 2)\n"
    "  --max-pairs N        until the half-width is within --half-width or N pairs (100 with a\n"
    "                       baseline, 30 without; --quick 10)\n"
    "  --half-width PERCENT of the median ratio (5)\n"
    "  --runs N             runs of a row without a counterpart (slow, handoff, busy) when no\n"
    "                       baseline is given (10; --quick 3)\n"
    "  --handoffs N         hand-offs per run of the handoff row (20000; --quick 5000)\n"
    "  --warmup-ms N        before each window (100)\n"
    "  --window-ms N        each run's window (200; 500 at least for cpu and latency rows)\n"
    "  --quick              the smaller counts above\n"
    "  --help               this text\n"
    "\n"
    "A run takes 0.3 to 0.7 s (a handoff run about 1.5 s). All rows in three classes take\n"
    "about 10 to 20 minutes without a baseline and 25 to 70 with one (more pairs where runs are\n"
    "noisy); --quick about 3 to 5 minutes; one row in one class with --min-pairs 10\n"
    "--max-pairs 10 about 10 to 15 s.\n";

}  // namespace
}  // namespace z2bench

int main(int argc, char** argv) {
  if (z2bench::has_flag(argc, argv, "--help") || z2bench::has_flag(argc, argv, "-h")) {
    std::fputs(z2bench::kHelp, stdout);
    return 0;
  }
  z2bench::allowed_cpus();  // before anything narrows this thread's cores
  // The program starts itself again with --child ROW for each run, and this test is what sends
  // that copy to a single measurement. Without it each child would act as a parent and start
  // children of its own.
  if (!z2bench::option(argc, argv, "--child", "").empty()) {
    return z2bench::run_child_mode(argc, argv);
  }
  return z2bench::run_parent(argc, argv);
}
