#pragma once
// What is in flight, as the engines tell it to whoever shows progress: a planning query, a
// creation, a deletion, a pause. The engines only name their activities; how (and whether) they
// are shown is the listener's business, so no engine ever writes to a terminal.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace ulvane {

// A wave of a rollout, as a run goes through it: its place among the waves and where it goes.
struct WaveNote {
  int Wave = 0;  // from 1
  int Waves = 0;
  std::vector<std::string> Regions;
  struct Cloudlet {
    std::string Organization;
    std::string Name;
  };
  std::vector<Cloudlet> Cloudlets;
};

class ActivityObserver {
 public:
  using Id = std::uint64_t;
  virtual ~ActivityObserver() = default;

  // An activity began. `what` reads after "Still ": "creating instance NAME on ORG:CLOUDLET".
  virtual Id Started(std::string what) = 0;
  // Its attempt failed; attempt `attempt` of `maxAttempts` follows after `wait`.
  virtual void Retrying(Id id, int attempt, int maxAttempts, Duration wait) = 0;
  // It ended, however it ended.
  virtual void Finished(Id id) = 0;
  // The run went into a wave of its rollout: what starts from now on belongs to it until
  // WaveEnded, whose `outcome` is "passed", "failed" or "stopped". Runs without waves never call
  // these; an observer that does not care keeps the defaults.
  virtual void WaveStarted(const WaveNote& /*wave*/) {}
  virtual void WaveEnded(const WaveNote& /*wave*/, std::string_view /*outcome*/) {}
};

using ActivityObserverPtr = std::shared_ptr<ActivityObserver>;

// One activity for the life of a scope; does nothing without an observer. Safe to use from the
// thread that made it; observers are safe for concurrent use.
class Activity {
 public:
  Activity(const ActivityObserverPtr& observer, std::string what)
      : observer_(observer.get()), id_(observer_ ? observer_->Started(std::move(what)) : 0) {}
  ~Activity() {
    if (observer_) observer_->Finished(id_);
  }
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  void Retrying(int attempt, int maxAttempts, Duration wait) const {
    if (observer_) observer_->Retrying(id_, attempt, maxAttempts, wait);
  }

 private:
  ActivityObserver* observer_;
  ActivityObserver::Id id_;
};

}  // namespace ulvane
