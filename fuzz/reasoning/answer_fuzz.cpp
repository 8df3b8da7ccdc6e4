// fuzz/reasoning/answer_fuzz.cpp: Ollama's generate answer, and the OLLAMA_HOST value that
// names the server. A decoded answer came from a JSON object or null; the base URL made from
// any value has a scheme, a port of at most five digits and no trailing slash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_target.hpp"
#include "core/json.hpp"
#include "reasoning/reasoning.hpp"

namespace vrek::fuzz {
namespace {

constexpr std::string_view kTarget = "ollama_answer";

bool has_port(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  // No host holds a slash; the port follows the last colon before the path.
  const std::string_view hostport = rest.substr(0, rest.find('/'));
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = hostport.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

int ollama_answer(Input in) {
  const std::string_view text = as_text(in);
  if (auto answer = reasoning::decode(text)) {
    auto parsed = core::json::parse_first(text);
    check(parsed.has_value() && (parsed->is_object() || parsed->is_null()), kTarget,
          "an answer decodes from something that is no object");
  }
  const std::string url = reasoning::ollama_base_url(text);
  check(!url.empty() && url.back() != '/', kTarget, "the base URL is empty or ends in a slash");
  check(has_port(url), kTarget, "the base URL has no port");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(ollama_answer)
