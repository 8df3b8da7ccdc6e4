// integration/text.cpp: the texts of the integration: Unicode lower-casing, the escalation rule, the
// conversation key and the prompts.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <cwctype>

namespace vrek::integration {
namespace {

// Escalation keywords, tested in this order.
constexpr std::string_view kEscalationKeywords[] = {
    "stuck", "help", "human", "escalate", "clarification needed", "manual intervention",
};

std::string join_lines(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries[i];
  }
  return out;
}

// glibc's C.UTF-8 carries the Unicode case tables; a private locale object keeps the
// process locale untouched and is safe to share between threads.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes one UTF-8 sequence at `s[i]`; 0 bytes when it is not valid UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    out = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    out = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    if (out < 0x800 || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    out = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (out < 0x10000 || out > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back over continuation bytes to the start of the sequence that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string lower_unicode(std::string_view text) {
  const locale_t loc = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, i, c);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    } else if (c >= 0x80 && loc != static_cast<locale_t>(nullptr)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
    append_utf8(out, c);
    i += n;
  }
  return out;
}

bool shouldEscalate(std::string_view response, const std::vector<std::string>& history) {
  const std::string lowered = lower_unicode(response);
  for (std::string_view keyword : kEscalationKeywords) {
    if (lowered.find(keyword) != std::string::npos) return true;
  }
  return history.size() >= conversationHistoryLimit;
}

std::string conversation_key(std::int64_t projectID, std::int64_t issueNumber) {
  return fmt::format("{}:{}", projectID, issueNumber);
}

// The prompts as the model receives them (the plan's format is 202 bytes, the reply's 259).
// clang-format off
constexpr std::string_view kPlanPromptFormat = "You are an expert AI developer working on a distributed task from repository {}/{}. Create a concise, step-by-step plan to resolve this GitHub issue. Issue Title: {}. Issue Body: {}. Project Context: {}";
constexpr std::string_view kReplyPromptFormat = "You are an AI developer collaborating on a distributed task across multiple repositories. Repository: {}. Task: {}. Description: {}. Conversation history:\n{}\n\nBased on the last message, provide a concise and helpful response for cross-repository coordination.";
// clang-format on

std::string plan_prompt(const EnhancedTask& task) {
  return fmt::format(kPlanPromptFormat, task.Repository.Owner, task.Repository.Repository, task.Title,
                     task.Description, task.GitURL);
}

std::string reply_prompt(std::string_view repository, std::string_view title, std::string_view description,
                         const std::vector<std::string>& history) {
  return fmt::format(kReplyPromptFormat, repository, title, description, join_lines(history));
}

}  // namespace vrek::integration
