// reasoning/reasoning.hpp: the client of the local Ollama server's generate API.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "http/client.hpp"

namespace vrek::reasoning {

// The time limit of one call: connecting, sending, the head and the whole body.
inline constexpr std::chrono::seconds defaultTimeout{60};

// Used when OLLAMA_HOST is unset or empty.
inline constexpr std::string_view kDefaultOllamaURL = "http://127.0.0.1:11434";

// Request body; keys are written in field order and "stream" is always present.
struct OllamaRequest {
  std::string Model;
  std::string Prompt;
  bool Stream = false;
};

// Answer body. Only `Response` is used; the others are decoded and checked.
struct OllamaResponse {
  std::string Model;
  core::Timestamp CreatedAt;  // zero when absent or null
  std::string Response;
  bool Done = false;
};

// Compact JSON, < > & U+2028 U+2029 escaped, no trailing newline.
core::Result<std::string> encode(const OllamaRequest& request);
// The first JSON value of `body`, leniently: unknown keys ignored, missing ones left at zero,
// whatever follows unread. A "created_at" that is neither null nor RFC 3339 text fails.
core::Result<OllamaResponse> decode(std::string_view body);

// The server's base URL from an OLLAMA_HOST value, in the forms Ollama's own tools accept:
// "host", "host:port", ":port", "[v6]:port", "v6", or a URL with scheme http or https and
// an optional path. Scheme http, host 127.0.0.1 and port 11434 fill in what is left out; a
// port that is not a number in 0..65535 gives way to 11434. Quotes and white space around
// the value are ignored; an empty value gives kDefaultOllamaURL. No trailing slash.
std::string ollama_base_url(std::string_view ollama_host);
// The same for the OLLAMA_HOST of the environment.
std::string ollama_base_url_from_env();

struct GenerateOptions {
  // Where Ollama listens; from OLLAMA_HOST (or the default) when empty.
  std::string base_url;
  core::Clock::duration timeout = defaultTimeout;
  // The HTTP client to send through; the layer's shared default client when null.
  const http::Client* client = nullptr;
};

// Sends one prompt for one complete answer (no streaming) and returns the generated text,
// possibly empty. Blocks the calling thread: never call it on an io thread. Safe to call
// from several threads at once; nothing is retried.
core::Result<std::string> GenerateResponse(const core::Context& ctx, std::string_view model,
                                           std::string_view prompt, const GenerateOptions& options = {});

}  // namespace vrek::reasoning
