// test/state/task_store_test.cpp: what the task store keeps survives reopening, stays with its
// agent, and every change is whole.
#include "state/task_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vrek::state {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own. The store goes into a "state" directory below
// it that doesn't exist yet, so Open has to create it.
class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vrek-state-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and
    // pattern holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  // A function that returns a value can't use ASSERT_, so a failed open is recorded with EXPECT_
  // and returned as null for the caller to check.
  std::unique_ptr<TaskStore> open(const std::string& agent) {
    auto store = TaskStore::Open((root_ / "state").string(), agent);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
    return store ? std::move(*store) : nullptr;
  }

  fs::path root_;
};

// The quote in the title and the SQL text in the body come back unchanged only if the store treats
// them as plain data.
StoredTask task(std::int64_t project, std::int64_t number) {
  return StoredTask{
      project, number, "o", "r", "https://git.example/o/r", "Fix ' it", "Body; DROP TABLE tasks;--",
      {},      false};
}

TEST_F(TaskStoreTest, KeepsTasksAndConversationsAcrossReopeningForTheirAgentOnly) {
  {
    // Both stores live in this inner scope and are destroyed at its end, so the later Load reads
    // what was kept on disk.
    auto store = open("alice");
    ASSERT_NE(store, nullptr);
    StoredTask planned = task(5, 8);
    planned.History = {"Plan by alice (o/r): step 1\nstep 2"};
    ASSERT_TRUE(store->PutTask(planned).has_value());
    ASSERT_TRUE(store->AppendEntry(5, 8, "Response from bob (o/r): \xE2\x9C\x93 ok").has_value());
    ASSERT_TRUE(store->PutTask(task(5, 9)).has_value());
    ASSERT_TRUE(store->SetEscalated(5, 9).has_value());
    ASSERT_TRUE(store->PutTask(task(6, 1)).has_value());
    ASSERT_TRUE(store->RemoveTask(6, 1).has_value());
    ASSERT_TRUE(store->RemoveTask(6, 2).has_value());  // not kept: no error
    auto other = open("bob");
    ASSERT_NE(other, nullptr);
    // Same project and number as alice's planned task, to show that the agent is part of what
    // identifies a task.
    ASSERT_TRUE(other->PutTask(task(5, 8)).has_value());
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "state").c_str(), &st), 0);
  // The mask leaves the permission bits: only the owner may list or enter the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto store = open("alice");
  ASSERT_NE(store, nullptr);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  StoredTask first = task(5, 8);
  first.History = {"Plan by alice (o/r): step 1\nstep 2", "Response from bob (o/r): \xE2\x9C\x93 ok"};
  StoredTask second = task(5, 9);
  second.Escalated = true;
  // The appended entry follows the plan, 5:9 is escalated, and the removed 6:1 is gone. The
  // comparison also fixes the order of the tasks, but here insertion order and number order agree.
  EXPECT_EQ(*loaded, (std::vector<StoredTask>{first, second}));
  // bob's copy of 5:8 has no history of alice's.
  auto bobs = open("bob")->Load();
  ASSERT_TRUE(bobs.has_value());
  ASSERT_EQ(bobs->size(), 1u);
  EXPECT_TRUE((*bobs)[0].History.empty());
}

TEST_F(TaskStoreTest, ANewPlanReplacesTheHistoryAndAnEntryNeedsAKeptTask) {
  auto store = open("alice");
  ASSERT_NE(store, nullptr);
  StoredTask t = task(1, 2);
  t.History = {"a", "b", "c"};
  ASSERT_TRUE(store->PutTask(t).has_value());
  t.History = {"new plan"};
  // Putting a kept task again replaces its history instead of adding to it: a, b, c become "new
  // plan", and "d" then follows that.
  ASSERT_TRUE(store->PutTask(t).has_value());
  ASSERT_TRUE(store->AppendEntry(1, 2, "d").has_value());
  EXPECT_EQ(store->Load()->at(0).History, (std::vector<std::string>{"new plan", "d"}));

  auto missing = store->AppendEntry(1, 3, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), core::ErrorCode::kNotFound);
  // The refused append must not have created task 1:3 either.
  EXPECT_EQ(store->Load()->size(), 1u);
}

// Four threads share one store and append 25 entries each. An entry is writer * 100 + index, so
// 207 is writer 2's entry 7, and dividing by 100 gives the writer back.
TEST_F(TaskStoreTest, ConcurrentAppendsKeepEveryEntryInOneOrder) {
  auto store = open("alice");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->PutTask(task(1, 1)).has_value());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&store, w] {
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(store->AppendEntry(1, 1, std::to_string(w * 100 + i)).has_value());
    });
  }
  for (auto& t : writers) t.join();
  const auto history = store->Load()->at(0).History;
  ASSERT_EQ(history.size(), 100u);
  // Each writer's entries keep their order.
  for (int w = 0; w < 4; ++w) {
    // Starts below zero so that writer 0's first entry, 0, passes. The strict comparison would
    // also catch an entry stored twice.
    int last = -1;
    for (const auto& e : history) {
      const int v = std::stoi(e);
      if (v / 100 != w) continue;
      EXPECT_GT(v, last);
      last = v;
    }
  }
}

TEST_F(TaskStoreTest, ADirectoryThatCannotBeMadeFailsToOpen) {
  // A regular file stands where a parent directory is needed, so creating "state" below it fails
  // whatever rights the test runs with.
  const fs::path blocker = root_ / "file";
  { std::ofstream(blocker) << "x"; }
  auto store = TaskStore::Open((blocker / "state").string(), "alice");
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().text().find("state: create directory "), std::string::npos) << store.error().text();
}

}  // namespace
}  // namespace vrek::state
