// coordinator/page.hpp: the read-only status page (repositories, standing claims,
// escalations), rendered on the server as plain HTML that reloads itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/store.hpp"
#include "core/error.hpp"

namespace vrek::coordinator {

// The most claims and escalations one page shows (the newest); the totals are shown too.
inline constexpr std::int64_t kPageRowLimit = 200;

struct PageData {
  std::vector<RepositoryRecord> repositories;
  std::vector<ClaimRecord> claims;  // newest first
  std::int64_t claim_count = 0;
  std::vector<StatusRecord> escalations;  // newest first
  std::int64_t escalation_count = 0;
  std::int64_t page = 0;
};

// Page `page` (0: the newest kPageRowLimit claims and escalations, 1: the next, ...).
core::Result<PageData> load_page_data(Store& store, std::int64_t page = 0);

// What the page's filter form asks for: a project, agent IDs holding a text, a state ("held",
// "stale" of claims; "open", "acknowledged", "resolved" of escalations); empty shows all.
struct PageFilter {
  std::optional<std::int64_t> project;
  std::string agent;
  std::string state;
};

// `now` is the Unix seconds that ages are counted to; `refresh_seconds` the reload period; a
// claim neither made nor renewed within `stale_seconds` (0: never) is marked stale.
std::string render_page(const PageData& data, std::int64_t now, int refresh_seconds,
                        std::int64_t stale_seconds = 0, const PageFilter& filter = {});

// The length of the bidirectional control character (U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) that starts at `text[i]`, or 0.
std::size_t bidi_control_at(std::string_view text, std::size_t i);
// "[U+202E]" for the UTF-8 bytes of one three-byte character.
std::string code_point_text(std::string_view utf8);

// Text made safe inside HTML elements and quoted attributes: & < > " ' as entities, and
// bidirectional controls as their code points ("[U+202E]").
std::string html_escape(std::string_view text);
// "42s", "3m 12s", "5h 3m", "2d 4h"; "0s" for times in the future.
std::string format_age(std::int64_t seconds);

}  // namespace vrek::coordinator
