// fuzz/messaging/envelope_fuzz.cpp: the JSON envelope of the two topics and the rendering of its
// data in log lines. An envelope that decodes and encodes decodes again to the same fields and
// encodes to the same text; rendered data and escaped peer text never hold a line break or
// any other control byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_target.hpp"
#include "core/error.hpp"
#include "messaging/message.hpp"

namespace vrek::fuzz {
namespace {

constexpr std::string_view kTarget = "envelope";

bool one_line(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  // Neither C1 controls (C2 80..9F) nor U+2028/U+2029 (E2 80 A8/A9) remain either.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto d = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xC2 && d >= 0x80 && d <= 0x9F) return false;
    if (c == 0xE2 && d == 0x80 && i + 2 < text.size() &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      return false;
  }
  return true;
}

}  // namespace

int envelope(Input in) {
  const std::string_view text = as_text(in);
  check(one_line(messaging::escape_controls(text)), kTarget, "escaped text holds a control");
  auto m = messaging::decode(text);
  if (!m) return 0;
  check(m->Data.is_null() || m->Data.is_object(), kTarget, "data is neither an object nor null");
  check(one_line(messaging::render_data(m->Data)), kTarget, "rendered data holds a control");
  auto encoded = messaging::encode(*m);
  if (!encoded) {
    check(encoded.error().code() == core::ErrorCode::kInvalidArgument, kTarget,
          "encoding fails otherwise than on its argument");
    return 0;
  }
  auto again = messaging::decode(*encoded);
  check(again.has_value(), kTarget, "an encoded envelope does not decode");
  check(again->Type == m->Type && again->From == m->From && again->HopCount == m->HopCount, kTarget,
        "a text field changes through encoding");
  check(again->Timestamp == m->Timestamp, kTarget, "the time changes through encoding");
  check(again->Data == m->Data, kTarget, "the data changes through encoding");
  auto twice = messaging::encode(*again);
  check(twice.has_value() && *twice == *encoded, kTarget, "encoding is not stable");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(envelope)
