// SPDX-License-Identifier: Apache-2.0
#pragma once

// Argument parsing shared by the tools: strict numbers, ranges and one-line usage errors.

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace z2tools {

// A bad command line: main() prints "<tool>: <what>" on one line and exits with kUsageExit.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kUsageExit = 2;

// Whole-string unsigned decimal in [min, max]; `name` is the option, for the message.
std::uint64_t parse_unsigned(std::string_view name, std::string_view text, std::uint64_t min,
                             std::uint64_t max);

// Seconds with an optional fraction ("2", "0.25"), returned in milliseconds, at most `max_ms`.
std::uint64_t parse_seconds_ms(std::string_view name, std::string_view text, std::uint64_t max_ms);

// "N" or "MIN-MAX", each in [min, max].
struct Range {
  std::uint32_t low;
  std::uint32_t high;
};
Range parse_range(std::string_view name, std::string_view text, std::uint32_t min,
                  std::uint32_t max);

// A dotted IPv4 address, checked with inet_pton.
bool is_ipv4_literal(const std::string& text);

// The option that getopt_long rejected or found without its value, as the user wrote it.
std::string rejected_option(int optopt_value, const char* argv_entry);

// -h/--help and -V/--version, which every tool has and handles alike.
struct CommonOptions {
  bool help = false;
  bool version = false;
};

// Runs getopt_long over the whole command line (quietly, from the first argument on). It sets
// `common` for 'h' and 'V' and hands every other option and its value ("" when it takes none)
// to `handle`, which returns false for an option it does not know. An option without its value
// or an unknown one is a UsageError that names it and points to `tool --help`. The operands are
// left at argv[optind] onwards.
void for_each_option(const char* tool, int argc, char** argv, const char* short_options,
                     const option* long_options, CommonOptions& common,
                     const std::function<bool(int opt, const std::string& value)>& handle);

// "TOOL VERSION (library ABI N)" and one line of what it belongs to.
void print_version(std::FILE* out, const char* tool);

}  // namespace z2tools
