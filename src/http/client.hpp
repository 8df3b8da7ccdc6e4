// http/client.hpp: the one HTTP client of the node, over libcurl, bound to a Context.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vrek::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", "PUT", "PATCH", ...
  std::string url;
  std::vector<Header> headers;  // sent in this order, after curl's own
  std::string body;             // sent when non-empty, or always for POST/PUT/PATCH
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in the order received
  std::string body;
  // Set when the head arrived but reading the body failed part-way (cancelled, time limit,
  // connection lost): `body` holds what was read.
  std::optional<core::Error> body_error;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  // Whole-request limit (connect, send, head and body); none when empty.
  std::optional<core::Clock::duration> timeout;
  // Redirects followed before failing, as Go's default client (10).
  long max_redirects = 10;
  // The User-Agent header; curl's own when empty.
  std::string user_agent;
  // The most body bytes kept; a longer body breaks off there with `body_error` set, so a
  // runaway answer cannot exhaust memory.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // A PEM file of trusted certificate authorities used instead of the system's; the
  // system's when empty. Verification of the peer and its host name is always on.
  std::string ca_file;

  static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;  // 64 MiB
};

// Thread-safe: one Client may carry calls from several threads at once. Each call blocks its
// caller, so it must never run on an io thread. Cancelling `ctx` interrupts a transfer at
// once; the context's deadline is a time limit too. TLS certificates are verified. An
// Authorization header is not sent on after a redirect to another host.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // An error (with the method, the URL and the cause in plain words) when no response head
  // arrived; otherwise the response, with `body_error` set if the body broke off.
  core::Result<Response> Do(const core::Context& ctx, const Request& request) const;

  const ClientOptions& options() const noexcept { return options_; }

 private:
  ClientOptions options_;
};

// Once per process, before any thread starts (curl_global_init). Idempotent; Client's
// constructor calls it too.
void global_init();

// Checks that `url` parses as an absolute URL with a scheme and a host, as creating a
// request needs: InvalidArgument "parse \"<url>\": <reason>" otherwise.
core::Status validate_url(std::string_view url);

// The process-wide client with default options: no time limit of its own, default redirects.
const Client& default_client();

}  // namespace vrek::http
