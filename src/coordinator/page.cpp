// coordinator/page.cpp: the status page's HTML. Every text that came from a node, a peer or
// the command line goes through html_escape.
#include "coordinator/page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace vrek::coordinator {
namespace {

// Loads one page of coordinator data from the store and turns it into a complete HTML document.
// load_page_data fills a PageData with all repositories, a limited slice of claims and
// escalations, and the totals; render_page then has the append_ helpers add their sections to one
// string. The filter works on rows already loaded and never reaches the store, so a filtered page
// can be nearly empty while later pages hold matches. No state is kept between calls, and the
// current time is passed in. Cells take finished markup, so whoever builds the text must escape it
// first.
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin-bottom:1.5em}"
    "th,td{border:1px solid #ccc;padding:.3em .6em;text-align:left;vertical-align:top}"
    "th{background:#eee}td.reason{white-space:pre-wrap;max-width:60em}"
    ".muted{color:#777}tr.stale td{background:#fff3cd}"
    "a.button{display:inline-block;padding:.1em .5em;border:1px solid #888;border-radius:3px;"
    "background:#f4f4f4;color:#222;text-decoration:none}form.logout{float:right}";

// Falls back to the bare number when gmtime_r cannot represent the time, so a row with an absurd
// timestamp still renders.
std::string utc_time(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  char buf[32];
  // strftime returns 0 when the text does not fit the buffer, and the result is then an empty
  // string; a four-digit year needs 23 characters.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// Adds `escaped` as it stands: plain text must have gone through html_escape before, while links
// and spans are passed as markup on purpose. Escaping in here would show those tags as text.
void append_cell(std::string& out, std::string_view escaped, std::string_view cls = {}) {
  out += cls.empty() ? "<td>" : fmt::format("<td class=\"{}\">", cls);
  out += escaped;
  out += "</td>";
}

// The task's GitHub issue as a link, from the repository table; the bare number when the
// project is not in it.
std::string task_cell(const PageData& data, std::int64_t project_id, std::int64_t task_id) {
  // A linear search for each row is enough for a table of repositories; the first entry with the
  // project ID wins. Owner and repository are escaped because they land in a quoted attribute, the
  // numbers need no escaping.
  for (const auto& r : data.repositories) {
    if (r.project_id == project_id) {
      return fmt::format("<a href=\"https://github.com/{}/{}/issues/{}\">#{}</a>", html_escape(r.owner),
                         html_escape(r.repository), task_id, task_id);
    }
  }
  return "#" + std::to_string(task_id);
}

// Percent-encoding of all but unreserved characters, for a query value.
std::string url_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // not format as the two digits "C3".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// A plain, case-sensitive substring test: the filter "bot" shows "bot-1" and "robot" but not
// "Bot-1". An empty filter shows all agents.
bool agent_shown(const PageFilter& f, std::string_view agent) {
  return f.agent.empty() || agent.find(f.agent) != std::string_view::npos;
}

// Tells the reader that rows are left out, by the page limit, the filter or the folding of
// duplicates. With 180 rows shown of 450 the note appears; with 450 of 450 nothing is added.
void append_shown_of(std::string& out, std::size_t shown, std::int64_t total) {
  if (static_cast<std::int64_t>(shown) < total) {
    out += fmt::format("<p class=\"muted\">Showing {} of {} (up to {} a page, then the filter).</p>", shown,
                       total, kPageRowLimit);
  }
}

// "← Newer" and "Older →" links that keep the filter.
void append_paging(std::string& out, const PageData& data, const PageFilter& filter) {
  // Claims and escalations share one page number, so the longer list decides how far paging goes.
  // The shorter one simply has no rows on the last pages.
  const std::int64_t rows = std::max(data.claim_count, data.escalation_count);
  // Pages count from 0. With 450 rows page 1 has an older one, as 2 * 200 < 450, but page 2 has
  // none, as 3 * 200 is not less than 450.
  const bool older = (data.page + 1) * kPageRowLimit < rows;
  if (data.page == 0 && !older) return;
  std::string query;
  // The separator is written as &amp; because the query is placed inside an href attribute.
  // url_escape leaves only unreserved characters and %XX groups, so its result needs no
  // html_escape on top.
  if (filter.project) query += "&amp;project=" + std::to_string(*filter.project);
  if (!filter.agent.empty()) query += "&amp;agent=" + url_escape(filter.agent);
  if (!filter.state.empty()) query += "&amp;state=" + url_escape(filter.state);
  // Rounds the page count up: 450 rows give (450 + 199) / 200 = 3 pages, and 400 give 2.
  out += fmt::format("<p class=\"paging\">Page {} of {}. ", data.page + 1, (rows + kPageRowLimit - 1) / kPageRowLimit);
  if (data.page > 0) out += fmt::format("<a href=\"/?page={}{}\">← Newer</a> ", data.page - 1, query);
  if (older) out += fmt::format("<a href=\"/?page={}{}\">Older →</a>", data.page + 1, query);
  out += "</p>";
}

// Two escalations of one conversation arrive within this time of each other.
constexpr std::int64_t kDuplicateWindowSeconds = 600;

// A GET form, so the choice ends up in the address, where reloads and the paging links can keep
// it. It has no page field: a new filter starts again at the newest rows.
void append_filter_form(std::string& out, const PageData& data, const PageFilter& filter) {
  out += "<form method=\"get\" action=\"/\" id=\"filter\"><label>Project <select name=\"project\">"
         "<option value=\"\">any</option>";
  for (const auto& r : data.repositories) {
    out += fmt::format("<option value=\"{}\"{}>{} {}</option>", r.project_id,
                       filter.project == r.project_id ? " selected" : "", r.project_id,
                       html_escape(r.owner + "/" + r.repository));
  }
  out += fmt::format("</select></label> <label>Agent <input name=\"agent\" value=\"{}\"></label> ",
                     html_escape(filter.agent));
  out += "<label>State <select name=\"state\"><option value=\"\">any</option>";
  // One list serves both tables: the first two states belong to claims, the others to escalations.
  // The options have no value attribute, so the browser sends their text; these words must match
  // the ones the two tables compare with.
  for (const char* state : {"held", "stale", "open", "acknowledged", "resolved"}) {
    out += fmt::format("<option{}>{}</option>", filter.state == state ? " selected" : "", state);
  }
  out += "</select></label> <button type=\"submit\">Filter</button> <a href=\"/\">Clear</a></form>";
}

// Disabled repositories are listed too, with "no" in the Enabled column. The filter does not apply
// to this table.
void append_repositories(std::string& out, const std::vector<RepositoryRecord>& repos) {
  out += fmt::format("<h2>Repositories ({})</h2>", repos.size());
  if (repos.empty()) {
    out += "<p class=\"muted\">No repositories. Add one with <code>vrek-coordinator repo add</code>.</p>";
    return;
  }
  out +=
      "<table id=\"repositories\"><tr><th>Project</th><th>Name</th><th>Repository</th><th>Branch</th>"
      "<th>Git URL</th><th>Enabled</th><th>Ready to claim</th><th>Private</th><th>Token required</th></tr>";
  for (const auto& r : repos) {
    out += "<tr>";
    append_cell(out, std::to_string(r.project_id));
    append_cell(out, html_escape(r.name));
    append_cell(out, html_escape(r.owner + "/" + r.repository));
    append_cell(out, html_escape(r.branch));
    append_cell(out, html_escape(r.git_url));
    append_cell(out, yes_no(r.vrek_enabled));
    append_cell(out, yes_no(r.ready_to_claim));
    append_cell(out, yes_no(r.private_repo));
    append_cell(out, yes_no(r.github_token_required));
    out += "</tr>";
  }
  out += "</table>";
}

void append_claims(std::string& out, const PageData& data, std::int64_t now, std::int64_t stale_seconds,
                   const PageFilter& filter) {
  out += fmt::format("<h2>Current claims ({})</h2>", data.claim_count);
  if (data.claims.empty()) {
    out += "<p class=\"muted\">No task is claimed.</p>";
    return;
  }
  out +=
      "<table id=\"claims\"><tr><th>Project</th><th>Task</th><th>Agent</th><th>Claimed</th><th>Age</th>"
      "<th>Last renewed</th><th>State</th><th>Action</th></tr>";
  std::size_t shown = 0;
  for (const auto& c : data.claims) {
    // renewed_at is 0 for a claim that was never renewed, so the larger of the two times is the
    // last sign of life in both cases.
    const std::int64_t last_sign = std::max(c.received_at, c.renewed_at);
    // The bound itself counts as stale. With stale_seconds 600, a claim received at 1000 and
    // renewed at 1500 turns stale at 2100, not at 2101; stale_seconds 0 turns the marking off.
    const bool stale = stale_seconds > 0 && now - last_sign >= stale_seconds;
    // The last condition hides all claims when the state is one that only escalations have, such
    // as "open", or an unknown word typed into the address.
    if ((filter.project && *filter.project != c.project_id) || !agent_shown(filter, c.agent_id) ||
        (filter.state == "held" && stale) || (filter.state == "stale" && !stale) ||
        (!filter.state.empty() && filter.state != "held" && filter.state != "stale")) {
      continue;
    }
    ++shown;
    out += stale ? "<tr class=\"stale\">" : "<tr>";
    append_cell(out, std::to_string(c.project_id));
    append_cell(out, task_cell(data, c.project_id, c.task_id));
    append_cell(out, html_escape(c.agent_id));
    append_cell(out, utc_time(c.received_at));
    append_cell(out, format_age(now - c.received_at));
    append_cell(out, c.renewed_at == 0 ? std::string("<span class=\"muted\">never</span>")
                                       : utc_time(c.renewed_at) + " (" + format_age(now - c.renewed_at) + " ago)");
    append_cell(out, stale ? fmt::format("stale: no renewal for {}", format_age(now - last_sign))
                           : std::string("held"));
    // The button only leads to the confirmation page. The change itself needs the POST from there,
    // so following or prefetching this link releases nothing.
    append_cell(out, fmt::format("<a class=\"button\" href=\"/confirm?action=release&amp;project={}&amp;task={}\">"
                                 "Release</a>",
                                 c.project_id, c.task_id));
    out += "</tr>";
  }
  out += "</table>";
  append_shown_of(out, shown, data.claim_count);
}

// Resolved is tested first, because an escalation may carry both marks and the later stage is the
// one to show. A time of 0 means that the mark is not set. The result is markup with the names
// already escaped, ready for append_cell.
std::string escalation_state(const StatusRecord& e, std::int64_t now) {
  if (e.resolved_at != 0) {
    return fmt::format("resolved by {} {} ago", html_escape(e.resolved_by), format_age(now - e.resolved_at));
  }
  if (e.acknowledged_at != 0) {
    return fmt::format("acknowledged by {} {} ago", html_escape(e.acknowledged_by),
                       format_age(now - e.acknowledged_at));
  }
  return "open";
}

void append_escalations(std::string& out, const PageData& data, std::int64_t now, const PageFilter& filter) {
  out += fmt::format("<h2>Escalations ({})</h2>", data.escalation_count);
  if (data.escalations.empty()) {
    out += "<p class=\"muted\">No escalations.</p>";
    return;
  }
  out +=
      "<table id=\"escalations\"><tr><th>Received</th><th>Age</th><th>Project</th><th>Task</th><th>Agent</th>"
      "<th>Conversation length</th><th>Reason</th><th>State</th><th>Action</th></tr>";
  // The agent that lost a race for a claim (its 409) may escalate the same conversation as the
  // holder: its copy (filed under no task by a node that does not name it, or under the same
  // task by another agent, the same reason within the window) is shown once, as a note on the
  // first row of that conversation. Taken oldest first, and only into a row that is shown
  // itself, so a chain of copies never hides a later escalation past the window.
  std::vector<bool> duplicate(data.escalations.size(), false);
  std::vector<std::string> also_by(data.escalations.size());
  std::vector<std::size_t> order(data.escalations.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The rows come newest first and are visited here oldest first, so the earliest report of a
  // conversation becomes the row that stays. The stable sort keeps rows received in the same
  // second in a fixed order, and the page looks the same after a reload.
  std::stable_sort(order.begin(), order.end(), [&data](std::size_t a, std::size_t b) {
    return data.escalations[a].received_at < data.escalations[b].received_at;
  });
  for (std::size_t oi = 0; oi < order.size(); ++oi) {
    const std::size_t i = order[oi];
    const auto& copy = data.escalations[i];
    // Without a reason there is nothing to match on, and two rows that both lack one must not be
    // taken for the same conversation.
    if (!copy.escalation_reason) continue;
    for (std::size_t oj = 0; oj < order.size(); ++oj) {
      const std::size_t j = order[oj];
      const auto& held = data.escalations[j];
      // A row already folded cannot take others in. With the same task and reason from three
      // agents at 0, 500 and 1000 seconds, the second joins the first; the third is 1000 seconds
      // from the first and may not join the second, so it stays visible.
      if (j == i || duplicate[j] || !held.task_id || held.project_id != copy.project_id ||
          held.escalation_reason != copy.escalation_reason ||
          std::abs(held.received_at - copy.received_at) > kDuplicateWindowSeconds) {
        continue;
      }
      // A copy that names the task follows the first row, from another agent.
      if (copy.task_id && (*copy.task_id != *held.task_id || oj > oi || held.agent_id == copy.agent_id)) continue;
      duplicate[i] = true;
      // Agent IDs are collected raw here and escaped once when the cell is written; escaping them
      // here as well would show the entities as text.
      also_by[j] += (also_by[j].empty() ? "" : ", ") + (copy.agent_id.empty() ? std::string("unknown") : copy.agent_id);
      break;
    }
  }
  std::size_t shown = 0;
  for (std::size_t index = 0; index < data.escalations.size(); ++index) {
    const auto& e = data.escalations[index];
    if (duplicate[index]) continue;
    // The same precedence as in escalation_state: resolved hides acknowledged. This plain word is
    // what the filter compares with, while the cell shows the longer text.
    const std::string_view state = e.resolved_at != 0 ? "resolved" : e.acknowledged_at != 0 ? "acknowledged" : "open";
    if ((filter.project && *filter.project != e.project_id) || !agent_shown(filter, e.agent_id) ||
        (!filter.state.empty() && filter.state != state)) {
      continue;
    }
    ++shown;
    out += "<tr>";
    append_cell(out, utc_time(e.received_at));
    append_cell(out, format_age(now - e.received_at));
    append_cell(out, std::to_string(e.project_id));
    append_cell(out, e.task_id ? task_cell(data, e.project_id, *e.task_id)
                               : std::string("<span class=\"muted\">unknown</span>"));
    append_cell(out, (e.agent_id.empty() ? std::string("<span class=\"muted\">unknown</span>")
                                         : html_escape(e.agent_id)) +
                         (also_by[index].empty()
                              ? std::string()
                              : "<br><span class=\"muted\">also escalated by " + html_escape(also_by[index]) + "</span>"));
    append_cell(out, e.conversation_length ? std::to_string(*e.conversation_length) : std::string("?"));
    // The "reason" class keeps the line breaks of the reason and limits the width of the column; a
    // missing reason gives an empty cell.
    append_cell(out, html_escape(e.escalation_reason.value_or("")), "reason");
    append_cell(out, escalation_state(e, now));
    std::string actions;
    if (e.acknowledged_at == 0) {
      actions += fmt::format("<a class=\"button\" href=\"/confirm?action=acknowledge&amp;id={}\">Acknowledge</a> ", e.id);
    }
    if (e.resolved_at == 0) {
      actions += fmt::format("<a class=\"button\" href=\"/confirm?action=resolve&amp;id={}\">Resolve</a>", e.id);
    }
    append_cell(out, actions);
    out += "</tr>";
  }
  out += "</table>";
  append_shown_of(out, shown, data.escalation_count);
}

}  // namespace

// Stops at the first store error and hands it to the caller, so a PageData that is returned has
// all its parts filled in.
core::Result<PageData> load_page_data(Store& store, std::int64_t page) {
  PageData data;
  data.page = page;
  auto repos = store.repositories(/*enabled_only=*/false);
  if (!repos) return core::fail(std::move(repos).error());
  data.repositories = std::move(*repos);
  // The arguments are limit and offset: page 2 asks for 200 rows after the first 400. The caller
  // must keep `page` non-negative and small enough for the product.
  auto claims = store.standing_claims(kPageRowLimit, page * kPageRowLimit);
  if (!claims) return core::fail(std::move(claims).error());
  data.claims = std::move(*claims);
  // The total covers all standing claims, not just this slice; the paging links and the "Showing"
  // note are worked out from it.
  auto claim_count = store.standing_claim_count();
  if (!claim_count) return core::fail(std::move(claim_count).error());
  data.claim_count = *claim_count;
  auto escalations = store.escalations(kPageRowLimit, page * kPageRowLimit);
  if (!escalations) return core::fail(std::move(escalations).error());
  data.escalations = std::move(*escalations);
  auto escalation_count = store.escalation_count();
  if (!escalation_count) return core::fail(std::move(escalation_count).error());
  data.escalation_count = *escalation_count;
  return data;
}

// Looks at three bytes at once and returns 0 when fewer are left, so it may be called at any index
// of the text, including one in the middle of another character.
std::size_t bidi_control_at(std::string_view text, std::size_t i) {
  // U+200E, U+200F (E2 80 8E/8F), U+202A..U+202E (E2 80 AA..AE), U+2066..U+2069 (E2 81 A6..A9).
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return 3;
  if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;
  return 0;
}

// Joins the payload bits of a three-byte sequence, 4 + 6 + 6. For E2 80 AE that is 0x2000 | 0x000
// | 0x2E = 0x202E, written as "[U+202E]". Input of another length leaves the code point at 0.
std::string code_point_text(std::string_view utf8) {
  std::uint32_t cp = 0;
  if (utf8.size() == 3) {
    cp = (static_cast<std::uint32_t>(static_cast<unsigned char>(utf8[0]) & 0x0F) << 12) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(utf8[1]) & 0x3F) << 6) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(utf8[2]) & 0x3F));
  }
  return fmt::format("[U+{:04X}]", cp);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A direction override would reorder the rest of the cell (an agent ID shown reversed, a
    // reason that hides its end): it is shown as its code point instead.
    if (const std::size_t n = bidi_control_at(text, i); n > 0) {
      out += code_point_text(text.substr(i, n));
      // The loop adds one more itself, so this skips exactly the three bytes of the character.
      i += n - 1;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Shows the two largest units and cuts off the rest. 11000 seconds are 3 hours with 200 left, and
// 200 / 60 = 3, hence "3h 3m". The clamp to 0 covers a timestamp slightly ahead of `now`.
std::string format_age(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d {}h", seconds / 86400, seconds % 86400 / 3600);
}

std::string render_page(const PageData& data, std::int64_t now, int refresh_seconds, std::int64_t stale_seconds,
                        const PageFilter& filter) {
  std::string out;
  // Only a guess at the size, to save reallocations while appending; a longer page still grows as
  // needed.
  out.reserve(4096 + 512 * (data.claims.size() + data.escalations.size()));
  out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  // No address is given, so the browser reloads the current one and the page number and filter in
  // its query survive.
  out += fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">", refresh_seconds);
  out += "<title>Vrek coordinator</title><style>";
  out += kStyle;
  out += "</style></head><body><h1>Vrek coordinator</h1>";
  out += fmt::format("<p class=\"muted\">As of {}; this page reloads every {} s.</p>", utc_time(now),
                     refresh_seconds);
  out += "<form method=\"post\" action=\"/logout\" class=\"logout\"><button type=\"submit\">Sign out</button></form>";
  append_filter_form(out, data, filter);
  append_repositories(out, data.repositories);
  append_claims(out, data, now, stale_seconds, filter);
  append_escalations(out, data, now, filter);
  append_paging(out, data, filter);
  out += "</body></html>\n";
  return out;
}

}  // namespace vrek::coordinator
