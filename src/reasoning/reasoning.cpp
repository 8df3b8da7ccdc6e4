// reasoning/reasoning.cpp: one non-streaming call to Ollama's /api/generate.
#include "reasoning/reasoning.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/json.hpp"
#include "metrics/instruments.hpp"

namespace vrek::reasoning {
namespace {

using core::Error;
using core::ErrorCode;
namespace json = core::json;

// Gets generated text for a prompt through one HTTP POST to an Ollama server. GenerateResponse
// takes the base URL from its options or from OLLAMA_HOST, which ollama_base_url takes apart and
// rebuilds, then encodes the request, sends it under a child context with a time limit and decodes
// the answer. A failure ends the call at its step and comes back as an error result. No state is
// kept here between calls.
constexpr std::string_view kDefaultPort = "11434";
constexpr std::string_view kDefaultHost = "127.0.0.1";

// White space goes first, which brings quotes to the ends where the later loops can see them;
// white space inside the quotes stays. The result is a view into the caller's text and must not
// outlive it.
std::string_view trim_value(std::string_view s) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

struct HostPort {
  std::string host;
  std::string port;
};

// net.SplitHostPort's rules: "host:port" or "[v6]:port"; anything else does not split.
std::optional<HostPort> split_host_port(std::string_view s) {
  // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1,
  // "::1", and the port starts at index 6. A bracketed address with no ":" right after it does not
  // split.
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // In "::1" another colon stands before the last one, so cutting there would take part of the
  // address for a port. The caller then uses the whole text as the host.
  if (s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  return HostPort{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

bool valid_port(std::string_view port) {
  // At most five digits keep n within 99999, so the sum cannot overflow. An empty port fails here
  // as well, which is how a missing port ends up with the default.
  if (port.empty() || port.size() > 5) return false;
  long n = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + (c - '0');
  }
  return n <= 65535;
}

// Serves hosts that came without a port, such as "[::1]". The brackets must go because
// ollama_base_url adds its own pair around a host that holds a colon.
std::string strip_brackets(std::string_view s) {
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string ollama_base_url(std::string_view ollama_host) {
  const std::string_view value = trim_value(ollama_host);
  if (value.empty()) return std::string(kDefaultOllamaURL);
  std::string scheme = "http";
  std::string_view rest = value;
  // The scheme has to be cut off before the search for a slash, or the "//" after it would be
  // taken for the start of the path.
  if (const auto sep = value.find("://"); sep != std::string_view::npos) {
    scheme = std::string(value.substr(0, sep));
    rest = value.substr(sep + 3);
  }
  std::string_view hostport = rest;
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  std::string host;
  std::string port;
  if (auto split = split_host_port(hostport)) {
    host = std::move(split->host);
    port = std::move(split->port);
  } else {
    host = strip_brackets(hostport);
  }
  if (host.empty()) host = kDefaultHost;
  if (!valid_port(port)) port = kDefaultPort;
  std::string url = scheme + "://";
  url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  url += ":" + port;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty()) {
    url += "/";
    url += path;
  }
  return url;
}

std::string ollama_base_url_from_env() {
  const char* value = std::getenv("OLLAMA_HOST");
  return ollama_base_url(value == nullptr ? std::string_view() : std::string_view(value));
}

core::Result<std::string> encode(const OllamaRequest& request) {
  json::ObjectWriter w;
  w.field("model", json::Value(request.Model));
  w.field("prompt", json::Value(request.Prompt));
  w.field("stream", json::Value(request.Stream));
  return std::move(w).finish();
}

core::Result<OllamaResponse> decode(std::string_view body) {
  auto parsed = json::parse_first(body);
  if (!parsed) return core::fail(std::move(parsed).error());
  const json::OrderedValue& v = *parsed;
  OllamaResponse out;
  // A body of plain null counts as an empty answer, with each field left at its zero value, and
  // not as an error.
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return core::fail(ErrorCode::kInvalidArgument, "json: cannot unmarshal " +
                                                       std::string(json::json_type_word(v)) +
                                                       " into Go value of type reasoning.OllamaResponse");
  }
  auto model = json::get_string(v, "model", "OllamaResponse.model");
  if (!model) return core::fail(std::move(model).error());
  out.Model = std::move(*model);
  // Null and absent both leave the zero time; the type check has to come before get_ref, which
  // needs a string.
  if (const json::OrderedValue* created = json::find_field(v, "created_at");
      created != nullptr && !created->is_null()) {
    if (!created->is_string()) {
      return core::fail(ErrorCode::kInvalidArgument, "Time.UnmarshalJSON: input is not a JSON string");
    }
    auto t = core::parse_rfc3339(created->get_ref<const std::string&>());
    if (!t) return core::fail(std::move(t).error());
    out.CreatedAt = *t;
  }
  auto text = json::get_string(v, "response", "OllamaResponse.response");
  if (!text) return core::fail(std::move(text).error());
  out.Response = std::move(*text);
  auto done = json::get_bool(v, "done", "OllamaResponse.done");
  if (!done) return core::fail(std::move(done).error());
  out.Done = *done;
  return out;
}

core::Result<std::string> GenerateResponse(const core::Context& ctx, std::string_view model,
                                           std::string_view prompt, const GenerateOptions& options) {
  // The child ends the exchange after the time limit (or earlier with ctx) and is released
  // on every return, after the body is gone.
  auto child = core::WithTimeout(ctx, options.timeout);

  // With stream set to false the server sends one JSON object holding the complete text, which is
  // what a single decode can handle.
  auto body = encode(OllamaRequest{std::string(model), std::string(prompt), false});
  if (!body) return core::fail(std::move(body).error().wrap("failed to marshal ollama request"));

  const std::string base = options.base_url.empty() ? ollama_base_url_from_env() : options.base_url;
  http::Request req{"POST", base + "/api/generate", {{"Content-Type", "application/json"}}, std::move(*body)};
  // A success is read up to its first JSON value; a failure's text whole.
  req.reading = [](int status) {
    return status == 200 ? http::BodyReading::kFirstJsonValue : http::BodyReading::kWhole;
  };
  // Checked before anything is sent, so a malformed base URL is reported as a request that could
  // not be created and not as a failed exchange.
  if (auto ok = http::validate_url(req.url); !ok) {
    return core::fail(std::move(ok).error().wrap("failed to create http request"));
  }
  const http::Client& client = options.client != nullptr ? *options.client : http::default_client();
  // Only the exchange itself is timed; encoding and decoding stay out of the measurement.
  auto resp = metrics::timed(metrics::instruments().ollama, [&] { return client.Do(child.ctx, req); });
  if (!resp) return core::fail(std::move(resp).error().wrap("failed to execute http request to ollama"));
  // Only 200 counts as success, so even another 2xx status fails. 404 gets its own code, letting a
  // caller tell it from the other statuses, which become kUnavailable.
  if (resp->status != 200) {
    const ErrorCode kind = resp->status == 404 ? ErrorCode::kNotFound : ErrorCode::kUnavailable;
    return core::fail(
        kind, "ollama api returned non-200 status: " + std::to_string(resp->status) + " - " + resp->body);
  }
  // A body cut short by the time limit, a cancel or the connection is not an answer.
  if (resp->body_error)
    return core::fail(std::move(*resp->body_error).wrap("failed to decode ollama response"));
  auto decoded = decode(resp->body);
  if (!decoded) return core::fail(std::move(decoded).error().wrap("failed to decode ollama response"));
  return std::move(decoded->Response);
}

}  // namespace vrek::reasoning
