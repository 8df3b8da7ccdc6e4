// coordinator/cli.cpp: `repo add|list|enable|disable` and `claim list|release`.
#include "coordinator/cli.hpp"

#include "coordinator/page.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace vrek::coordinator {

namespace {

// Turns a command line already split into words into one call on the store and an exit status.
// run_admin_command picks a handler from the first two words; the handler checks the argument
// count, parses IDs and fields, and only then touches the store, so a malformed line changes
// nothing. Malformed input leaves through usage() with kExitUsage, an error from the store through
// failed() with 1, and success prints rows or a confirmation to `out` and returns 0. Text columns
// of the listings pass through terminal_safe. The usage constants come first because both the
// errors here and the help are built from them.
constexpr std::string_view kServeUsage =
    "  vrek-coordinator [--db PATH] [serve]\n"
    "      serves the API and the page (settings: VREK_COORDINATOR_* in the environment)\n";
constexpr std::string_view kRepoUsage =
    "  vrek-coordinator [--db PATH] repo add PROJECT_ID OWNER REPOSITORY [--git-url URL] [--branch NAME]\n"
    "                   [--name TEXT] [--disabled] [--ready-to-claim] [--private] [--token-required]\n"
    "  vrek-coordinator [--db PATH] repo list\n"
    "  vrek-coordinator [--db PATH] repo enable|disable PROJECT_ID\n"
    "  vrek-coordinator [--db PATH] repo ready|unready PROJECT_ID   (whether its tasks may be claimed)\n"
    "  vrek-coordinator [--db PATH] repo remove PROJECT_ID   (only a project without claims or updates)\n";
constexpr std::string_view kClaimUsage =
    "  vrek-coordinator [--db PATH] claim list\n"
    "  vrek-coordinator [--db PATH] claim release PROJECT_ID TASK_ID\n";
const std::string kFullUsage =
    "usage:\n" + std::string(kServeUsage) + std::string(kRepoUsage) + std::string(kClaimUsage);

}  // namespace

// Points into kFullUsage's own buffer, so that string must stay unmodified and be defined earlier
// in this same file: dynamic initialisation runs in order of definition within a file.
const char* const kUsage = kFullUsage.c_str();

// An empty word, which --help without a command passes, falls through to the full text like an
// unknown one.
std::string usage_of(std::string_view command) {
  if (command == "repo") return "usage:\n" + std::string(kRepoUsage);
  if (command == "claim") return "usage:\n" + std::string(kClaimUsage);
  if (command == "serve") return "usage:\n" + std::string(kServeUsage);
  return kFullUsage;
}

namespace {

// Text from the network made inert on a terminal: control characters as \xNN (an escape
// sequence would retitle or clear the operator's terminal), C1 controls as \u00NN and
// direction overrides as [U+NNNN].
std::string terminal_safe(std::string_view text) {
  // Escaping only lengthens the text, so the reserved size is a lower bound and enough when
  // nothing is escaped.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char every byte from 0x80 up would be negative and pass the
    // `< 0x20` test, breaking ordinary UTF-8 text into escapes.
    const auto c = static_cast<unsigned char>(text[i]);
    if (const std::size_t n = bidi_control_at(text, i); n > 0) {
      out += code_point_text(text.substr(i, n));
      // The loop's own ++i takes the last byte of the n just replaced.
      i += n - 1;
    } else if (c < 0x20 || c == 0x7f || c == '\\') {
      // The backslash is escaped too, so a printed escape can't be confused with typed text: a
      // real ESC byte shows as \x1b, while the four typed characters \x1b show as \x5cx1b.
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Shared limit, in bytes and not characters, for a repository's display name and its branch.
constexpr std::size_t kMaxTextBytes = 255;

// Bytes from 0x80 up pass, so UTF-8 names are accepted; tab and newline count as control
// characters.
bool has_control(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "12x" leaves ptr short of the end and is refused. Leading spaces and "+" fail to parse, a value
// beyond 64 bits sets ec, and "0" and "-5" fail the last test. "007" is accepted as 7.
std::optional<std::int64_t> positive_id(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return value;
}

// True for an empty text, so callers test for emptiness themselves. The ranges are spelled out to
// keep the answer ASCII-only and independent of the locale.
bool name_chars(std::string_view text, std::string_view extra) {
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

int usage(std::ostream& err, std::string_view message) {
  err << "vrek-coordinator: " << message << "\n" << kUsage;
  return kExitUsage;
}

int failed(std::ostream& err, const core::Error& error) {
  err << "vrek-coordinator: " << error.text() << "\n";
  return 1;
}

int repo_add(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> positional;
  RepositoryRecord r;
  // Optional, to tell an option left out from one given as empty: without --branch the record gets
  // "main", while --branch "" stays empty and is refused by check_branch.
  std::optional<std::string> git_url, branch, name;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next word whatever it looks like and moves i past it, so the loop won't read it
    // again as an option or positional. A repeated option overwrites the earlier value.
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= args.size()) return false;
      slot = args[++i];
      return true;
    };
    if (a == "--git-url") {
      if (!value(git_url)) return usage(err, "--git-url needs a value");
    } else if (a == "--branch") {
      if (!value(branch)) return usage(err, "--branch needs a value");
    } else if (a == "--name") {
      if (!value(name)) return usage(err, "--name needs a value");
    } else if (a == "--disabled") {
      r.vrek_enabled = false;
    } else if (a == "--ready-to-claim") {
      r.ready_to_claim = true;
    } else if (a == "--private") {
      r.private_repo = true;
    } else if (a == "--token-required") {
      r.github_token_required = true;
    } else if (a.starts_with("--")) {
      return usage(err, "repo add: unknown option " + a);
    } else {
      // Only words starting with "--" count as options, so "-5" lands here and is later refused as
      // a project ID.
      positional.push_back(a);
    }
  }
  if (positional.size() != 3) return usage(err, "repo add takes PROJECT_ID OWNER REPOSITORY");
  auto id = positive_id(positional[0]);
  if (!id)
    return usage(err, "repo add: project ID must be a positive integer, not \"" + positional[0] + "\"");
  r.project_id = *id;
  r.owner = positional[1];
  r.repository = positional[2];
  r.git_url = git_url.value_or("https://github.com/" + r.owner + "/" + r.repository + ".git");
  r.branch = branch.value_or("main");
  r.name = name.value_or(r.owner + "/" + r.repository);
  // Defaults are checked along with given values, after they are filled in; the first problem in
  // this order is the one reported.
  for (const std::string& problem : {check_owner(r.owner), check_repository_name(r.repository),
                                     check_git_url(r.git_url), check_branch(r.branch)}) {
    if (!problem.empty()) return usage(err, "repo add: " + problem);
  }
  if (r.name.empty() || r.name.size() > kMaxTextBytes || has_control(r.name)) {
    return usage(err, "repo add: name must hold 1 to 255 bytes and no control characters");
  }
  if (auto ok = store.add_repository(r); !ok) return failed(err, ok.error());
  out << "added project " << r.project_id << ": " << r.owner << "/" << r.repository << " ("
      << (r.vrek_enabled ? "enabled" : "disabled") << ")\n";
  return 0;
}

int repo_list(Store& store, std::ostream& out, std::ostream& err) {
  // Disabled repositories are listed too, since an operator needs their IDs to enable them again.
  auto repos = store.repositories(/*enabled_only=*/false);
  if (!repos) return failed(err, repos.error());
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  out << "PROJECT\tENABLED\tREADY\tPRIVATE\tTOKEN\tREPOSITORY\tBRANCH\tGIT_URL\tNAME\n";
  // terminal_safe also turns a tab or newline inside a field into \x09 or \x0a, which keeps each
  // record on one line with nine columns.
  for (const auto& r : *repos) {
    out << r.project_id << '\t' << yes_no(r.vrek_enabled) << '\t' << yes_no(r.ready_to_claim) << '\t'
        << yes_no(r.private_repo) << '\t' << yes_no(r.github_token_required) << '\t' << terminal_safe(r.owner) << '/'
        << terminal_safe(r.repository) << '\t' << terminal_safe(r.branch) << '\t' << terminal_safe(r.git_url)
        << '\t' << terminal_safe(r.name) << '\n';
  }
  return 0;
}

// Serves four commands: args[1] chooses which flag is set and `enable` its new value. `repo
// unready 7` arrives with enable false and calls set_ready(7, false); `repo disable 7` calls
// set_enabled(7, false).
int repo_enable(Store& store, const std::vector<std::string>& args, bool enable, std::ostream& out,
                std::ostream& err) {
  if (args.size() != 3) return usage(err, "repo " + args[1] + " takes PROJECT_ID");
  auto id = positive_id(args[2]);
  if (!id) return usage(err, "project ID must be a positive integer, not \"" + args[2] + "\"");
  const bool ready_flag = args[1] == "ready" || args[1] == "unready";
  if (auto ok = ready_flag ? store.set_ready(*id, enable) : store.set_enabled(*id, enable); !ok) {
    return failed(err, ok.error());
  }
  out << "project " << *id
      << (ready_flag ? (enable ? " ready to claim" : " not ready to claim") : (enable ? " enabled" : " disabled"))
      << "\n";
  return 0;
}

int repo_remove(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 3) return usage(err, "repo remove takes PROJECT_ID");
  auto id = positive_id(args[2]);
  if (!id) return usage(err, "repo remove: project ID must be a positive integer, not \"" + args[2] + "\"");
  if (auto ok = store.remove_repository(*id); !ok) return failed(err, ok.error());
  out << "removed project " << *id << "\n";
  return 0;
}

int claim_list(Store& store, std::ostream& out, std::ostream& err) {
  // The largest limit the type holds, so that the listing isn't cut to a number of rows as the
  // page is.
  auto claims = store.standing_claims(std::numeric_limits<std::int64_t>::max());
  if (!claims) return failed(err, claims.error());
  out << "PROJECT\tTASK\tAGENT\tRECEIVED_AT\n";
  for (const auto& c : *claims) {
    out << c.project_id << '\t' << c.task_id << '\t' << terminal_safe(c.agent_id) << '\t' << c.received_at << '\n';
  }
  return 0;
}

// Names no agent, so it ends the claim whoever holds it, unlike the API's release, which answers
// 409 for another agent's claim.
int claim_release(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 4) return usage(err, "claim release takes PROJECT_ID TASK_ID");
  auto project = positive_id(args[2]);
  auto task = positive_id(args[3]);
  if (!project || !task) return usage(err, "claim release: IDs must be positive integers");
  if (auto ok = store.release_claim(*project, *task); !ok) return failed(err, ok.error());
  out << "released task " << *task << " of project " << *project << "\n";
  return 0;
}

}  // namespace

// The emptiness test must stay ahead of front(), which is undefined on an empty string.
// "acme-labs" passes; "-acme" and "acme_labs" don't.
std::string check_owner(const std::string& owner) {
  // GitHub: 1 to 39 letters, digits and hyphens, not starting with a hyphen.
  if (owner.empty() || owner.size() > 39 || owner.front() == '-' || !name_chars(owner, "-")) {
    return "owner must be a GitHub user or organisation name, not \"" + owner + "\"";
  }
  return {};
}

// "." and ".." consist of allowed characters, so they need their own test; in a URL or path they
// would mean a directory, not a repository.
std::string check_repository_name(const std::string& name) {
  if (name.empty() || name.size() > 100 || name == "." || name == ".." || !name_chars(name, "-._")) {
    return "repository must be a GitHub repository name, not \"" + name + "\"";
  }
  return {};
}

// A leading hyphen is refused because git would read such a name as an option when it is passed on
// a command line.
std::string check_branch(const std::string& branch) {
  if (branch.empty() || branch.size() > kMaxTextBytes || has_control(branch) ||
      branch.find(' ') != std::string::npos || branch.front() == '-') {
    return "branch must be a git branch name, not \"" + branch + "\"";
  }
  return {};
}

std::string check_git_url(const std::string& url) {
  const bool scheme = url.starts_with("https://") || url.starts_with("http://") ||
                      url.starts_with("ssh://") || url.starts_with("git://") || url.starts_with("git@");
  if (!scheme || url.size() > 2048 || has_control(url) || url.find(' ') != std::string::npos) {
    return "git URL must be an https://, http://, ssh://, git:// or git@ address, not \"" + url + "\"";
  }
  return {};
}

// main asks this before opening the store, to stop at a missing database file. Keep it in step
// with run_admin_command: a new command that only reads must be added here, or a mistyped path
// would get past that check.
bool reads_only(const std::vector<std::string>& args) {
  return args.size() == 2 && (args[0] == "repo" || args[0] == "claim") && args[1] == "list";
}

int run_admin_command(Store& store, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err) {
  if (args.size() >= 2 && args[0] == "repo") {
    if (args[1] == "add") return repo_add(store, args, out, err);
    // The listings take no arguments, so the count is tested here and `repo list extra` falls
    // through to the unknown-command error. The other handlers check their own count and can say
    // what they expect.
    if (args[1] == "list" && args.size() == 2) return repo_list(store, out, err);
    if (args[1] == "enable") return repo_enable(store, args, true, out, err);
    if (args[1] == "disable") return repo_enable(store, args, false, out, err);
    if (args[1] == "remove") return repo_remove(store, args, out, err);
    if (args[1] == "ready") return repo_enable(store, args, true, out, err);
    if (args[1] == "unready") return repo_enable(store, args, false, out, err);
  }
  if (args.size() >= 2 && args[0] == "claim") {
    if (args[1] == "list" && args.size() == 2) return claim_list(store, out, err);
    if (args[1] == "release") return claim_release(store, args, out, err);
  }
  // Reached by a bare `repo` or `claim`, an unknown second word and any other first word; the
  // message repeats the whole line as it was read.
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return usage(err, "unknown command \"" + joined + "\"");
}

}  // namespace vrek::coordinator
