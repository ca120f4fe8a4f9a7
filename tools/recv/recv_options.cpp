// SPDX-License-Identifier: Apache-2.0
#include "recv/recv_options.hpp"

#include <getopt.h>

#include <map>
#include <string_view>

namespace z2tools {

namespace {

// Turns the command line of z2-recv into a RecvOptions and prints the help text. Parsing starts
// from the library's default configuration, each option then overwrites its own setting, and the
// checks that relate several values wait until all options and endpoints are known. Unusable input
// ends in a UsageError. These codes start at 256, above any single character, so that options
// without a short letter share one switch with 't', 'p', 'n' and 'd'. A new code needs both a row
// in long_options and a case in that switch.
enum LongOnly : int {
  kQueueCapacity = 256,
  kQueueFull,
  kReceiveChunk,
  kSocketReceiveBuffer,
  kConnectTimeout,
  kTokenTimeout,
  kPollInterval,
  kReconnectInitial,
  kReconnectMax,
  kStableConnection,
  kKeepaliveIdle,
  kKeepaliveInterval,
  kKeepaliveProbes,
  kPoll,
  kNoEvents,
  kStatusInterval,
  kRecord,
  kCheck,
  kJson,
  kMetrics,
  kMetricsConnections,
};

// The largest signed 32-bit value, so a number within it also survives the cast to std::int32_t
// that --socket-receive-buffer makes.
constexpr std::uint64_t kMaxMs = 2147483647;
// 24 hours in milliseconds.
constexpr std::uint64_t kMaxKeepaliveMs = 86400000;

// Narrows without a check of its own: callers pass either a value parsed with a limit of at most
// UINT32_MAX or an endpoint position, which is at most 3.
std::uint32_t u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(value);
}

// HOST:PORT[/CLIENT_ID]
EndpointOption parse_endpoint(const std::string& text) {
  // Returns the error instead of throwing it, so that each call site reads as a throw. It quotes
  // the whole argument, because rest is shortened along the way.
  const auto fail = [&](const std::string& why) {
    return UsageError("endpoint '" + text + "': " + why + " (expected HOST:PORT[/CLIENT_ID])");
  };
  EndpointOption endpoint;
  std::string rest = text;
  const auto slash = rest.find('/');
  const bool has_id = slash != std::string::npos;
  // The id has to come off before the port is read, since the port is taken as everything after
  // the last colon. "host:9000/7" gives client id 7 and leaves "host:9000".
  if (has_id) {
    endpoint.client_id = u32(parse_unsigned("client id", rest.substr(slash + 1), 0, UINT32_MAX));
    rest.resize(slash);
  }
  // Searching from the right means that only the last colon separates the port; earlier ones stay
  // in the host, so "a:b:9000" gives host "a:b" and port 9000.
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) throw fail("no port");
  endpoint.host = rest.substr(0, colon);
  if (endpoint.host.empty()) throw fail("no host");
  if (endpoint.host.size() > 255) throw fail("host longer than 255 bytes");
  // The range 1 to 65535 makes the cast lossless and refuses port 0.
  endpoint.port =
      static_cast<std::uint16_t>(parse_unsigned("port", rest.substr(colon + 1), 1, 65535));
  // Without a slash client_id is still 0 here, the same as for an explicit "/0", so the caller has
  // to look at the text to tell the two apart.
  return endpoint;
}

// The match is exact and case-sensitive: "Block" is refused like any unknown word.
std::uint32_t parse_policy(std::string_view text) {
  if (text == "block") return Z2_EZOVEV_QUEUE_FULL_BLOCK;
  if (text == "drop") return Z2_EZOVEV_QUEUE_FULL_DROP;
  if (text == "disconnect") return Z2_EZOVEV_QUEUE_FULL_DISCONNECT;
  throw UsageError("--queue-full: '" + std::string(text) +
                   "' is not one of block, drop, disconnect");
}

PrintMode parse_print(std::string_view text) {
  if (text == "none") return PrintMode::None;
  if (text == "length") return PrintMode::Length;
  if (text == "hex") return PrintMode::Hex;
  if (text == "text") return PrintMode::Text;
  throw UsageError("--print: '" + std::string(text) + "' is not one of none, length, hex, text");
}

// The reverse of parse_policy, used for the default shown in the help. Any value other than block
// and drop comes out as "disconnect", so a further policy needs a case here as well as in
// parse_policy.
const char* policy_name(std::uint32_t policy) {
  switch (policy) {
    case Z2_EZOVEV_QUEUE_FULL_BLOCK:
      return "block";
    case Z2_EZOVEV_QUEUE_FULL_DROP:
      return "drop";
    default:
      return "disconnect";
  }
}

}  // namespace

// Options take effect in the order they are met, so a repeated one keeps its last value. The
// endpoints are read only after all options, and the values that depend on them are settled last.
RecvOptions parse_recv_options(int argc, char** argv) {
  // The last column is the code the handler receives. Options with a short form carry its letter,
  // so that -t and --token-file reach the same case. The row of nulls ends the table for
  // getopt_long and must stay last.
  static const option long_options[] = {
      {"token-file", required_argument, nullptr, 't'},
      {"queue-capacity", required_argument, nullptr, kQueueCapacity},
      {"queue-full", required_argument, nullptr, kQueueFull},
      {"receive-chunk", required_argument, nullptr, kReceiveChunk},
      {"socket-receive-buffer", required_argument, nullptr, kSocketReceiveBuffer},
      {"connect-timeout", required_argument, nullptr, kConnectTimeout},
      {"token-timeout", required_argument, nullptr, kTokenTimeout},
      {"poll-interval", required_argument, nullptr, kPollInterval},
      {"reconnect-initial", required_argument, nullptr, kReconnectInitial},
      {"reconnect-max", required_argument, nullptr, kReconnectMax},
      {"stable-connection", required_argument, nullptr, kStableConnection},
      {"keepalive-idle", required_argument, nullptr, kKeepaliveIdle},
      {"keepalive-interval", required_argument, nullptr, kKeepaliveInterval},
      {"keepalive-probes", required_argument, nullptr, kKeepaliveProbes},
      {"poll", no_argument, nullptr, kPoll},
      {"print", required_argument, nullptr, 'p'},
      {"no-events", no_argument, nullptr, kNoEvents},
      {"status-interval", required_argument, nullptr, kStatusInterval},
      {"count", required_argument, nullptr, 'n'},
      {"duration", required_argument, nullptr, 'd'},
      {"record", required_argument, nullptr, kRecord},
      {"check", no_argument, nullptr, kCheck},
      {"json", no_argument, nullptr, kJson},
      {"metrics", required_argument, nullptr, kMetrics},
      {"metrics-connections", required_argument, nullptr, kMetricsConnections},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  RecvOptions options;
  // Must run before the options are read: the handler writes only the fields that were named, and
  // a later call would put the defaults back over them. c refers into options, so its changes are
  // part of what is returned.
  z2_ezovev_config_init(&options.config);
  z2_ezovev_config& c = options.config;
  // Tokens are set aside here because the endpoints they belong to are not known yet. The map is
  // keyed by the number, so "1=a" and "01=b" name the same endpoint and the later one wins.
  std::optional<std::string> general_token;
  std::map<std::uint32_t, std::string> token_by_id;
  // Held apart because --metrics replaces the whole address object: writing the number there at
  // once would lose it, or have nowhere to go, when --metrics-connections comes first.
  std::optional<std::uint32_t> metrics_connections;
  // The leading colon in the short option string makes getopt report a missing argument as ':' and
  // print no message itself. 'h' and 'V' have no case in the handler; their outcome is read from
  // options.common afterwards.
  for_each_option(
      "z2-recv", argc, argv, ":t:p:n:d:hV", long_options, options.common,
      [&](int opt, const std::string& value) {
        switch (opt) {
          case 't': {
            // ID=FILE names one endpoint's token; a bare FILE is every other endpoint's.
            const auto equals = value.find('=');
            // True when everything before the first '=' is digits and there is at least one.
            // "1=a.tok" is the token of id 1, while "a=b.tok" and "=x" are plain file names. A
            // file really called "1=a.tok" can be given as "./1=a.tok".
            const bool digits_before = equals != std::string::npos && equals > 0 &&
                                       value.find_first_not_of("0123456789") == equals;
            if (digits_before) {
              token_by_id[u32(parse_unsigned("--token-file", value.substr(0, equals), 0,
                                             UINT32_MAX))] = value.substr(equals + 1);
            } else {
              general_token = value;
            }
            break;
          }
          case kQueueCapacity:
            c.queue_capacity_messages = u32(parse_unsigned("--queue-capacity", value, 1, 1048576));
            break;
          case kQueueFull:
            c.queue_full_policy = parse_policy(value);
            break;
          case kReceiveChunk:
            c.receive_chunk_bytes = u32(parse_unsigned("--receive-chunk", value, 4096, 4194304));
            break;
          case kSocketReceiveBuffer:
            // The field is signed, and the upper limit keeps the cast from turning a large request
            // negative.
            c.socket_receive_buffer_bytes = static_cast<std::int32_t>(
                parse_unsigned("--socket-receive-buffer", value, 1, kMaxMs));
            break;
          case kConnectTimeout:
            c.connect_timeout_ms = u32(parse_unsigned("--connect-timeout", value, 1, kMaxMs));
            break;
          case kTokenTimeout:
            c.token_send_timeout_ms = u32(parse_unsigned("--token-timeout", value, 1, kMaxMs));
            break;
          case kPollInterval:
            c.poll_interval_ms = u32(parse_unsigned("--poll-interval", value, 1, kMaxMs));
            break;
          case kReconnectInitial:
            c.reconnect_initial_delay_ms =
                u32(parse_unsigned("--reconnect-initial", value, 1, kMaxMs));
            break;
          case kReconnectMax:
            c.reconnect_max_delay_ms = u32(parse_unsigned("--reconnect-max", value, 1, kMaxMs));
            break;
          case kStableConnection:
            // Alone among the library's time settings, this one accepts 0.
            c.stable_connection_ms = u32(parse_unsigned("--stable-connection", value, 0, kMaxMs));
            break;
          case kKeepaliveIdle:
            c.keepalive_idle_ms =
                u32(parse_unsigned("--keepalive-idle", value, 1, kMaxKeepaliveMs));
            break;
          case kKeepaliveInterval:
            c.keepalive_interval_ms =
                u32(parse_unsigned("--keepalive-interval", value, 1, kMaxKeepaliveMs));
            break;
          case kKeepaliveProbes:
            c.keepalive_probe_count = u32(parse_unsigned("--keepalive-probes", value, 1, 255));
            break;
          case kPoll:
            options.polling = true;
            break;
          case 'p':
            options.print = parse_print(value);
            break;
          case kNoEvents:
            options.events = false;
            break;
          case kStatusInterval:
            // 0 turns the status line off, and the upper limit is one hour.
            options.status_interval_ms = parse_unsigned("--status-interval", value, 0, 3600000);
            break;
          case 'n':
            options.count = parse_unsigned("--count", value, 0, UINT64_MAX);
            break;
          case 'd':
            // The limit is 365 days in milliseconds. run_until_done multiplies the duration by
            // 1'000'000, which then gives about 3.2e16 ns and stays far inside 64 bits.
            options.duration_ms = parse_seconds_ms("--duration", value, 31'536'000'000u);
            break;
          case kRecord:
            options.record_file = value;
            break;
          case kCheck:
            options.check = true;
            break;
          case kJson:
            options.json = true;
            break;
          case kMetrics:
            options.metrics = parse_metrics_address(value);
            break;
          case kMetricsConnections:
            metrics_connections = u32(parse_unsigned("--metrics-connections", value, 1, 1024));
            break;
          default:
            // Tells for_each_option that no case here took the option.
            return false;
        }
        return true;
      });
  // Leaves before the endpoint checks, since --help alone would otherwise fail with "no endpoint
  // given". The caller has to look at these two flags first, as endpoints is empty in that case.
  if (options.common.help || options.common.version) return options;

  // The order of the two options on the command line does not matter, because both have been read
  // by now.
  if (metrics_connections) {
    if (!options.metrics) throw UsageError("--metrics-connections needs --metrics");
    options.metrics->idle_connections = *metrics_connections;
  }

  // optind is where getopt stopped, the first argument that is not an option.
  for (int i = optind; i < argc; ++i) {
    // Tested before parsing, so a fourth endpoint is reported as one too many even if it is
    // malformed as well.
    if (options.endpoints.size() == 3) throw UsageError("at most three endpoints");
    EndpointOption endpoint = parse_endpoint(argv[i]);
    // Looks for the slash again because 0 is a valid explicit id: "host:9000/0" keeps 0, while
    // "host:9000" gets its position. The size is taken before the push, so the first endpoint gets
    // 1.
    const bool has_id = std::string_view(argv[i]).find('/') != std::string_view::npos;
    if (!has_id) endpoint.client_id = u32(options.endpoints.size() + 1);
    options.endpoints.push_back(std::move(endpoint));
  }
  if (options.endpoints.empty()) {
    throw UsageError("no endpoint given (expected HOST:PORT[/CLIENT_ID], up to three)");
  }
  // Tokens are matched by id, so ids must be unique. Positions count every endpoint, including
  // those with an id of their own, so a default can collide: "a:9000/2 b:9000" gives 2 to both and
  // is refused.
  for (std::size_t i = 0; i < options.endpoints.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (options.endpoints[i].client_id == options.endpoints[j].client_id) {
        throw UsageError("client id " + std::to_string(options.endpoints[i].client_id) +
                         " is used by two endpoints");
      }
    }
  }
  // Runs once default ids are assigned, so that "-t 1=a.tok" also reaches an endpoint given
  // without an id. An id that matches nothing is an error, as a mistyped one would otherwise leave
  // an endpoint without its token unnoticed.
  for (const auto& [id, file] : token_by_id) {
    bool found = false;
    for (EndpointOption& e : options.endpoints) {
      if (e.client_id == id) {
        e.token_file = file;
        found = true;
      }
    }
    if (!found) throw UsageError("--token-file: no endpoint has client id " + std::to_string(id));
  }
  // Comes after the files given by id, so that those win wherever the bare FILE stood on the
  // command line. Without a bare FILE, the remaining endpoints stay without a token.
  for (EndpointOption& e : options.endpoints) {
    if (!e.token_file) e.token_file = general_token;
  }
  // Compares the final values, defaults included, so raising only --reconnect-initial above the
  // default maximum is refused too.
  if (c.reconnect_max_delay_ms < c.reconnect_initial_delay_ms) {
    throw UsageError("--reconnect-max (" + std::to_string(c.reconnect_max_delay_ms) +
                     ") is below --reconnect-initial (" +
                     std::to_string(c.reconnect_initial_delay_ms) + ")");
  }
  return options;
}

void print_recv_help(std::FILE* out) {
  // The defaults shown are the library's own, as z2_ezovev_config_init() sets them.
  z2_ezovev_config d;
  z2_ezovev_config_init(&d);
  std::fprintf(
      out,
      "Usage: z2-recv [OPTION]... HOST:PORT[/CLIENT_ID]...\n"
      "Receive length-prefixed messages from one to three servers through the library,\n"
      "reconnecting as it does, and report what arrived. CLIENT_ID defaults to the\n"
      "endpoint's position (1, 2, 3). HOST is a dotted IPv4 address or a host name.\n"
      "\n"
      "Endpoints:\n"
      "  -t, --token-file [ID=]FILE  send the exact bytes of FILE as the token after every\n"
      "                           connect; ID=FILE for the endpoint with that client id,\n"
      "                           a bare FILE for every other endpoint (default: no token);\n"
      "                           - reads the token from standard input\n"
      "\n"
      "Library configuration (defaults are the library's):\n"
      "      --queue-capacity N   messages each endpoint's queue holds, 1 to 1048576\n"
      "                           (default %u)\n"
      "      --queue-full POLICY  when a queue is full: block, drop or disconnect\n"
      "                           (default %s)\n"
      "      --receive-chunk BYTES  largest single receive, 4096 to 4194304 (default %u)\n"
      "      --socket-receive-buffer BYTES  SO_RCVBUF to request (default %d)\n"
      "      --connect-timeout MS   per address (default %u)\n"
      "      --token-timeout MS     to send the whole token (default %u)\n"
      "      --poll-interval MS     longest wait between receives (default %u)\n"
      "      --reconnect-initial MS first reconnect delay (default %u)\n"
      "      --reconnect-max MS     largest reconnect delay (default %u)\n"
      "      --stable-connection MS a connection that lasted this long and completed a\n"
      "                           frame resets the delay (default %u)\n"
      "      --keepalive-idle MS    idle time before keep-alive probes (default %u)\n"
      "      --keepalive-interval MS  between probes (default %u)\n"
      "      --keepalive-probes N   unanswered probes before the drop (default %u)\n"
      "      --poll               take messages with z2_ezovev_read, one reader thread per\n"
      "                           endpoint (default: the message callback)\n"
      "\n"
      "Output:\n"
      "  -p, --print MODE         messages on standard output as none, length, hex or text,\n"
      "                           each line starting with the client id (default none)\n"
      "      --no-events          leave out the log and state lines (standard error)\n"
      "      --status-interval MS  status line on standard error every MS milliseconds, 0\n"
      "                           for none (default 1000); redrawn in place on a terminal\n"
      "      --record FILE        write the received frames to FILE in the wire format, for\n"
      "                           z2-serve --replay; a {id} in FILE gives each endpoint its\n"
      "                           own file, otherwise all endpoints share FILE\n"
      "      --check              verify the sequence numbers and send times of z2-serve's\n"
      "                           synthetic payloads: lost, duplicated, reordered and corrupt\n"
      "                           messages and latency percentiles (same host only)\n"
      "      --json               print the final summary as JSON instead of a table\n"
      "      --metrics [HOST:]PORT  serve the statistics, connection states and counts at\n"
      "                           http://HOST:PORT/metrics for Prometheus; HOST is a name,\n"
      "                           an IPv4 address or [IPv6] (default 127.0.0.1: name another\n"
      "                           to expose it), PORT 0 picks a free one; the URL goes to\n"
      "                           standard error\n"
      "      --metrics-connections N  connections that may wait for their request at once,\n"
      "                           1 to 1024 (default %u); beyond them the oldest that have\n"
      "                           waited 0.25 s are closed, so that idle clients cannot take\n"
      "                           every descriptor\n"
      "\n"
      "Ending:\n"
      "  -n, --count N            stop after N messages in all (default 0: no limit)\n"
      "  -d, --duration SECONDS   stop after this long, fractions allowed (default: no limit)\n"
      "                           Ctrl-C (SIGINT) or SIGTERM stops cleanly too.\n"
      "  -h, --help               show this help and exit\n"
      "  -V, --version            show the version and exit\n"
      "\n"
      "On exit, the statistics of every endpoint (z2_ezovev_get_stats) go to standard\n"
      "output; z2-recv(1) explains each row. Exit status: 0 when done, 1 when --check found a "
      "fault or a run-time step\n"
      "failed, 2 for a bad option, a host that does not resolve or an unreadable file.\n"
      "\n"
      "Examples:\n"
      "  z2-recv --token-file token.bin 127.0.0.1:9000\n"
      "  z2-recv -t 1=a.tok -t 2=b.tok --check --duration 10 127.0.0.1:9000 127.0.0.1:9001\n"
      "  z2-recv --record session.frames --count 100000 127.0.0.1:9000\n",
      d.queue_capacity_messages, policy_name(d.queue_full_policy), d.receive_chunk_bytes,
      d.socket_receive_buffer_bytes, d.connect_timeout_ms, d.token_send_timeout_ms,
      d.poll_interval_ms, d.reconnect_initial_delay_ms, d.reconnect_max_delay_ms,
      d.stable_connection_ms, d.keepalive_idle_ms, d.keepalive_interval_ms, d.keepalive_probe_count,
      MetricsAddress{}.idle_connections);
}

}  // namespace z2tools
