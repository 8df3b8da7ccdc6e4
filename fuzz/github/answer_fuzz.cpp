// fuzz/github/answer_fuzz.cpp: GitHub's issue answers, one issue or a list of them, read into
// tasks. A task read from an answer is written as JSON that reads back as one object, with
// its number, title, description, state, labels and assignee as they were read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_target.hpp"
#include "core/json.hpp"
#include "github/client.hpp"

namespace vrek::fuzz {
namespace {

constexpr std::string_view kTarget = "github_answer";

void read_issue(const core::json::OrderedValue& issue) {
  namespace json = core::json;
  auto task = github::issueToTask(issue);
  if (!task) return;
  auto back = json::parse_whole(github::task_to_json(*task));
  check(back.has_value() && back->is_object(), kTarget, "a task is not written as one JSON object");
  check(json::get_int64(*back, "number", "Task.number").value_or(-1) == task->Number, kTarget,
        "the number changes when written");
  for (const auto& [key, text] : {std::pair<std::string_view, const std::string*>{"title", &task->Title},
                                  {"description", &task->Description},
                                  {"state", &task->State},
                                  {"assignee", &task->Assignee}}) {
    check(json::get_string(*back, key, "Task.field").value_or("\x01") == *text, kTarget,
          "a text changes when written");
  }
  auto labels = json::get_string_list(*back, "labels", "Task.labels");
  check(labels.has_value() && *labels == task->Labels, kTarget, "the labels change when written");
}

}  // namespace

int github_answer(Input in) {
  auto parsed = core::json::parse_first(as_text(in));
  if (!parsed) return 0;
  if (parsed->is_array()) {
    std::size_t n = 0;
    for (const auto& issue : *parsed) {
      if (++n > 64) break;
      read_issue(issue);
    }
  } else {
    read_issue(*parsed);
  }
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(github_answer)
