// The deletion executor with several deletions in flight: the bound, the app after every
// instance, a failure midway, a stop, and a log and a report that agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "deletion/manager.hpp"
#include "deletion/parallel/gated_client.hpp"
#include "sdk/errors.hpp"

namespace ulvane::deletion {
namespace {

using ::testing::ElementsAre;
using testing::GatedClient;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;
using testing::WaitingLogger;

DeletionPlan plan(int instances) {
  DeletionPlan p;
  p.ConfigName = "web";
  for (int i = 0; i < instances; ++i)
    p.InstancesToDelete.push_back(InstanceDeletion{"inst-" + std::to_string(i), "acme", "EU", "edge",
                                                   "cloudlet-" + std::to_string(i), "m4.small"});
  p.AppsToDelete = {AppDeletion{"web", "1.0", "acme", "EU"}};
  return p;
}

Error refused(const std::string& why) {
  sdk::APIError e;
  e.StatusCode = 400;
  e.Messages = {why};
  return sdk::ToError(std::move(e));
}

std::vector<std::string> targets(const std::vector<DeletionActionResult>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.Type + " " + a.Target);
  return out;
}

// The targets of the lines that start with `prefix`, in log order.
std::vector<std::string> logged(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) out.push_back("instance " + line.substr(prefix.size()));
  }
  return out;
}

struct Executor {
  std::shared_ptr<GatedClient> client;
  std::shared_ptr<WaitingLogger> logger = std::make_shared<WaitingLogger>();
  DeletionResult Execute(const DeletionPlan& p, int parallel, const Context& ctx = Context::Background()) {
    return NewResourceManager(client, {WithLogger(logger), WithParallel(parallel)})->ExecuteDeletion(ctx, p);
  }
};

TEST(ParallelDeletion, AtMostTheBoundInFlightAndTheAppAfterEveryInstance) {
  struct Case {
    int instances;
    int parallel;
    std::size_t wantInFlight;
  } cases[] = {
      {12, 5, 5}, {12, 3, 3}, {7, 2, 2}, {3, 5, 3}, {6, 9, 5},  // bounded to five
      {4, 0, 1},                                                // at least one
      {4, 1, 1},                                                // one by one, as without the option
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.instances << " instances, parallel " << c.parallel);
    Executor run{std::make_shared<GatedClient>(c.wantInFlight)};
    const DeletionPlan p = plan(c.instances);
    const DeletionResult r = run.Execute(p, c.parallel);

    EXPECT_FALSE(run.client->TimedOut());
    EXPECT_EQ(run.client->MaxInFlight(), c.wantInFlight);
    EXPECT_TRUE(r.Success);
    EXPECT_FALSE(r.Error);
    EXPECT_TRUE(r.FailedActions.empty());
    // Each instance once; the app only once they were all done.
    std::vector<std::string> deleted = run.client->Deleted();
    std::ranges::sort(deleted);
    EXPECT_EQ(std::ranges::adjacent_find(deleted), deleted.end());
    EXPECT_EQ(deleted.size(), static_cast<std::size_t>(c.instances));
    ASSERT_TRUE(run.client->AppDeletedAfter());
    EXPECT_EQ(*run.client->AppDeletedAfter(), (std::pair<std::size_t, std::size_t>{0, c.instances}));
    ASSERT_EQ(r.CompletedActions.size(), static_cast<std::size_t>(c.instances) + 1);
    EXPECT_EQ(targets(r.CompletedActions).back(), "app web:1.0");

    // The report lists the deletions in the order the log says they ended.
    const auto lines = run.logger->Lines();
    std::vector<std::string> instancesDone = targets(r.CompletedActions);
    instancesDone.pop_back();
    EXPECT_EQ(logged(lines, "Successfully deleted instance: "), instancesDone);
    EXPECT_EQ(logged(lines, "Deleting instance: ").size(), static_cast<std::size_t>(c.instances));
    EXPECT_EQ(lines.front(), "Starting deletion: web");
    EXPECT_THAT(lines.back(), ::testing::StartsWith("Deletion completed successfully in "));
    EXPECT_EQ(lines[lines.size() - 3], "Deleting app: web version 1.0");
    // With one at a time, plan order exactly.
    if (c.wantInFlight == 1) {
      std::vector<std::string> inPlanOrder;
      for (const auto& inst : p.InstancesToDelete) inPlanOrder.push_back(inst.Name);
      EXPECT_EQ(run.client->Deleted(), inPlanOrder);
    }
  }
}

// Five in flight, one of them refused: the other four finish and are reported; no further
// deletion starts and the app stays. A second refusal among those in flight is reported too, the
// run's error naming the first.
TEST(ParallelDeletion, AFailureMidwayStartsNothingMore) {
  struct Case {
    std::string what;
    std::vector<std::string> alsoFailing;  // refused once the first failure is logged
  } cases[] = {{"one failure", {}}, {"two failures in flight", {"inst-4"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Executor run{std::make_shared<GatedClient>(5)};
    const std::string firstFailure = "Failed to delete instance inst-2: " + refused("quota").Message();
    run.client->Answer("inst-2", {nullptr, refused("quota")});
    for (const char* held : {"inst-0", "inst-1", "inst-3", "inst-4"}) {
      const bool fails = std::ranges::find(c.alsoFailing, held) != c.alsoFailing.end();
      run.client->Answer(held, {[&run, firstFailure] { EXPECT_TRUE(run.logger->WaitFor(firstFailure)); },
                                fails ? std::optional(refused("busy")) : std::nullopt});
    }
    const DeletionPlan p = plan(12);
    const DeletionResult r = run.Execute(p, 5);

    EXPECT_FALSE(run.client->TimedOut());
    EXPECT_THAT(run.client->Deleted(),
                UnorderedElementsAre("inst-0", "inst-1", "inst-2", "inst-3", "inst-4"));
    EXPECT_FALSE(run.client->AppDeletedAfter()) << "the app is deleted only after every instance";
    EXPECT_FALSE(r.Success);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message(), "failed to delete instance inst-2: " + refused("quota").Message());
    std::vector<std::string> wantFailed{"instance inst-2"};
    for (const auto& f : c.alsoFailing) wantFailed.push_back("instance " + f);
    EXPECT_EQ(targets(r.FailedActions), wantFailed);
    EXPECT_EQ(r.CompletedActions.size() + r.FailedActions.size(), 5u);
    EXPECT_TRUE(std::ranges::none_of(r.CompletedActions, [](const auto& a) { return a.Type == "app"; }));
    const auto lines = run.logger->Lines();
    EXPECT_EQ(logged(lines, "Deleting instance: ").size(), 5u);
    EXPECT_EQ(logged(lines, "Failed to delete instance ").size(), r.FailedActions.size());
    EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.starts_with("Deleting app"); }), 0);
  }
}

// A stop while five deletions are in flight: they finish and are reported, the next instance is
// the run's one failure ("context canceled", as a run one by one reports it) and nothing else
// starts.
TEST(ParallelDeletion, AStopLetsTheDeletionsInFlightFinish) {
  Executor run{std::make_shared<GatedClient>(5)};
  const Context ctx = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  for (int i = 0; i < 5; ++i) {
    run.client->Answer("inst-" + std::to_string(i),
                       {[&] {
                          std::unique_lock lock(mu);
                          EXPECT_TRUE(cv.wait_for(lock, testing::kGuard, [&] { return stopped; }));
                        },
                        std::nullopt});
  }
  std::jthread interrupt([&] {
    ASSERT_TRUE(run.client->WaitArrived(5));
    ctx.Stop();
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  const DeletionPlan p = plan(12);
  const DeletionResult r = run.Execute(p, 5, ctx);
  interrupt.join();

  EXPECT_THAT(run.client->Deleted(), UnorderedElementsAre("inst-0", "inst-1", "inst-2", "inst-3", "inst-4"));
  EXPECT_FALSE(run.client->AppDeletedAfter());
  EXPECT_THAT(targets(r.CompletedActions),
              UnorderedElementsAre("instance inst-0", "instance inst-1", "instance inst-2", "instance inst-3",
                                   "instance inst-4"));
  EXPECT_EQ(targets(r.FailedActions), std::vector<std::string>{"instance inst-5"});
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(Is(*r.Error, ErrCanceled));
  EXPECT_EQ(r.Error->Message(), "failed to delete instance inst-5: context canceled");
  EXPECT_THAT(run.logger->Lines(), IsSupersetOf({"Deleting instance: inst-5",
                                                 "Failed to delete instance inst-5: context canceled"}));
  EXPECT_EQ(logged(run.logger->Lines(), "Deleting instance: ").size(), 6u);
}

}  // namespace
}  // namespace ulvane::deletion
