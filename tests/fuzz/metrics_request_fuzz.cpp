// SPDX-License-Identifier: Apache-2.0
// Fuzz target of z2-recv's metrics request reader: bytes arrive in arbitrary reads, under an
// arbitrary head limit, and the answer must be the one the whole stream calls for, at the read
// that calls for it. Every buffer the reader and the parser see is a heap copy of exactly its
// bytes, so the address sanitizer catches a read past the input or past the head.
//
// Input: byte 0 picks the head limit, byte 1 the mode, byte 2 the length L of a control region
// that follows (read cyclically, one byte per read's size); the rest is the material. Mode bit 0
// clear: the material is the stream as it is. Set: it shapes a well-formed request for
// /metrics, or for a near miss of it, whose answer is known (see Built).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recv/metrics_request.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A heap copy of exactly `bytes`: one byte read past its end is a sanitizer report.
class Exact {
 public:
  explicit Exact(std::string_view bytes) : size_(bytes.size()), data_(new char[size_]) {
    if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

bool same(const z2tools::HttpAnswer& a, const z2tools::HttpAnswer& b) {
  return a.status == b.status && a.metrics == b.metrics && a.head_only == b.head_only;
}

// One of the answers the listener defines, consistent in itself and with its request line.
void check_outcome(const z2tools::HttpAnswer& a, std::string_view head) {
  switch (a.status) {
    case 200:
    case 400:
    case 404:
    case 405:
    case 431:
    case 505:
      break;
    default:
      fail("an answer outside the defined ones");
  }
  check(a.metrics == (a.status == 200), "the metrics body without 200, or 200 without it");
  const std::string_view line = head.substr(0, head.find('\n'));
  const bool get = line.substr(0, 4) == "GET ";
  const bool head_method = line.substr(0, 5) == "HEAD ";
  check(!a.head_only || head_method, "the body left out for a method other than HEAD");
  check(a.status != 200 || get || head_method, "200 for a method other than GET and HEAD");
  // A HEAD the listener understood never gets a body.
  if (head_method && (a.status == 200 || a.status == 404 || a.status == 405)) {
    check(a.head_only, "a body sent for HEAD");
  }
}

struct Cuts {
  const std::uint8_t* control;
  std::size_t control_size;
  std::size_t next = 0;

  // 1 to 64 bytes, or up to 4096 (one recv's buffer) in steps of 64.
  std::size_t read_size() {
    if (control_size == 0) return 4096;
    const std::uint8_t c = control[next++ % control_size];
    return c < 0xc0 ? 1u + (c & 0x3fu) : 64u * (1u + (c & 0x3fu));
  }
};

struct Fed {
  std::optional<z2tools::HttpAnswer> answer;
  std::size_t fed = 0;        // bytes taken when the answer came, or all of them
  std::size_t last_read = 0;  // the size of the read that brought the answer
};

// The stream read by read, as the listener takes it, until the first answer.
Fed feed(std::string_view stream, Cuts cuts, std::size_t limit) {
  Fed f;
  std::string received;
  while (f.fed < stream.size() && !f.answer) {
    const std::size_t n = std::min(cuts.read_size(), stream.size() - f.fed);
    const Exact read(stream.substr(f.fed, n));
    f.answer = z2tools::take_request_bytes(received, read.view(), limit);
    f.fed += n;
    f.last_read = n;
    check(received == stream.substr(0, f.fed), "the request so far is not the bytes read");
  }
  return f;
}

// Whether a blank line ends at `end` (just past it): LF LF or LF CR LF.
bool blank_line_ends_at(std::string_view s, std::size_t end) {
  if (end < 2 || end > s.size() || s[end - 1] != '\n') return false;
  return s[end - 2] == '\n' || (end >= 3 && s[end - 2] == '\r' && s[end - 3] == '\n');
}

// The reader against the whole stream: the first blank line, the limit, and the read at which
// either decides.
void check_stream(std::string_view stream, Cuts cuts, std::size_t limit) {
  const Exact whole(stream);
  const std::size_t end = z2tools::request_head_end(whole.view());
  if (end != std::string_view::npos) {
    check(blank_line_ends_at(stream, end), "a head end that is not after a blank line");
    const Exact before(stream.substr(0, end - 1));
    check(z2tools::request_head_end(before.view()) == std::string_view::npos,
          "a head end past an earlier blank line");
  }

  const Fed f = feed(stream, cuts, limit);
  const std::size_t read_start = f.fed - f.last_read;
  if (end != std::string_view::npos && end <= limit) {
    check(f.answer.has_value(), "a head within the limit was not answered");
    const Exact head(stream.substr(0, end));
    const z2tools::HttpAnswer expected = z2tools::answer_request(head.view());
    check(same(*f.answer, expected), "the answer differs from the whole head's");
    check(read_start < end && end <= f.fed, "answered at another read than the head's end");
    check(expected.status != 431, "431 for a head within the limit");
    check_outcome(expected, stream);

    // The line ending does not change the answer: the first line's CR LF as a bare LF.
    const std::size_t lf = stream.find('\n');
    if (lf >= 2 && lf < end && stream[lf - 1] == '\r' && stream[lf - 2] != '\r') {
      std::string bare(stream.substr(0, end));
      bare.erase(lf - 1, 1);
      const Exact other(bare);
      check(same(z2tools::answer_request(other.view()), expected), "CR LF and LF differ");
    }
  } else if (stream.size() > limit) {
    check(f.answer.has_value() && f.answer->status == 431, "a head past the limit was not 431");
    check(!f.answer->metrics && !f.answer->head_only, "431 with a body to send or leave out");
    check(read_start <= limit && limit < f.fed, "431 at another read than the one past the limit");
  } else {
    check(!f.answer.has_value(), "an answer before the head ended or the limit was passed");
    check(f.fed == stream.size(), "bytes left unread without an answer");
  }
}

// Takes material bytes in turn; zero once it runs out.
struct Material {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t next = 0;

  bool empty() const { return next >= size; }
  std::uint8_t take() { return empty() ? 0 : data[next++]; }
  std::string_view rest() {
    const std::string_view r(reinterpret_cast<const char*>(data) + next, size - next);
    next = size;
    return r;
  }
};

// A request whose answer is known: GET or HEAD of /metrics in origin or absolute form, with a
// query string, any header lines, either line ending, and bytes after the head; or that request
// with one part turned into a near miss, which must then get that part's refusal.
struct Built {
  std::string stream;
  std::size_t head_size = 0;
  int status = 200;
  bool head_only = false;
};

Built build(std::uint8_t mode, Material& m) {
  static constexpr std::string_view kNearPaths[] = {
      "/metric", "/metricsx", "/Metrics",   "/metrics/",   "//metrics", "/%6detrics", "/metrics#x",
      "/",       "metrics",   "/metrics;x", "/metrics%3f", "*",         "?/metrics",  "#/metrics"};
  static constexpr std::string_view kNearMethods[] = {"get",   "Get", "GETS",    "POST",
                                                      "HEADX", "PUT", "OPTIONS", "G"};
  static constexpr std::string_view kNearVersions[] = {"HTTP/1.2", "HTTP/2.0", "HTTP/0.9",
                                                       "HTTP/9.9", "HTTP/3.0"};
  Built b;
  b.head_only = (mode & 0x02) != 0;
  std::string method(b.head_only ? "HEAD" : "GET");
  std::string version((mode & 0x04) != 0 ? "HTTP/1.0" : "HTTP/1.1");
  std::string target;
  if ((mode & 0x08) != 0) {
    // The scheme in either case, then an authority of host name characters ('/', '?' and '#'
    // would end it).
    std::string scheme((mode & 0x10) != 0 ? "https://" : "http://");
    const std::uint8_t upper = m.take();
    for (std::size_t i = 0; i + 3 < scheme.size(); ++i) {
      if ((upper >> i & 1u) != 0) scheme[i] = static_cast<char>(scheme[i] - 'a' + 'A');
    }
    target = scheme;
    for (std::size_t n = m.take() % 16u; n > 0; --n) {
      static constexpr std::string_view kHost = "abcdefghijklmnopqrstuvwxyz0123456789.-:[]@";
      target += kHost[m.take() % kHost.size()];
    }
  }
  std::string path("/metrics");
  switch ((mode >> 5) & 0x03) {
    case 1:
      path = kNearPaths[m.take() % std::size(kNearPaths)];
      b.status = 404;
      break;
    case 2:
      method = kNearMethods[m.take() % std::size(kNearMethods)];
      b.status = 405;
      break;
    case 3:
      version = kNearVersions[m.take() % std::size(kNearVersions)];
      b.status = 505;
      break;
    default:
      break;
  }
  // A refused method has no HEAD to honour; an unknown version, no known method at all.
  if (b.status == 405 || b.status == 505) b.head_only = false;
  target += path;
  if ((mode & 0x80) != 0) {
    target += '?';
    for (std::size_t n = m.take() % 32u; n > 0; --n) {
      target += static_cast<char>('!' + m.take() % 94u);  // any visible character
    }
  }

  const bool lf_only = (m.take() & 1u) != 0;
  const std::string_view eol = lf_only ? "\n" : "\r\n";
  b.stream = method + " " + target + " " + version;
  b.stream += eol;
  // Header lines: any bytes but CR and LF, none empty; a line of its own at each 0x00.
  for (std::size_t lines = m.take() % 8u; lines > 0 && !m.empty(); --lines) {
    std::string line;
    for (std::size_t n = 1u + m.take() % 48u; n > 0 && !m.empty(); --n) {
      const auto c = static_cast<char>(m.take());
      if (c != '\r' && c != '\n') line += c;
    }
    // push_back, not = "X": GCC 12 at -O3 misreads the assignment as an overlapping copy.
    if (line.empty()) line.push_back('X');
    b.stream += line;
    b.stream += eol;
  }
  b.stream += eol;
  b.head_size = b.stream.size();
  b.stream += m.rest();  // a body, or the next request: none of it is the head's
  return b;
}

void check_built(std::uint8_t mode, Material m, Cuts cuts, std::size_t limit) {
  const Built b = build(mode, m);
  check(z2tools::request_head_end(Exact(b.stream).view()) == b.head_size,
        "the head of a well-formed request ends elsewhere");
  const Fed f = feed(b.stream, cuts, limit);
  check(f.answer.has_value(), "a whole request was not answered");
  if (b.head_size <= limit) {
    check(f.answer->status == b.status, "a well-formed request got another status");
    check(f.answer->metrics == (b.status == 200), "the metrics body decided otherwise");
    check(f.answer->head_only == b.head_only, "HEAD's body sent, or GET's left out");
  } else {
    check(f.answer->status == 431, "a head past the limit was served");
  }
  check_stream(b.stream, cuts, limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Small limits reach the refusal of long heads; 0xff is the listener's own.
  const std::size_t limit = data[0] == 0xff ? 8192 : 1u + data[0];
  const std::uint8_t mode = data[1];
  const std::size_t control_size = std::min<std::size_t>(data[2], size - 3);
  const Cuts cuts{data + 3, control_size};
  const std::uint8_t* rest = data + 3 + control_size;
  const std::size_t rest_size = size - 3 - control_size;
  if ((mode & 0x01) == 0) {
    check_stream(std::string_view(reinterpret_cast<const char*>(rest), rest_size), cuts, limit);
  } else {
    check_built(mode, Material{rest, rest_size}, cuts, limit);
  }
  return 0;
}
