// SPDX-License-Identifier: Apache-2.0
#pragma once

// netsim_driver seen from the test: its stamped lines as events, waits for them with a deadline,
// and its final statistics and check results.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace zeva2::test::netsim {

constexpr milliseconds kEventTimeout{30000};

// One line of the driver: its time stamp, kind and the rest.
struct Event {
  std::int64_t ns = 0;
  std::string kind;
  std::string rest;
};

inline Event parse(const std::string& line) {
  Event e;
  std::istringstream in(line);
  in >> e.ns >> e.kind;
  std::getline(in >> std::ws, e.rest);
  return e;
}

inline bool is_state(const Event& e, int state) {
  return e.kind == "state" && e.rest.rfind(std::to_string(state) + " ", 0) == 0;
}
inline int state_code(const Event& e) {
  return std::stoi(e.rest.substr(e.rest.find(' ') + 1));
}

// The library's client in the client's namespace, reporting through netsim_driver's lines.
class Driver {
 public:
  // `command` starts netsim_driver (in the client's namespace); `args` are its NAME=VALUE pairs;
  // its standard error goes to the file `error_path`.
  Driver(std::vector<std::string> command, const std::vector<std::string>& args,
         std::string error_path)
      : child_(
            [&] {
              command.insert(command.end(), args.begin(), args.end());
              return command;
            }(),
            std::move(error_path)) {}

  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const std::string& line : child_.lines()) out.push_back(parse(line));
    return out;
  }
  // The first event after `after_ns` that `match` accepts, waiting up to `timeout`.
  std::optional<Event> wait_event(const std::function<bool(const Event&)>& match,
                                  std::int64_t after_ns = 0,
                                  milliseconds timeout = kEventTimeout) const {
    const auto line = child_.wait_line(
        [&](const std::string& l) {
          const Event e = parse(l);
          return e.ns >= after_ns && match(e);
        },
        timeout);
    if (!line) return std::nullopt;
    return parse(*line);
  }
  std::optional<Event> wait_state(int state, std::int64_t after_ns = 0,
                                  milliseconds timeout = kEventTimeout) const {
    return wait_event([state](const Event& e) { return is_state(e, state); }, after_ns, timeout);
  }
  std::optional<Event> wait_stream(int n, milliseconds timeout = kEventTimeout) const {
    return wait_event(
        [n](const Event& e) { return e.kind == "stream" && e.rest == std::to_string(n); }, 0,
        timeout);
  }
  std::optional<Event> wait_log(const std::string& text, std::int64_t after_ns = 0,
                                milliseconds timeout = kEventTimeout) const {
    return wait_event(
        [&](const Event& e) { return e.kind == "log" && e.rest.find(text) != std::string::npos; },
        after_ns, timeout);
  }

  // Stops the client; its statistics ("stats NAME") and check results ("check NAME").
  std::map<std::string, std::uint64_t> stop() {
    child_.close_input();
    child_.wait_end(milliseconds{60000});
    EXPECT_EQ(child_.wait(), 0) << "the driver failed";
    std::map<std::string, std::uint64_t> results;
    for (const Event& e : events()) {
      if (e.kind != "stats" && e.kind != "check") continue;
      std::istringstream in(e.rest);
      std::string name;
      std::uint64_t value = 0;
      in >> name >> value;
      results[e.kind + " " + name] = value;
    }
    EXPECT_EQ(results.count("check streams"), 1u) << "the driver printed no results";
    return results;
  }

  const Child& child() const { return child_; }

  std::size_t count_state(int state) const {
    const auto all = events();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [state](const Event& e) { return is_state(e, state); }));
  }

 private:
  Child child_;
};

}  // namespace zeva2::test::netsim
