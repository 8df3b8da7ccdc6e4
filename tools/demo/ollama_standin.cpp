// tools/demo/ollama_standin.cpp: POST /api/generate (plain and streamed), GET /api/tags and
// /api/version, as Ollama answers them.
#include "ollama_standin.hpp"

#include <httplib.h>

#include <thread>

#include "core/json.hpp"
#include "core/time.hpp"
#include "demo_output.hpp"

namespace vrek::demo {
namespace {

using core::json::OrderedValue;

// The text between `before` and `after` in `s`, or empty.
std::string_view between(std::string_view s, std::string_view before, std::string_view after) {
  // The result is a view into `s` and lives only as long as that text. With "Issue Title: Fix.
  // Issue Body: x" and the markers canned_answer() uses, b moves from 0 to 13, e is 16 and the
  // result is "Fix".
  auto b = s.find(before);
  if (b == std::string_view::npos) return {};
  b += before.size();
  auto e = s.find(after, b);
  // A missing `after` is not an error: the rest of `s` is taken.
  return s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

// Counts the lines that open an entry; the other lines belong to the entry above them. "Plan by
// a\nstep\nResponse from b" gives 2.
std::size_t count_entries(std::string_view history) {
  std::size_t n = 0;
  std::size_t pos = 0;
  // `<=` lets pos stand just past a final newline, where substr() still yields an empty line that
  // counts for nothing. An empty history takes the same path and gives 0.
  while (pos <= history.size()) {
    auto end = history.find('\n', pos);
    std::string_view l =
        history.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (l.starts_with("Plan by ") || l.starts_with("Response from ")) ++n;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return n;
}

// The text goes through the JSON writer, so quotes in it, such as those around a model name, are
// escaped.
void error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(OrderedValue{{"error", text}}.dump(), "application/json; charset=utf-8");
}

// Builds one answer object, used for each streamed line and for the whole plain answer. Only a
// finished one (`done`) carries the closing fields, whose values are fixed and not measured.
OrderedValue chunk(const std::string& model, const std::string& text, bool done) {
  OrderedValue o{{"model", model},
                 {"created_at", core::format_rfc3339_nano(core::now_local())},
                 {"response", text},
                 {"done", done}};
  if (done) {
    o["done_reason"] = "stop";
    o["context"] = OrderedValue::array({1, 2, 3});
    o["total_duration"] = 412000000;
    o["eval_count"] = 64;
  }
  return o;
}

}  // namespace

// The plan test comes first and looks only at the start of the prompt, while the conversation
// marker may stand anywhere. A prompt that fits both is therefore a plan, and one that fits
// neither keeps the default kOther.
CannedAnswer canned_answer(std::string_view prompt, std::size_t escalate_at) {
  CannedAnswer a;
  if (prompt.starts_with("You are an expert AI developer")) {
    a.kind = CannedAnswer::kPlan;
    // Copied into a std::string because a string_view cannot be joined to one with `+`. A prompt
    // without the title marker gives an empty title between the quotes.
    std::string title(between(prompt, "Issue Title: ", ". Issue Body: "));
    a.text = "1. Read the issue \"" + title +
             "\" and the code it names.\n"
             "2. Write a failing test that shows the problem.\n"
             "3. Make the smallest change that passes it, on the task branch.\n"
             "4. Ask the peers that own the other repository to review the interface.";
    return a;
  }
  if (prompt.find("Conversation history:\n") != std::string_view::npos) {
    a.kind = CannedAnswer::kReply;
    a.history_entries =
        count_entries(between(prompt, "Conversation history:\n", "\n\nBased on the last message"));
    // With the default of 3, a history of two entries still gets the agreeing reply and the third
    // brings the call for a human.
    if (a.history_entries >= escalate_at) {
      a.text =
          "We are stuck: the two plans change the shared interface in different ways. "
          "A human maintainer should decide which one to keep.";
    } else {
      a.text =
          "Agreed on the order. I will take the shared package first; keep the old code path until "
          "the new one is tagged.";
    }
    return a;
  }
  a.text = "This is the demo's stand-in model.";
  return a;
}

void install_ollama(httplib::Server& server, OllamaOptions options) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Ollama is running", "text/plain; charset=utf-8");
  });
  server.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.5.7"})", "application/json; charset=utf-8");
  });
  // `options` is captured by value because the handlers run long after install_ollama() has
  // returned.
  server.Get("/api/tags", [options](const httplib::Request&, httplib::Response& res) {
    OrderedValue tags{{"models", OrderedValue::array({{{"name", options.model + ":latest"},
                                                       {"model", options.model + ":latest"}}})}};
    res.set_content(tags.dump(), "application/json; charset=utf-8");
  });
  server.Post("/api/generate", [options](const httplib::Request& req, httplib::Response& res) {
    auto body = core::json::parse_first(req.body);
    if (!body || !body->is_object()) return error(res, 400, "invalid request body");
    std::string model = body->value("model", "");
    if (model.empty()) return error(res, 400, "model is required");
    // Both "phi3" and "phi3:latest" are accepted, and the answer repeats the spelling the request
    // used.
    if (model != options.model && model != options.model + ":latest") {
      return error(res, 404, "model \"" + model + "\" not found, try pulling it first");
    }
    CannedAnswer a = canned_answer(body->value("prompt", ""), options.escalate_at);
    if (a.kind == CannedAnswer::kPlan) {
      line("🦙 Ollama: a plan for a claimed task");
    } else if (a.kind == CannedAnswer::kReply) {
      line("🦙 Ollama: a reply to a conversation of " + std::to_string(a.history_entries) + " entries" +
           (a.history_entries >= options.escalate_at ? " (asks for a human)" : ""));
    }
    // Holds up this request by the full delay before any of the answer is sent, streamed or not.
    std::this_thread::sleep_for(options.delay);
    // Ollama streams unless "stream" is false.
    auto stream = body->find("stream");
    // A missing or non-boolean "stream" counts as true; only an explicit false selects the single
    // object at the end.
    if (stream == body->end() || !stream->is_boolean() || stream->get<bool>()) {
      std::string out;
      std::size_t pos = 0;
      while (pos < a.text.size()) {
        auto space = a.text.find(' ', pos);
        std::size_t end = space == std::string::npos ? a.text.size() : space + 1;
        out += chunk(model, a.text.substr(pos, end - pos), false).dump() + "\n";
        pos = end;
      }
      // The closing line has no text; its `done` tells the client that the answer is complete.
      out += chunk(model, "", true).dump() + "\n";
      res.set_content(out, "application/x-ndjson");
      return;
    }
    res.set_content(chunk(model, a.text, true).dump(), "application/json; charset=utf-8");
  });
}

}  // namespace vrek::demo
