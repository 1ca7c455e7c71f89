#pragma once
// Deployment strategies: how a plan's changes are carried out. Only "recreate" has an executor:
// it deletes the existing instances (and the app when it changed), then creates the app and every
// instance afresh, in five fixed phases, each action retried and instance lists run on at most
// five worker threads.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apply/types.hpp"

namespace ulvane::apply {

// One platform change a strategy makes for a plan, a health wait, or a pause between two of them.
struct ExecutionStep {
  int Phase = 0;
  ActionType Type = ActionType::None;        // Delete or Create; None for a pause or a wait
  std::optional<std::size_t> InstanceIndex;  // the plan's instance action; none: the app, or a pause
  Duration Pause{};                          // how long a pause lasts
  // A health wait for the instance InstanceIndex names.
  bool Wait = false;
  // A retirement: the plan's Lineage.Versions entry, and the instance of it (none: its app).
  std::optional<std::size_t> OldVersion;
  std::optional<std::size_t> OldInstance;

  bool IsPause() const { return Type == ActionType::None && !Wait; }
};

// The kinds of step, spelled out.
inline ExecutionStep ActionStep(int phase, ActionType type,
                                std::optional<std::size_t> instance = std::nullopt) {
  ExecutionStep s;
  s.Phase = phase;
  s.Type = type;
  s.InstanceIndex = instance;
  return s;
}
inline ExecutionStep PauseStep(int phase, Duration pause) {
  ExecutionStep s;
  s.Phase = phase;
  s.Pause = pause;
  return s;
}
inline ExecutionStep WaitStep(int phase, std::size_t instance) {
  ExecutionStep s;
  s.Phase = phase;
  s.InstanceIndex = instance;
  s.Wait = true;
  return s;
}
// The retirement of old version `version`'s instance `oldInstance` on the plan position
// `instance`, or (both none) of its app.
inline ExecutionStep RetireStep(int phase, std::size_t version,
                                std::optional<std::size_t> instance = std::nullopt,
                                std::optional<std::size_t> oldInstance = std::nullopt) {
  ExecutionStep s = ActionStep(phase, ActionType::Delete, instance);
  s.OldVersion = version;
  s.OldInstance = oldInstance;
  return s;
}

class DeploymentStrategyExecutor {
 public:
  virtual ~DeploymentStrategyExecutor() = default;

  // Pure estimate, no platform call.
  virtual Duration EstimateDuration(const DeploymentPlan& plan) const = 0;
  // Always returns a result, also together with an error.
  virtual Outcome<ExecutionResult> Execute(const Context& ctx, const DeploymentPlan& plan,
                                           const config::UlvaneConfig& document,
                                           const std::string& manifestContent) const = 0;
  virtual DeploymentStrategy GetName() const = 0;
  virtual Result<void> Validate(const DeploymentPlan& plan) const = 0;
  // What Execute does to the platform for `plan`, in the order it does it, if every step
  // succeeds. Pure, no platform call.
  virtual std::vector<ExecutionStep> Steps(const DeploymentPlan& plan) const = 0;
};

class StrategyFactory {
 public:
  StrategyFactory(std::shared_ptr<UlvaneClientInterface> client, StrategyConfig config, LoggerPtr logger,
                  EngineProfile profile)
      : client_(std::move(client)), config_(config), logger_(std::move(logger)), profile_(profile) {}

  // "recreate", "blue-green" or "rolling" (compared exactly) gives that strategy; otherwise the
  // error of StrategyAvailable.
  Result<std::unique_ptr<DeploymentStrategyExecutor>> CreateStrategy(const std::string& name) const;

 private:
  std::shared_ptr<UlvaneClientInterface> client_;
  StrategyConfig config_;
  LoggerPtr logger_;
  EngineProfile profile_;
};

// Whether a strategy of this name can run: "recreate", "blue-green" and "rolling" can; otherwise
// "unknown deployment strategy: %s".
Result<void> StrategyAvailable(const std::string& name);

// The retry rule of actions and restores: no error → no; with the profile's RetryBeingTerminated,
// a lower-cased message containing "being terminated" → yes; an APIError with status 400–499
// anywhere in the chain → no; anything else → yes.
bool IsRetryableError(const std::optional<Error>& err, const EngineProfile& profile);

}  // namespace ulvane::apply
