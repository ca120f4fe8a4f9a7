// SPDX-License-Identifier: Apache-2.0
#include "common/cli.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "zeva2_roz_ovudid.h"

namespace z2tools {

namespace {

std::string quoted(std::string_view text) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "'" + string.
  std::string out;
  // Room for the text and its two quotes, so the appends below need no second allocation.
  out.reserve(text.size() + 2);
  out += '\'';
  out.append(text);
  out += '\'';
  return out;
}

}  // namespace

std::uint64_t parse_unsigned(std::string_view name, std::string_view text, std::uint64_t min,
                             std::uint64_t max) {
  std::uint64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // from_chars skips no spaces and takes no sign for an unsigned type, so " 5", "+5" and "-5" all
  // fail here, as does "12x", which stops before the end. A number too large for 64 bits is
  // consumed to its last digit and so passes on to the range check below.
  if (text.empty() || error == std::errc::invalid_argument || end != last) {
    throw UsageError(std::string(name) + ": " + quoted(text) + " is not a number");
  }
  if (error == std::errc::result_out_of_range || value < min || value > max) {
    throw UsageError(std::string(name) + ": " + quoted(text) + " is out of range (" +
                     std::to_string(min) + " to " + std::to_string(max) + ")");
  }
  return value;
}

std::uint64_t parse_seconds_ms(std::string_view name, std::string_view text, std::uint64_t max_ms) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  const std::uint64_t max_seconds = max_ms / 1000;
  std::uint64_t ms = 0;
  try {
    // ".5" is accepted with zero whole seconds, while an empty text still goes to parse_unsigned
    // and is refused there.
    ms = (whole.empty() && !fraction.empty() ? 0 : parse_unsigned(name, whole, 0, max_seconds)) *
         1000;
    if (dot != std::string_view::npos) {
      // "5." and "1.2345" are refused. The message is empty because the handler below replaces it
      // with one that quotes the whole text, not just the part that failed.
      if (fraction.empty() || fraction.size() > 3) throw UsageError("");
      std::string digits(fraction);
      // Padding on the right turns decimals into milliseconds: "0.25" gives "250", so 250 ms, and
      // "0.5" gives "500".
      digits.resize(3, '0');
      ms += parse_unsigned(name, digits, 0, 999);
    }
  } catch (const UsageError&) {
    throw UsageError(std::string(name) + ": " + quoted(text) +
                     " is not a number of seconds (up to " + std::to_string(max_seconds) +
                     ", at most 3 decimals)");
  }
  // The whole part was limited to max_ms / 1000, but the fraction can still exceed the limit: with
  // max_ms 2000, "2.5" reaches this line as 2500.
  if (ms > max_ms) {
    throw UsageError(std::string(name) + ": " + quoted(text) + " is out of range (at most " +
                     std::to_string(max_seconds) + " seconds)");
  }
  return ms;
}

Range parse_range(std::string_view name, std::string_view text, std::uint32_t min,
                  std::uint32_t max) {
  // The split is at the first dash, so "1-2-3" leaves "2-3" as the upper bound, which is not a
  // number, and "-5" has an empty lower bound. A text without a dash, such as "5", becomes the
  // range 5 to 5.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    const auto value = static_cast<std::uint32_t>(parse_unsigned(name, text, min, max));
    return {value, value};
  }
  const auto low = static_cast<std::uint32_t>(parse_unsigned(name, text.substr(0, dash), min, max));
  const auto high =
      static_cast<std::uint32_t>(parse_unsigned(name, text.substr(dash + 1), min, max));
  if (high < low) {
    throw UsageError(std::string(name) + ": " + quoted(text) + " has its larger bound first");
  }
  return {low, high};
}

bool is_ipv4_literal(const std::string& text) {
  // inet_pton returns 1 only for a complete dotted address. A host name gives 0 without any
  // lookup.
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string rejected_option(int optopt_value, const char* argv_entry) {
  std::string text = argv_entry != nullptr ? argv_entry : "?";
  if (text.rfind("--", 0) == 0) {
    // Only the option's name is reported: "--port=x" becomes "--port".
    const auto equals = text.find('=');
    if (equals != std::string::npos) text.resize(equals);
    return text;
  }
  // A short option, possibly inside a cluster such as -qx.
  if (optopt_value > ' ' && optopt_value < 127) {
    return std::string("-") + static_cast<char>(optopt_value);
  }
  return text;
}

void for_each_option(const char* tool, int argc, char** argv, const char* short_options,
                     const option* long_options, CommonOptions& common,
                     const std::function<bool(int opt, const std::string& value)>& handle) {
  const std::string hint = std::string(" (see ") + tool + " --help)";
  // opterr = 0 stops getopt from printing its own messages, and optind = 1 restarts the scan,
  // since both are process-wide and may have been changed by an earlier call.
  opterr = 0;
  optind = 1;
  for (;;) {
    const int opt = getopt_long(argc, argv, short_options, long_options, nullptr);
    if (opt == -1) break;
    const std::string value = optarg != nullptr ? optarg : "";
    // getopt_long returns ':' for a missing value only if short_options asks for it with a leading
    // colon. Without that it returns '?', which goes to the handler below like any other code.
    if (opt == ':') {
      throw UsageError("option " + rejected_option(optopt, argv[optind - 1]) + " needs a value" +
                       hint);
    }
    if (opt == 'h') {
      common.help = true;
    } else if (opt == 'V') {
      common.version = true;
    } else if (!handle(opt, value)) {
      // getopt_long reports an unknown option as '?', so the handler has to return false for that
      // code too.
      throw UsageError("unknown option " + rejected_option(optopt, argv[optind - 1]) + hint);
    }
  }
}

void print_version(std::FILE* out, const char* tool) {
  std::fprintf(out, "%s %s (library ABI %u)\nPart of zeva2_roz_ovudid: %s\n", tool, Z2_VERSION,
               z2_ezovev_get_abi_version(),
               "a receiver of length-prefixed message streams over TCP.");
}

}  // namespace z2tools
