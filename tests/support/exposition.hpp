// SPDX-License-Identifier: Apache-2.0
#pragma once

// The Prometheus text exposition format, read strictly, for tests that scrape a metrics endpoint
// and check it without promtool.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zeva2::test {

// A scrape read by the rules of the text format, strictly: every family has HELP and TYPE
// before its samples, names and labels are well formed, counters end in _total, every value is
// a number and the body ends with a newline. Samples are keyed as written: name{labels}.
struct Exposition {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::vector<std::string> errors;

  std::optional<double> value(const std::string& key) const {
    const auto at = samples.find(key);
    if (at == samples.end()) return std::nullopt;
    return at->second;
  }
};

inline bool is_metric_name(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
  });
}

// The family a sample belongs to: summaries and histograms add suffixes to their own name.
inline std::string family_of(const std::string& name,
                             const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_sum", "_count", "_bucket"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      const auto type = types.find(base);
      if (type != types.end() && (type->second == "summary" || type->second == "histogram")) {
        return base;
      }
    }
  }
  return name;
}

// Labels `{a="x",b="y"}` from `at`; returns the position after the brace, or npos.
inline std::size_t parse_labels(const std::string& line, std::size_t at) {
  ++at;  // '{'
  while (at < line.size() && line[at] != '}') {
    const auto equals = line.find('=', at);
    if (equals == std::string::npos || !is_metric_name(line.substr(at, equals - at)) ||
        equals + 1 >= line.size() || line[equals + 1] != '"') {
      return std::string::npos;
    }
    at = equals + 2;
    while (at < line.size() && line[at] != '"') {
      if (line[at] == '\\') {
        if (at + 1 >= line.size() || std::string("\\\"n").find(line[at + 1]) == std::string::npos)
          return std::string::npos;
        ++at;
      }
      ++at;
    }
    if (at >= line.size()) return std::string::npos;
    ++at;  // closing quote
    if (at < line.size() && line[at] == ',') ++at;
  }
  return at < line.size() ? at + 1 : std::string::npos;
}

inline Exposition parse_exposition(const std::string& body) {
  Exposition e;
  std::set<std::string> helped;
  if (body.empty() || body.back() != '\n') e.errors.push_back("the body does not end a line");
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    const auto fail = [&](const std::string& why) { e.errors.push_back(why + ": " + line); };
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, rest;
      words >> name;
      std::getline(words, rest);
      if (!is_metric_name(name)) fail("bad name");
      if (line[2] == 'H') {
        if (!helped.insert(name).second) fail("second HELP");
        if (rest.empty()) fail("empty HELP");
      } else {
        const std::string type = rest.empty() ? "" : rest.substr(1);
        if (!std::set<std::string>{"counter", "gauge", "summary", "histogram", "untyped"}.count(
                type))
          fail("bad TYPE");
        if (!e.types.emplace(name, type).second) fail("second TYPE");
        if (type == "counter" && !name.ends_with("_total")) fail("counter without _total");
      }
      continue;
    }
    if (line.empty() || line[0] == '#') {
      fail("not a sample");
      continue;
    }
    const auto name_end = line.find_first_of("{ ");
    if (name_end == std::string::npos || !is_metric_name(line.substr(0, name_end))) {
      fail("bad sample name");
      continue;
    }
    const std::string name = line.substr(0, name_end);
    std::size_t value_at = name_end;
    if (line[name_end] == '{') {
      value_at = parse_labels(line, name_end);
      if (value_at == std::string::npos) {
        fail("bad labels");
        continue;
      }
    }
    if (value_at >= line.size() || line[value_at] != ' ') {
      fail("no value");
      continue;
    }
    const std::string value = line.substr(value_at + 1);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') fail("value is not a number");
    const std::string family = family_of(name, e.types);
    if (!e.types.count(family) || !helped.count(family)) fail("sample before its HELP and TYPE");
    if (!e.samples.emplace(line.substr(0, value_at), number).second) fail("second sample");
  }
  return e;
}

}  // namespace zeva2::test
