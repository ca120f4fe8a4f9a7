// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the metrics listener answers to a request head: only the exact path /metrics is served,
// to GET and HEAD; every answer closes its connection, so no request is ever read after one.

#include <cstddef>
#include <string>
#include <string_view>

namespace z2tools {

// Where the head in `received` ends, just past its blank line (CRLF CRLF, or bare LFs);
// std::string_view::npos while it has not ended.
std::size_t request_head_end(std::string_view received);

struct HttpAnswer {
  int status = 400;
  bool metrics = false;    // 200: the scrape's body follows the head
  bool head_only = false;  // a HEAD request: the head says the body's length, the body is left out
};

// The answer to `head`, a whole request head: 200 for GET or HEAD of /metrics (a query string
// allowed), 404 for any other path, 405 for another method of /metrics, 505 for an HTTP
// version other than 1.0 and 1.1, 400 for anything that is not a request line.
HttpAnswer answer_request(std::string_view head);

// The status line and headers of an answer, ending with the blank line; `body_bytes` is the
// length of the body that follows (or would follow, for HEAD).
std::string answer_head(int status, std::size_t body_bytes, const char* content_type);

// The body of an answer other than 200; empty for HEAD.
std::string error_body(int status);

}  // namespace z2tools
