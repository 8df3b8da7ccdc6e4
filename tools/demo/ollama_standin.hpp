// tools/demo/ollama_standin.hpp: Ollama's generate API for the demo, with canned answers: a
// step-by-step plan for a plan prompt, a reply for a conversation prompt, and once the
// conversation has grown to `escalate_at` entries a reply that asks for a human.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace vrek::demo {

struct OllamaOptions {
  std::string model = "phi3";  // the one model "pulled"; others get Ollama's 404
  std::size_t escalate_at = 3;
  std::chrono::milliseconds delay{400};  // time "spent generating"
};

// The canned answer for `prompt`, and whether it is a plan, a reply or something else. The
// history of a reply prompt is counted by its entries ("Plan by ..." and "Response from ..."
// lines).
struct CannedAnswer {
  enum Kind { kPlan, kReply, kOther } kind = kOther;
  std::size_t history_entries = 0;
  std::string text;
};
CannedAnswer canned_answer(std::string_view prompt, std::size_t escalate_at);

void install_ollama(httplib::Server& server, OllamaOptions options);

}  // namespace vrek::demo
