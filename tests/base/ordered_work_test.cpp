// Jobs done on worker threads come back in the order they were given, whatever order they finish
// in; what a job throws comes back with it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/ordered_work.hpp"

namespace ulvane {
namespace {

// A job that waits until the test lets it finish, and notes the thread it ran on.
struct Gated {
  int number = 0;
  std::shared_future<void> gate;
  bool fail = false;
  std::thread::id ranOn;
  int localRuns = 0;  // how many jobs this thread's Local had run before this one
  std::vector<std::atomic<bool>>* started = nullptr;

  void Run(int& local) {
    if (started) (*started)[number] = true;
    gate.wait();
    ranOn = std::this_thread::get_id();
    localRuns = local++;
    if (fail) throw std::runtime_error("job " + std::to_string(number));
  }
};

struct Jobs {
  explicit Jobs(int n) : gates(n) {
    for (auto& g : gates) opened.push_back(g.get_future().share());
  }
  std::unique_ptr<Gated> Job(int i, bool fail = false) {
    auto job = std::make_unique<Gated>();
    job->number = i;
    job->gate = opened[i];
    job->fail = fail;
    return job;
  }
  std::vector<std::promise<void>> gates;
  std::vector<std::shared_future<void>> opened;
};

TEST(OrderedWork, JobsComeBackInTheOrderGivenWhateverOrderTheyFinish) {
  Jobs jobs(4);
  OrderedWork<Gated, int> work(4);
  for (int i = 0; i < 4; ++i) work.Add(jobs.Job(i));
  EXPECT_EQ(work.Queued(), 4u);
  // The later jobs finish first: none comes back before the oldest does.
  for (int i = 3; i >= 1; --i) jobs.gates[i].set_value();
  EXPECT_EQ(work.TakeOldest(false), nullptr);
  jobs.gates[0].set_value();
  for (int i = 0; i < 4; ++i) {
    auto job = work.TakeOldest(true);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->number, i);
    EXPECT_NE(job->ranOn, std::this_thread::get_id());
  }
  EXPECT_EQ(work.TakeOldest(true), nullptr) << "nothing left to wait for";
  EXPECT_EQ(work.Queued(), 0u);
}

TEST(OrderedWork, EachThreadKeepsItsLocalFromJobToJob) {
  Jobs jobs(6);
  for (auto& g : jobs.gates) g.set_value();
  OrderedWork<Gated, int> work(1);
  for (int i = 0; i < 6; ++i) work.Add(jobs.Job(i));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(work.TakeOldest(true)->localRuns, i);
}

TEST(OrderedWork, WhatAJobThrewComesBackWhenItIsTaken) {
  Jobs jobs(3);
  for (auto& g : jobs.gates) g.set_value();
  OrderedWork<Gated, int> work(2);
  work.Add(jobs.Job(0));
  work.Add(jobs.Job(1, true));
  work.Add(jobs.Job(2, true));
  EXPECT_EQ(work.TakeOldest(true)->number, 0);
  try {
    work.TakeOldest(true);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job 1");
  }
  // A job whose outcome no longer counts comes back without its exception.
  auto dropped = work.TakeOldest(true, true);
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->number, 2);
}

TEST(OrderedWork, StoppingFinishesTheRunningJobsAndStartsNoOther) {
  Jobs jobs(5);
  std::vector<std::atomic<bool>> started(5);
  {
    OrderedWork<Gated, int> work(2);
    for (int i = 0; i < 5; ++i) {
      auto job = jobs.Job(i);
      job->started = &started;
      work.Add(std::move(job));
    }
    while (!started[0] || !started[1]) std::this_thread::yield();
    // Let go while the pool stops: the two running jobs end; the others may start before the
    // stop is seen, in the order given, or never.
    std::jthread opener([&] {
      for (auto& g : jobs.gates) g.set_value();
    });
  }
  size_t ran = 0;
  while (ran < started.size() && started[ran]) ++ran;
  EXPECT_GE(ran, 2u);
  for (size_t i = ran; i < started.size(); ++i)
    EXPECT_FALSE(started[i]) << "job " << i << " started out of order";
}

}  // namespace
}  // namespace ulvane
