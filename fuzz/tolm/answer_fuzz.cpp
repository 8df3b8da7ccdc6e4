// fuzz/tolm/answer_fuzz.cpp: the coordinator's list of active repositories. What decodes,
// written back by the coordinator's own writer, decodes to the same repositories; a status
// update carrying what was read as its results encodes to one JSON object or is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_target.hpp"
#include "coordinator/api.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "tolm/client.hpp"

namespace vrek::fuzz {
namespace {

constexpr std::string_view kTarget = "tolm_answer";

// The coordinator's own writer, so that its answers and the node's reader are held to agree.
std::string write_back(const tolm::ActiveRepositoriesResponse& answer) {
  std::vector<coordinator::RepositoryRecord> records;
  for (const auto& r : answer.Repositories) {
    records.push_back({r.ProjectID, r.Name, r.GitURL, r.Owner, r.Repository, r.Branch, r.VrekEnabled,
                       r.ReadyToClaim, r.PrivateRepo, r.GitHubTokenRequired});
  }
  return coordinator::active_repositories_json(records);
}

void results_update(std::string_view text) {
  auto parsed = core::json::parse_first(text);
  if (!parsed || !parsed->is_object()) return;
  tolm::TaskStatusUpdate update{"escalated", 1700000000, core::json::to_value(*parsed)};
  auto body = tolm::encode(update);
  if (!body) {
    check(body.error().code() == core::ErrorCode::kInvalidArgument, kTarget,
          "a status update fails otherwise than on its argument");
    return;
  }
  auto back = core::json::parse_whole(*body);
  check(back.has_value() && back->is_object(), kTarget, "a status update is not one JSON object");
}

}  // namespace

int tolm_answer(Input in) {
  const std::string_view text = as_text(in);
  results_update(text);
  auto answer = tolm::decode_active_repositories(text);
  if (!answer) return 0;
  const std::string written = write_back(*answer);
  auto again = tolm::decode_active_repositories(written);
  check(again.has_value(), kTarget, "repositories written back do not decode");
  check(again->Repositories == answer->Repositories, kTarget, "repositories change when written back");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(tolm_answer)
