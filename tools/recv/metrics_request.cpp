// SPDX-License-Identifier: Apache-2.0
#include "recv/metrics_request.hpp"

namespace z2tools {

namespace {

// The token characters a method is made of.
bool is_token(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible ASCII: what a request target may hold; no space, control or 8-bit byte.
bool is_visible(char c) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned they fail the second.
  return c > ' ' && c < 0x7f;
}

// The path of a target: origin form up to its query; the absolute form ("http://h/p") is
// taken after its authority, as a server must.
std::string_view path_of(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      const auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  // Without a query, find gives npos and substr keeps the whole target.
  return target.substr(0, target.find('?'));
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

}  // namespace

// Looks at what follows each LF. In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, CR and LF
// follow at 16 and 17, and the result is 18. The size tests leave a half-received blank line as
// not ended.
std::size_t request_head_end(std::string_view received) {
  for (std::size_t at = received.find('\n'); at != std::string_view::npos;
       at = received.find('\n', at + 1)) {
    if (at + 1 < received.size() && received[at + 1] == '\n') return at + 2;
    if (at + 2 < received.size() && received[at + 1] == '\r' && received[at + 2] == '\n') {
      return at + 3;
    }
  }
  return std::string_view::npos;
}

// The status starts at 400, so each early return below that sets nothing answers 400.
HttpAnswer answer_request(std::string_view head) {
  HttpAnswer answer;
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces must split the line; a missing or a third one gives 400.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return answer;
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (method.empty() || target.empty()) return answer;
  for (const char c : method) {
    if (!is_token(c)) return answer;
  }
  for (const char c : target) {
    if (!is_visible(c)) return answer;
  }
  // The form is checked before the value: "HTTP/2" is malformed and gets 400, while "HTTP/2.0" is
  // well formed and gets 505.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return answer;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    answer.status = 505;
    return answer;
  }

  // The path is judged before the method, so a POST to another path gets 404, not 405.
  if (path_of(target) != "/metrics") {
    answer.status = 404;
  } else if (method == "GET" || method == "HEAD") {
    answer.status = 200;
    answer.metrics = true;
  } else {
    answer.status = 405;
  }
  // Set for a 404 too, since an answer to HEAD carries no body whatever its status.
  answer.head_only = method == "HEAD";
  return answer;
}

std::string answer_head(int status, std::size_t body_bytes, const char* content_type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Type: ";
  head += content_type;
  head += "\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n";
  // HTTP requires a 405 to list the methods that the resource does allow.
  if (status == 405) head += "Allow: GET, HEAD\r\n";
  if (status == 200) head += "Cache-Control: no-store\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string error_body(int status) {
  return std::to_string(status) + " " + reason(status) + ": z2-recv serves GET /metrics\n";
}

}  // namespace z2tools
