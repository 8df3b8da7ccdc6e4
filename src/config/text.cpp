// config/text.cpp: UTF-8 decoding for white-space trimming; splitting.
#include "config/text.hpp"

#include <cstddef>
#include <cstdint>

namespace vrek::config {
namespace {

constexpr char32_t kInvalidRune = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 1 for an invalid sequence
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. An invalid sequence
// decodes as one byte of kInvalidRune, as Go's utf8.DecodeRuneInString does.
DecodedRune decode_rune(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width = 0;
  char32_t rune = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07u, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  if (s.size() < width) return {kInvalidRune, 1};
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0u) != 0x80u) return {kInvalidRune, 1};
    rune = (rune << 6) | (b & 0x3Fu);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kInvalidRune, 1};
  return {rune, width};
}

// The last rune of `s`, as Go's utf8.DecodeLastRuneInString finds it: the rune must end
// exactly at the end of `s`, else the last byte alone is an invalid rune.
DecodedRune decode_last_rune(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t start = n - 1;
  const std::size_t limit = n >= 4 ? n - 4 : 0;
  while (start > limit && (static_cast<std::uint8_t>(s[start]) & 0xC0u) == 0x80u) --start;
  const DecodedRune r = decode_rune(s.substr(start));
  if (start + r.width != n) return {kInvalidRune, 1};
  return r;
}

bool is_space(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = decode_rune(text);
    if (r.rune == kInvalidRune && r.width == 1) break;
    if (!is_space(r.rune)) break;
    text.remove_prefix(r.width);
  }
  while (!text.empty()) {
    const DecodedRune r = decode_last_rune(text);
    if (r.rune == kInvalidRune && r.width == 1) break;
    if (!is_space(r.rune)) break;
    text.remove_suffix(r.width);
  }
  return text;
}

std::vector<std::string> split_all(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text);
      return pieces;
    }
    pieces.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

}  // namespace vrek::config
