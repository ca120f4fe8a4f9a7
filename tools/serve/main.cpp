// SPDX-License-Identifier: Apache-2.0
// z2-serve: a server of the frame protocol, for trying out and testing receiving applications.

#include <cstdio>
#include <exception>
#include <optional>

#include "common/cli.hpp"
#include "common/log_line.hpp"
#include "common/token_file.hpp"
#include "common/wire.hpp"
#include "serve/replay_source.hpp"
#include "serve/serve_options.hpp"
#include "serve/server.hpp"

// Runs the server program in two stages. The first parses the options and loads the token and any
// replay file; a failure there ends with kUsageExit. The second opens the listeners, prints their
// ports on standard output and stays in run() until it returns; a SetupError while opening also
// gives kUsageExit, other exceptions give 1.
int main(int argc, char** argv) {
  using namespace z2tools;
  ServeOptions options;
  SecretBytes token;
  std::optional<FrameFile> replay;
  std::optional<Logger> log;
  try {
    options = parse_serve_options(argc, argv);
    if (options.common.help) {
      print_serve_help(stdout);
      return 0;
    }
    if (options.common.version) {
      print_version(stdout, "z2-serve");
      return 0;
    }
    // From here on errors go through the logger; the handler below tests log to know whether this
    // point was reached.
    log.emplace(options.log);
    if (options.token_file) {
      token = read_token_file(*options.token_file);
      if (const auto warning = token_newline_warning(*options.token_file, token)) {
        log->write(LogLevel::Warning, "token_file", *warning);
      }
    }
    if (options.replay_file) {
      replay = load_replay(*options.replay_file, options.connection, *log);
    }
  } catch (const std::exception& error) {
    // Before the options are known there is no log format: a usage error is a plain line.
    if (log) {
      log->write(LogLevel::Error, "start", error.what());
    } else {
      std::fprintf(stderr, "z2-serve: %s\n", error.what());
    }
    return kUsageExit;
  }

  try {
    block_stop_signals();
    // The server gets a pointer into replay, which is declared outside this block and so outlives
    // it.
    Server server(options, std::move(token), replay ? &*replay : nullptr, *log);
    try {
      server.open_listeners();
    } catch (const SetupError& error) {
      log->write(LogLevel::Error, "start", error.what());
      return kUsageExit;
    }
    const auto ports = server.ports();
    for (std::size_t i = 0; i < ports.size(); ++i) {
      std::printf(i == 0 ? "%u" : " %u", static_cast<unsigned>(ports[i]));
    }
    std::printf("\n");
    // When standard output is a pipe it is fully buffered, and run() blocks, so a waiting script
    // would not see the ports without this flush.
    std::fflush(stdout);
    server.run();
  } catch (const std::exception& error) {
    log->write(LogLevel::Error, "failed", error.what());
    return 1;
  }
  return 0;
}
