// coordinator/cli.hpp: the administration commands of vrek-coordinator (repositories and
// claims), run against the database directly.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/store.hpp"

namespace vrek::coordinator {

inline constexpr int kExitUsage = 2;

extern const char* const kUsage;
// The usage lines of one command word ("repo", "claim", "serve"); all of them for another.
std::string usage_of(std::string_view command);
// True for the commands that only read the database: they never create one.
bool reads_only(const std::vector<std::string>& args);

// `args` starts at the command word ("repo", "claim"). Returns the exit status: 0 done,
// 1 refused or failed, kExitUsage for a malformed command line. Writes results to `out` and
// one-line errors to `err`.
int run_admin_command(Store& store, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err);

// Checks of the fields a repository record is made from; an empty text when acceptable,
// else what is wrong.
std::string check_owner(const std::string& owner);
std::string check_repository_name(const std::string& name);
std::string check_branch(const std::string& branch);
std::string check_git_url(const std::string& url);

}  // namespace vrek::coordinator
