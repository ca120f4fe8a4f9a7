// SPDX-License-Identifier: Apache-2.0
#include "serve/serve_options.hpp"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <string_view>

#include "common/wire.hpp"

namespace z2tools {

namespace {

// Turns the command line into a ServeOptions and holds the matching help text. A getopt table maps
// each long option to a short letter or to a value of this enum, and a callback stores the
// converted argument, throwing UsageError on bad input. Rules that involve several options are
// checked after the scan, when their order on the command line no longer matters, and defaults
// that depend on other options are filled in last. Fault names come from fault_name in both
// directions, so parsing and printing agree.
enum LongOnly : int {
  // Starting at 256 keeps these codes clear of the character codes used for short options, since
  // both arrive in the same switch.
  kTokenTimeout = 256,
  kSeed,
  kReplay,
  kLoop,
  kFault,
  kAfterFrames,
  kAfterSeconds,
  kTrickleInterval,
  kOversizeLength,
  kRefuse,
  kBacklog,
  kConnection,
  kLogFormat,
  kLogLocalTime,
  kTlsCert,
  kTlsKey,
  kTlsClientCa,
};

// The largest signed 32-bit value, so a millisecond count accepted under this limit fits the
// 32-bit field it is cast to for the token timeout.
constexpr std::uint64_t kMaxMs = 2147483647;

// Compares the text with the name of each kind in the list. FaultKind::None is not in it, so
// "none" is refused like an unknown word. A new kind has to be added to this list, to the message
// below and to fault_name.
FaultKind parse_fault(std::string_view text) {
  for (const FaultKind kind : {FaultKind::Close, FaultKind::Reset, FaultKind::Stall,
                               FaultKind::Oversize, FaultKind::Trickle}) {
    if (text == fault_name(kind)) return kind;
  }
  throw UsageError("--fault: '" + std::string(text) +
                   "' is not one of close, reset, stall, oversize, trickle");
}

Ipv4Endpoint parse_connection(const std::string& text) {
  const auto colon = text.rfind(':');
  // Without a colon the host is cut to nothing here, and the test below reports the error.
  const std::string host = text.substr(0, colon == std::string::npos ? 0 : colon);
  in_addr address{};
  // inet_pton returns 1 only for a full dotted address, so host names and short forms such as
  // "127.1" are refused.
  if (colon == std::string::npos || ::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    throw UsageError("--connection: '" + text + "' is not a dotted IPv4 address and a port");
  }
  // A colon is known to exist at this point, so the text after it is the port. Port 0 is outside
  // the range, as it could not name a real connection, whereas --port accepts it.
  return {ntohl(address.s_addr), static_cast<std::uint16_t>(parse_unsigned(
                                     "--connection port", text.substr(colon + 1), 1, 65535))};
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind added without a name. The return after it covers a value outside the enum.
const char* fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::None:
      return "none";
    case FaultKind::Close:
      return "close";
    case FaultKind::Reset:
      return "reset";
    case FaultKind::Stall:
      return "stall";
    case FaultKind::Oversize:
      return "oversize";
    case FaultKind::Trickle:
      return "trickle";
  }
  return "none";
}

// Scans all options first, then checks how they combine, then fills in defaults. The result can be
// used for serving only when neither help nor version was asked for, because those return before
// the later steps.
ServeOptions parse_serve_options(int argc, char** argv) {
  // A null flag pointer makes getopt_long return the last column, which the switch below tests.
  // The zero entry at the end is the terminator getopt_long needs to stop.
  static const option long_options[] = {
      {"host", required_argument, nullptr, 'H'},
      {"port", required_argument, nullptr, 'p'},
      {"backlog", required_argument, nullptr, kBacklog},
      {"token-file", required_argument, nullptr, 't'},
      {"token-timeout", required_argument, nullptr, kTokenTimeout},
      {"tls-cert", required_argument, nullptr, kTlsCert},
      {"tls-key", required_argument, nullptr, kTlsKey},
      {"tls-client-ca", required_argument, nullptr, kTlsClientCa},
      {"count", required_argument, nullptr, 'n'},
      {"rate", required_argument, nullptr, 'r'},
      {"size", required_argument, nullptr, 's'},
      {"seed", required_argument, nullptr, kSeed},
      {"replay", required_argument, nullptr, kReplay},
      {"connection", required_argument, nullptr, kConnection},
      {"loop", no_argument, nullptr, kLoop},
      {"fault", required_argument, nullptr, kFault},
      {"after-frames", required_argument, nullptr, kAfterFrames},
      {"after-seconds", required_argument, nullptr, kAfterSeconds},
      {"trickle-interval", required_argument, nullptr, kTrickleInterval},
      {"oversize-length", required_argument, nullptr, kOversizeLength},
      {"refuse", required_argument, nullptr, kRefuse},
      {"log-format", required_argument, nullptr, kLogFormat},
      {"log-local-time", no_argument, nullptr, kLogLocalTime},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  ServeOptions options;
  // A default cannot be told from the same value typed by the user, for example --seed 1, so these
  // flags record that the option was present.
  bool size_given = false;
  bool seed_given = false;
  // The leading colon in the short option string makes getopt report a missing argument as ':' and
  // not as '?', so the two mistakes can be told apart.
  for_each_option(
      "z2-serve", argc, argv, ":H:p:t:n:r:s:hV", long_options, options.common,
      [&](int c, const std::string& value) {
        switch (c) {
          case 'H':
            if (!is_ipv4_literal(value)) {
              throw UsageError("--host: '" + value + "' is not a dotted IPv4 address");
            }
            options.host = value;
            break;
          case 'p':
            // Tested before the push, so three ports are accepted and the fourth --port throws.
            if (options.ports.size() == 3) throw UsageError("--port: at most three listeners");
            // Ports are appended in the order given. Zero is allowed and asks the system for a
            // free port.
            options.ports.push_back(
                static_cast<std::uint16_t>(parse_unsigned("--port", value, 0, 65535)));
            break;
          case kBacklog:
            // The upper bound is the largest int, the type that listen() takes for its backlog.
            options.backlog =
                static_cast<std::uint32_t>(parse_unsigned("--backlog", value, 1, 2147483647));
            break;
          case 't':
            options.token_file = value;
            break;
          case kTokenTimeout:
            options.token_timeout_ms =
                static_cast<std::uint32_t>(parse_unsigned("--token-timeout", value, 1, kMaxMs));
            break;
          case 'n':
            options.count = parse_unsigned("--count", value, 0, UINT64_MAX);
            break;
          case 'r':
            options.rate = parse_unsigned("--rate", value, 0, 1'000'000'000);
            break;
          case 's':
            // The lower bound leaves room for the sequence number and send time, two 8-byte values
            // that start a synthetic payload.
            options.size = parse_range("--size", value, kSyntheticHeaderBytes, kMaxPayload);
            size_given = true;
            break;
          case kSeed:
            options.seed = parse_unsigned("--seed", value, 0, UINT64_MAX);
            seed_given = true;
            break;
          case kReplay:
            options.replay_file = value;
            break;
          case kConnection:
            options.connection = parse_connection(value);
            break;
          case kLoop:
            options.loop = true;
            break;
          case kFault:
            options.fault = parse_fault(value);
            break;
          case kAfterFrames:
            options.fault_after_frames = parse_unsigned("--after-frames", value, 0, UINT64_MAX);
            break;
          case kAfterSeconds:
            options.fault_after_ms = parse_seconds_ms("--after-seconds", value, kMaxMs);
            break;
          case kTrickleInterval:
            options.trickle_interval_ms =
                static_cast<std::uint32_t>(parse_unsigned("--trickle-interval", value, 1, 60000));
            break;
          case kOversizeLength:
            // The range begins one above kMaxPayload, because a smaller length would be a valid
            // header and no fault at all.
            options.oversize_length = static_cast<std::uint32_t>(
                parse_unsigned("--oversize-length", value, kMaxPayload + 1, UINT32_MAX));
            break;
          case kRefuse:
            options.refuse = parse_unsigned("--refuse", value, 0, UINT64_MAX);
            break;
          case kLogFormat:
            options.log.format = parse_log_format(value);
            break;
          case kLogLocalTime:
            options.log.local_time = true;
            break;
          case kTlsCert:
            options.tls_cert = value;
            break;
          case kTlsKey:
            options.tls_key = value;
            break;
          case kTlsClientCa:
            options.tls_client_ca = value;
            break;
          // False tells for_each_option that the code was not handled here. That includes 'h' and
          // 'V', whose results are read from options.common after the scan.
          default:
            return false;
        }
        return true;
      });
  // Leaves before the checks on combinations, so "--help --loop" still shows the help and does not
  // complain about a missing --replay.
  if (options.common.help || options.common.version) return options;
  // optind is getopt's global index, left at the first argument that is not an option. This
  // program takes none, so anything remaining is an error.
  if (optind < argc) {
    throw UsageError("unexpected argument '" + std::string(argv[optind]) + "'");
  }
  // The two differ when exactly one of them is given; both or neither passes.
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    throw UsageError("--tls-cert and --tls-key go together");
  }
  // Testing the certificate is enough, since the check above has already tied the key to it.
  if (options.tls_client_ca && !options.tls_cert) {
    throw UsageError("--tls-client-ca needs --tls-cert and --tls-key");
  }
  if (options.loop && !options.replay_file) throw UsageError("--loop needs --replay FILE");
  if (options.connection && !options.replay_file) {
    throw UsageError("--connection needs --replay CAPTURE");
  }
  // The flags are used instead of the values, so even a --size or --seed equal to the default is
  // refused beside --replay.
  if (options.replay_file && (size_given || seed_given)) {
    throw UsageError("--size and --seed shape the synthetic stream; --replay sends the file");
  }
  // A trigger without a fault would have no effect, so it is reported instead of being dropped
  // silently.
  if (options.fault == FaultKind::None && (options.fault_after_frames || options.fault_after_ms)) {
    throw UsageError("--after-frames and --after-seconds need --fault KIND");
  }
  // A fault with no trigger fires after 0 frames, that is at once. When only --after-seconds is
  // given the frame trigger must stay unset: with "--fault reset --after-seconds 2.5", a 0 here
  // would fire first and defeat the delay.
  if (options.fault != FaultKind::None && !options.fault_after_frames && !options.fault_after_ms) {
    options.fault_after_frames = 0;
  }
  // With no --port there is still one listener, on a port the system picks. This comes after the
  // scan, so it never adds to the ports the user gave.
  if (options.ports.empty()) options.ports.push_back(0);
  return options;
}

// Limits and defaults are written out as plain text and not taken from the constants or from
// ServeOptions. A change to a range, a default or the number of listeners above has to be repeated
// here by hand.
void print_serve_help(std::FILE* out) {
  // The adjacent literals join into one string, so each line needs its own "\n". fputs writes it
  // as it is, with no format characters to escape.
  std::fputs(
      "Usage: z2-serve [OPTION]...\n"
      "Serve the length-prefixed frame protocol on loopback or another local IPv4 address:\n"
      "each connection sends its token, then receives frames (4-byte little-endian length,\n"
      "then 0 to 1000 payload bytes). The first line of standard output lists the ports\n"
      "listened on, in the order given; everything else goes to standard error.\n"
      "\n"
      "Listening:\n"
      "  -H, --host ADDR          IPv4 address to listen on (default 127.0.0.1)\n"
      "  -p, --port PORT          port to listen on, 0 picks a free one (default 0); repeat\n"
      "                           for up to three listeners in one process\n"
      "      --backlog N          connections the kernel may hold for accepting, per\n"
      "                           listener (default 4096; the kernel caps it at\n"
      "                           net.core.somaxconn, and z2-serve says so)\n"
      "  -t, --token-file FILE    expect the exact bytes of FILE as each client's token\n"
      "                           (default: expect no token); - reads standard input; a\n"
      "                           client whose bytes differ is closed, and so is one that\n"
      "                           sends anything after its token\n"
      "      --token-timeout MS   close a client whose token is incomplete after MS\n"
      "                           milliseconds (default 3000), the TLS handshake included\n"
      "      --tls-cert FILE      speak TLS 1.2 or 1.3 with the certificate chain in FILE\n"
      "                           (PEM, the server's own first); needs --tls-key\n"
      "      --tls-key FILE       the private key of --tls-cert (PEM)\n"
      "      --tls-client-ca FILE  require a client certificate signed by a CA in FILE\n"
      "\n"
      "Stream, per connection:\n"
      "  -n, --count N            frames to send, then keep the connection open idle\n"
      "                           (default 0: no limit)\n"
      "  -r, --rate N             frames per second (default 0: as fast as the client reads)\n"
      "  -s, --size N|MIN-MAX     synthetic payload bytes, 16 to 1000, a fixed size or a\n"
      "                           range drawn per frame (default 64)\n"
      "      --seed N             seed for the sizes drawn from a range (default 1)\n"
      "      --replay FILE        send the frames of FILE instead of the synthetic stream:\n"
      "                           a file written by z2-recv --record, or a packet capture\n"
      "                           (pcap or pcapng, as tcpdump writes it) whose server-to-\n"
      "                           client stream is reassembled; the client's token went\n"
      "                           the other way, so it is not replayed; a gap in the\n"
      "                           capture is reported with its byte offset, and the\n"
      "                           replay stops there\n"
      "      --connection HOST:PORT  with a capture, its first connection that has\n"
      "                           HOST:PORT at either end: the server's address and port\n"
      "                           pick its first client, a client's pick that connection\n"
      "                           (default: the first connection the server answered)\n"
      "      --loop               with --replay, start over at the end of the file\n"
      "\n"
      "Synthetic payloads start with a little-endian u64 sequence number (from 0 on every\n"
      "connection) and a u64 CLOCK_MONOTONIC send time in nanoseconds; the rest is filler\n"
      "derived from the sequence number. z2-recv --check verifies them.\n"
      "\n"
      "Faults, each announced on standard error when it happens:\n"
      "      --fault KIND         on every connection, once the trigger is reached:\n"
      "                             close     close the connection (FIN)\n"
      "                             reset     abort the connection (RST)\n"
      "                             stall     stop reading and writing, keep it open\n"
      "                             oversize  send a header announcing --oversize-length\n"
      "                             trickle   go on sending one byte per --trickle-interval\n"
      "      --after-frames N     trigger after N complete frames (default 0)\n"
      "      --after-seconds S    trigger S seconds after the token, at a frame boundary;\n"
      "                           with --after-frames too, whichever comes first\n"
      "      --oversize-length N  length in the oversized header, above 1000 (default 1001)\n"
      "      --trickle-interval MS  pause between trickled bytes (default 10)\n"
      "      --refuse K           reset the next K connections as soon as they are accepted\n"
      "\n"
      "Log lines (standard error):\n"
      "      --log-format FORMAT  text (TIME LEVEL [PORT #N PEER] TEXT), json (one object per\n"
      "                           line) or journal (\"<N>\" syslog priority, no time); auto,\n"
      "                           the default, is journal under systemd and text elsewhere\n"
      "      --log-local-time     times in local time with its offset (default: UTC)\n"
      "\n"
      "  -h, --help               show this help and exit\n"
      "  -V, --version            show the version and exit\n"
      "\n"
      "Runs until interrupted (SIGINT or SIGTERM), then exits 0. Exits 2 on a bad option,\n"
      "an address in use or an unreadable file.\n"
      "\n"
      "Examples:\n"
      "  z2-serve --port 9000 --token-file token.bin --rate 1000 --size 16-1000\n"
      "  z2-serve --replay session.frames --loop --rate 500\n"
      "  z2-serve --replay feed.pcap --connection 192.0.2.7:9000 --rate 1000\n"
      "  z2-serve --fault reset --after-seconds 2.5\n",
      out);
}

}  // namespace z2tools
