// http/client.hpp: the one HTTP client of the node, over libcurl, bound to a Context.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vrek::http {

// The User-Agent of every request unless a client names another.
inline constexpr std::string_view kUserAgent = "vrek-node/0.2.0";

struct Header {
  std::string name;
  std::string value;
};

// How much of a response body the caller needs.
enum class BodyReading {
  kWhole,           // up to its end (or the client's body limit)
  kFirstJsonValue,  // up to the end of the first JSON value, as a JSON stream decoder reads it
  kNone,            // nothing: the status and headers are the answer
};

struct Request {
  std::string method;  // "GET", "POST", "PUT", "PATCH", ...
  std::string url;
  std::vector<Header> headers;  // sent in this order, after curl's own
  std::string body;             // sent when non-empty, or always for POST/PUT/PATCH
  // Chooses, once the final status is known, how much of the body to read; the whole body
  // when unset. The call returns as soon as that much has arrived, however long the server
  // holds the rest open, and that connection is closed rather than reused.
  std::function<BodyReading(int status)> reading = nullptr;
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
  // The User-Agent header; none is sent when empty.
  std::string user_agent = std::string(kUserAgent);
  // The most body bytes kept; a longer body breaks off there with `body_error` set, so a
  // runaway answer cannot exhaust memory.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // A PEM file of trusted certificate authorities used instead of the system's; the
  // system's when empty. Verification of the peer and its host name is always on.
  std::string ca_file;

  static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;  // 64 MiB
};

// Thread-safe: one Client may carry calls from several threads at once. Connections and
// TLS sessions are kept between calls of one client and reused (a pool of idle transfer
// handles, each with its connection cache, and one TLS session and DNS cache for all of
// them). TLS certificates are verified. An Authorization header is not sent on after a
// redirect to another host. Not copyable: the pool belongs to this client alone.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks the calling thread until the answer is in (never call it on an io thread).
  // Cancelling `ctx` interrupts the transfer at once, whichever thread cancels; the
  // context's deadline is a time limit too. An error (with the method, the URL and the
  // cause in plain words) when no response head arrived; otherwise the response, with
  // `body_error` set if the body broke off before the part the request wanted.
  core::Result<Response> Do(const core::Context& ctx, const Request& request) const;

  const ClientOptions& options() const noexcept { return options_; }

  // Transfer handles waiting for the next call, for tests of the reuse.
  std::size_t idle_handles() const;

  struct Pool;

 private:
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Header fields as HTTP/1.1 allows them (and as Go's net/http checks them): a name of one
// or more token characters, a value without control characters other than horizontal tab.
// Every client of the node builds its headers through these.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// Once per process, before any thread starts (curl_global_init). Idempotent; Client's
// constructor calls it too.
void global_init();

// Checks that `url` parses as an absolute URL with a scheme and a host, as creating a
// request needs: InvalidArgument "parse \"<url>\": <reason>" otherwise.
core::Status validate_url(std::string_view url);

// `url` with any password replaced by "***", as error texts show it.
std::string redacted_url(std::string_view url);

// The process-wide client with default options: no time limit of its own, default redirects.
const Client& default_client();

}  // namespace vrek::http
