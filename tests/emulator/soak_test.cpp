// Seeded runs of a recreate and then a delete, through the real clients of both API versions
// (real libcurl, connections reused) against the emulator on 127.0.0.1, with answers dropped
// before their status line or after it, overload statuses, refused creations, and tokens that
// expire or are forgotten mid-run. After each run the platform must hold either what the file
// says or what it held before, and the result must say which; whatever else is left must be
// named in the report.
//
// In the suite the recreate soak runs five seeds and the strategies' soak 200, on a clock that
// moves a second each time the emulator reads it (no real waiting; the 200 take about a second on
// two cores). `./run soak [RUNS]` sets ULVANE_SOAK_RUNS and runs that many seeds of each on the
// real clock, with tokens lasting ULVANE_SOAK_TOKEN (2s) and creations taking ULVANE_SOAK_CREATE
// (3s), and prints the figures; ULVANE_SOAK_STRATEGY_RUNS sets the strategies' count alone.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apply/exec_support.hpp"
#include "apply/manager.hpp"
#include "apply/planner.hpp"
#include "base/format.hpp"
#include "deletion/manager.hpp"
#include "deletion/planner.hpp"
#include "emulator/platform_fixture.hpp"
#include "sdk/v1/client.hpp"
#include "sdk/v2/client.hpp"

namespace ulvane::apply {
namespace {

using namespace apply::testing;
using emulator::FaultRule;
using emulator::Millis;
using emulator::testing::Platform;
using sdk::ApiVersion;
namespace http = sdk::http;

const std::vector<std::string> kCloudlets = {"munich", "paris", "rome"};
const std::string kOld = "old manifest";
const std::string kNew = "new manifest";

// "app MANIFEST" and "instance CLOUDLET" of what the platform holds of the document.
using Holding = std::set<std::string>;

Holding held(Platform& platform) {
  Holding out;
  auto doc = sdk::DecodeJSON<emulator::StoreDocument>(platform.Emu().StateJSON(), ApiVersion::V2);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return out;
  for (const auto& a : doc->Apps) out.insert("app " + a.App.DeploymentManifest);
  for (const auto& i : doc->Instances) out.insert("instance " + i.AppInst.Key.CloudletKey.Name);
  return out;
}

Holding deployed(const std::string& manifest) {
  Holding h{"app " + manifest};
  for (const std::string& c : kCloudlets) h.insert("instance " + c);
  return h;
}

std::string stateOf(const std::string& manifest) {
  std::string instances;
  for (const std::string& c : kCloudlets) {
    if (!instances.empty()) instances += ",";
    instances += fmt::format(
        R"({{"region":"EU","appinst":{{"key":{{"organization":"acme","name":"{}","cloudlet_key":)"
        R"({{"organization":"edge-{}","name":"{}"}}}},"app_key":{{"organization":"acme","name":"web",)"
        R"("version":"1.0"}},"flavor":{{"name":"small"}}}}}})",
        kInstanceName, c, c);
  }
  return fmt::format(
      R"({{"apps":[{{"region":"EU","app":{{"key":{{"organization":"acme","name":"web","version":"1.0"}},)"
      R"("image_type":"ImageTypeDocker","deployment":"docker","deployment_manifest":"{}"}}}}],)"
      R"("instances":[{}]}})",
      manifest, instances);
}

// The report's name of what a rollback failure is about, as `held` names it.
std::string named(const RollbackFailure& f) {
  if (f.Resource == "app") return "app";
  return "instance " + (f.Cloudlet ? f.Cloudlet->Name : std::string("?"));
}

struct Figures {
  int runs = 0, v1 = 0, applied = 0, rolledBack = 0, reported = 0, deleted = 0, deleteFailed = 0;
  int logins = 0;
};

struct Mode {
  bool real = false;  // the real clock and durations, else the ticking clock
  int runs = 5;
  Millis token{30'000};
  Millis create{0};
};

Mode mode() {
  Mode m;
  const char* runs = std::getenv("ULVANE_SOAK_RUNS");
  if (runs == nullptr || *runs == '\0') return m;
  m.real = true;
  m.runs = std::max(1, std::atoi(runs));
  m.token = Millis(2000);
  m.create = Millis(3000);
  auto duration = [](const char* name, Millis fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    auto d = ParseDuration(v);
    return d ? std::chrono::duration_cast<Millis>(*d) : fallback;
  };
  m.token = duration("ULVANE_SOAK_TOKEN", m.token);
  m.create = duration("ULVANE_SOAK_CREATE", m.create);
  return m;
}

// One seed: the faults, the recreate, the checks, the delete, the checks.
void soakOnce(std::uint64_t seed, const Mode& m, Figures& figures) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 random(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  const ApiVersion version = pick(2) == 0 ? ApiVersion::V1 : ApiVersion::V2;
  const bool v1 = version == ApiVersion::V1;

  emulator::Options o;
  o.users = {{"ops", "pw"}};
  o.seed = seed;
  o.createDuration = m.create;
  o.deleteDuration = m.create / 3;
  o.progressInterval = Millis(500);
  o.tokenLifetime = m.real ? m.token : Millis(1000 * (20 + pick(60)));
  if (chance(0.5)) o.forgetTokensAfter = m.real ? Millis(pick(8000)) : Millis(1000 * (10 + pick(80)));
  std::vector<std::string> targets = kCloudlets;
  targets.push_back("web");
  for (const std::string& t : targets) {
    if (chance(0.3)) o.dropBeforeStatus.push_back(FaultRule{t, 1 + pick(2)});
    if (chance(0.15)) o.loseAnswers.push_back(FaultRule{t, 1});
  }
  // Now and then a creation the platform refuses: the run fails and rolls back; mostly once (the
  // restore goes through), sometimes for good (the restore fails too, and must be reported).
  if (chance(0.35)) {
    o.refuseCreates.push_back(FaultRule{kCloudlets[static_cast<std::size_t>(pick(3))], chance(0.7) ? 1 : -1});
  }
  o.failRate = chance(0.3) ? 0.05 : 0;

  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  auto clock = m.real ? std::function<emulator::WallClock::time_point()>(emulator::WallClock::now)
                      : [ticks] { return emulator::WallClock::time_point(std::chrono::seconds(++*ticks)); };
  Platform platform(o, clock);
  ASSERT_TRUE(platform.Emu().LoadState(stateOf(kOld)).has_value());

  http::TransportHooks hooks;
  hooks.sleep = [](const Context&, Duration) -> Result<void> { return Ok(); };
  std::vector<sdk::Option> options{sdk::WithTransportHooks(hooks)};
  auto client = v1 ? sdk::v1::NewClientWithCredentials(platform.URL(), "ops", "pw", options)
                   : sdk::v2::NewClientWithCredentials(platform.URL(), "ops", "pw", options);
  const auto doc = Document(kCloudlets);
  const DeploymentPlan plan = Plan(ActionType::Update, doc, std::vector<ActionType>(3, ActionType::None));
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager = NewResourceManager(
      client, Fast(v1 ? EngineProfile::V1() : EngineProfile::V2()),
      {WithLogger(logger), [](ResourceManagerOptions& o) { o.StrategyConfig = FastConfig(); }});

  Outcome<ExecutionResult> run = manager->ApplyDeployment(Context::Background(), plan, doc, kNew);
  const ExecutionResult& r = run.Value;
  const Holding after = held(platform);
  const std::vector<std::string> lines = Stripped(logger->Lines(), "[ResourceManager] ");
  const bool claimedComplete =
      std::find(lines.begin(), lines.end(), "Rollback completed successfully") != lines.end();
  ++figures.runs;
  if (v1) ++figures.v1;

  if (!run.Err) {
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(after, deployed(kNew)) << "applied: the platform holds what the file says";
    ++figures.applied;
  } else if (r.RollbackSuccess) {
    EXPECT_TRUE(claimedComplete);
    EXPECT_EQ(after, deployed(kOld)) << "rolled back completely: the platform holds what it held before";
    ++figures.rolledBack;
  } else {
    // Whatever differs from the state before is named in the report, and the rollback never
    // called itself complete.
    EXPECT_FALSE(claimedComplete) << run.Err->Message();
    EXPECT_FALSE(r.RollbackFailures.empty()) << run.Err->Message();
    std::set<std::string> reported;
    for (const RollbackFailure& f : r.RollbackFailures) reported.insert(named(f));
    const Holding before = deployed(kOld);
    for (const std::string& h : after) {
      if (before.contains(h)) continue;
      EXPECT_TRUE(reported.contains(h.starts_with("app ") ? "app" : h)) << h << " left and not reported";
    }
    for (const std::string& h : before) {
      if (after.contains(h)) continue;
      EXPECT_TRUE(reported.contains(h.starts_with("app ") ? "app" : h)) << h << " missing and not reported";
    }
    ++figures.reported;
    if (m.real) {
      std::printf("seed %llu %s: %s\n", static_cast<unsigned long long>(seed), v1 ? "v1" : "v2",
                  run.Err->Message().c_str());
      for (const RollbackFailure& f : r.RollbackFailures)
        std::printf("    %s: %s\n", named(f).c_str(), f.Error.Message().c_str());
    }
  }

  // Delete what the file describes, under the same faults.
  auto planned = deletion::NewPlanner(client).PlanWithOptions(Context::Background(), doc, {});
  ASSERT_TRUE(planned.has_value());
  if (planned->Error) {
    ++figures.deleteFailed;
  } else {
    auto deleter = deletion::NewResourceManager(client);
    const deletion::DeletionResult d = deleter->ExecuteDeletion(Context::Background(), *planned->Plan);
    const Holding left = held(platform);
    if (d.Success) {
      EXPECT_TRUE(left.empty()) << "deleted: nothing of the file is left";
      ++figures.deleted;
    } else {
      EXPECT_TRUE(d.Error.has_value());
      for (const auto& a : d.CompletedActions) {
        if (a.Type != "app") continue;
        EXPECT_FALSE(std::any_of(left.begin(), left.end(), [](const std::string& h) {
          return h.starts_with("app ");
        })) << "reported deleted, still there";
      }
      ++figures.deleteFailed;
    }
  }
  const auto counters = platform.Emu().GetCounters();
  if (auto it = counters.requests.find("login"); it != counters.requests.end()) figures.logins += it->second;
}

TEST(Soak, RecreateAndDeleteHoldUnderLostAnswersAndExpiringTokens) {
  const Mode m = mode();
  Figures figures;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < m.runs; ++i) soakOnce(static_cast<std::uint64_t>(1000 + i), m, figures);
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf(
      "soak: %d runs (%d v1, %d v2) in %s: %d applied, %d rolled back completely, %d left with every "
      "leftover reported; deletes: %d done, %d failed; %d logins\n",
      figures.runs, figures.v1, figures.runs - figures.v1, FormatDuration(took).c_str(), figures.applied,
      figures.rolledBack, figures.reported, figures.deleted, figures.deleteFailed, figures.logins);
  EXPECT_EQ(figures.applied + figures.rolledBack + figures.reported, figures.runs);
}

// The strategies that keep the old version serving, under the same faults, now and then stopped
// (a first SIGINT or a SIGTERM, as the engine sees them) or stopped and then aborted (a second
// signal) at a random moment: the n-th time the emulator reads its clock. A sampler reads the
// platform throughout: every cloudlet that had a Ready instance keeps one in every sample.
struct StrategyFigures {
  int runs = 0, applied = 0, rolledBack = 0, reported = 0, stopped = 0, aborted = 0, samples = 0;
  std::map<std::string, int> byStrategy;
};

// "app VERSION" and "VERSION@CLOUDLET" of everything stored, and per cloudlet whether it serves.
struct Snapshot {
  Holding held;
  std::set<std::string> serving;
};
Snapshot snapshot(emulator::Emulator& emu) {
  Snapshot out;
  auto doc = sdk::DecodeJSON<emulator::StoreDocument>(emu.StateJSON(), ApiVersion::V2);
  if (!doc) return out;
  for (const auto& a : doc->Apps) out.held.insert("app " + a.App.Key.Version);
  for (const auto& i : doc->Instances) {
    out.held.insert(i.AppInst.AppKey.Version + "@" + i.AppInst.Key.CloudletKey.Name);
    if (i.AppInst.State == "Ready") out.serving.insert(i.AppInst.Key.CloudletKey.Name);
  }
  return out;
}
Holding versionHeld(const std::string& version) {
  Holding h{"app " + version};
  for (const std::string& c : kCloudlets) h.insert(version + "@" + c);
  return h;
}

// The sampler's reads leave the ticking clock and the interrupt's count alone.
thread_local bool tSampling = false;

void strategyOnce(std::uint64_t seed, const Mode& m, StrategyFigures& figures) {
  SCOPED_TRACE(fmt::format("strategy seed {}", seed));
  std::mt19937_64 random(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  const ApiVersion version = pick(2) == 0 ? ApiVersion::V1 : ApiVersion::V2;
  const bool v1 = version == ApiVersion::V1;
  const bool blueGreen = pick(2) == 0;
  const int batch = 1 + pick(5);
  const std::string strategy = blueGreen ? "blue-green" : "rolling";
  const std::string label = blueGreen ? strategy : fmt::format("rolling --batch {}", batch);

  emulator::Options o;
  o.users = {{"ops", "pw"}};
  o.seed = seed;
  o.createDuration = m.create;
  o.deleteDuration = m.create / 3;
  o.readyAfter = m.real ? m.create : Millis(1000 * (1 + pick(4)));
  o.progressInterval = Millis(500);
  o.tokenLifetime = m.real ? m.token : Millis(1000 * (20 + pick(60)));
  for (const std::string& t : kCloudlets) {
    if (chance(0.2)) o.dropBeforeStatus.push_back(FaultRule{t, 1 + pick(2)});
    if (chance(0.1)) o.loseAnswers.push_back(FaultRule{t, 1});
  }
  if (chance(0.3)) o.refuseCreates.push_back(FaultRule{kCloudlets[static_cast<std::size_t>(pick(3))], 1});
  if (chance(0.15)) o.neverReady.push_back("2.0");
  o.failRate = chance(0.3) ? 0.05 : 0;

  // 0: runs to its end; 1: stopped; 2: stopped, then aborted a few clock reads later.
  const int interrupt = chance(0.4) ? 1 + pick(2) : 0;
  const int stopAt = 5 + pick(m.real ? 20 : 120);
  const int abortAfter = 1 + pick(10);
  const Context ctx = Context::Background().WithCancel();
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  auto clock = [=, real = m.real] {
    if (tSampling)
      return real ? emulator::WallClock::now()
                  : emulator::WallClock::time_point(std::chrono::seconds(ticks->load()));
    const int n = ++*reads;
    if (interrupt >= 1 && n == stopAt) ctx.Stop();
    if (interrupt == 2 && n == stopAt + abortAfter) ctx.Cancel();
    return real ? emulator::WallClock::now()
                : emulator::WallClock::time_point(std::chrono::seconds(++*ticks));
  };
  Platform platform(o, clock);
  ASSERT_TRUE(platform.Emu().LoadState(stateOf(kOld)).has_value());
  const Snapshot before = snapshot(platform.Emu());

  http::TransportHooks hooks;
  hooks.sleep = [](const Context&, Duration) -> Result<void> { return Ok(); };
  std::vector<sdk::Option> options{sdk::WithTransportHooks(hooks)};
  auto client = v1 ? sdk::v1::NewClientWithCredentials(platform.URL(), "ops", "pw", options)
                   : sdk::v2::NewClientWithCredentials(platform.URL(), "ops", "pw", options);
  auto doc = Document(kCloudlets);
  doc.Metadata.AppVersion = "2.0";
  doc.Spec.DeploymentStrategy = strategy;

  auto planned = NewPlanner(client, nullptr)
                     .WithLineage(client)
                     .PlanWithOptions(Context::Background(), doc, DefaultPlanOptions());
  if (planned.Err || !planned.Value.Plan) {
    if (std::getenv("ULVANE_SOAK_VERBOSE") != nullptr)
      std::printf("seed %llu: plan failed: %s\n", static_cast<unsigned long long>(seed),
                  planned.Err ? planned.Err->Message().c_str() : "no plan");
    EXPECT_EQ(snapshot(platform.Emu()).held, before.held) << "a failed plan changes nothing";
    return;
  }

  StrategyConfig config = FastConfig();
  config.BatchSize = batch;
  config.HealthCheckTimeout = std::chrono::seconds(30);
  config.HealthCheckInterval = std::chrono::milliseconds(1);
  auto healthTicks = std::make_shared<std::atomic<int>>(0);
  config.HealthClock = [healthTicks] { return Clock::time_point(std::chrono::seconds(healthTicks->load())); };
  config.HealthSleep = [healthTicks](const Context& c, Duration) -> Result<void> {
    if (auto err = c.Err()) return Fail(*err);
    healthTicks->fetch_add(1);
    return Ok();
  };
  auto logger = std::make_shared<ulvane::testing::CapturingLogger>();
  auto manager = NewResourceManager(
      client, Fast(v1 ? EngineProfile::V1() : EngineProfile::V2()),
      {WithLogger(logger), [&](ResourceManagerOptions& ro) { ro.StrategyConfig = config; }});

  // The sampler: every cloudlet serving before serves in every sample.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> outages;
  int samples = 0;
  std::jthread sampler([&] {
    tSampling = true;
    while (!done) {
      const Snapshot s = snapshot(platform.Emu());
      std::lock_guard lock(mu);
      ++samples;
      for (const std::string& c : before.serving)
        if (!s.serving.contains(c)) outages.push_back(fmt::format("{} not serving in sample {}", c, samples));
      if (!m.real)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Outcome<ExecutionResult> run = manager->ApplyDeployment(ctx, *planned.Value.Plan, doc, kNew);
  done = true;
  sampler.join();
  const ExecutionResult& r = run.Value;
  const Snapshot after = snapshot(platform.Emu());
  const std::vector<std::string> lines = Stripped(logger->Lines(), "[ResourceManager] ");
  const bool claimedComplete =
      std::find(lines.begin(), lines.end(), "Rollback completed successfully") != lines.end();
  ++figures.runs;
  ++figures.byStrategy[label];
  figures.samples += samples;
  if (interrupt == 1) ++figures.stopped;
  if (interrupt == 2) ++figures.aborted;
  // An aborted run may leave what was in flight behind and says so; the platform is not sampled
  // for outages then, since the undo was cut off too.
  if (interrupt != 2) {
    for (const std::string& outage : outages) ADD_FAILURE() << label << ": " << outage;
  }

  if (!run.Err) {
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(after.held, versionHeld("2.0")) << label << ": applied, the platform holds what the file says";
    ++figures.applied;
  } else if (r.RollbackSuccess && claimedComplete) {
    EXPECT_EQ(after.held, before.held) << label << ": rolled back completely: " << run.Err->Message();
    ++figures.rolledBack;
  } else {
    // Whatever differs from both the state before and the file's is named: by the error or by a
    // rollback failure.
    std::string text = run.Err->Message();
    for (const RollbackFailure& f : r.RollbackFailures) text += "\n" + named(f) + ": " + f.Error.Message();
    for (const std::string& l : lines) text += "\n" + l;
    const Holding wanted = versionHeld("2.0");
    auto unnamed = [&](const Holding& reference) {
      std::vector<std::string> out;
      auto check = [&](const std::string& h) {
        const std::string where = h.starts_with("app ") ? "app" : h.substr(h.find('@') + 1);
        if (text.find(where) == std::string::npos) out.push_back(h);
      };
      for (const std::string& h : after.held)
        if (!reference.contains(h)) check(h);
      for (const std::string& h : reference)
        if (!after.held.contains(h)) check(h);
      return out;
    };
    const auto fromBefore = unnamed(before.held);
    auto fromWanted = unnamed(wanted);
    // A retirement that fails keeps the new version and names the old one as what remains.
    if (text.find("the new version is serving, but retiring the old one failed") != std::string::npos)
      std::erase_if(fromWanted, [](const std::string& h) { return h == "app 1.0" || h.starts_with("1.0@"); });
    EXPECT_TRUE(fromBefore.empty() || fromWanted.empty())
        << label << ": not named: " << fmt::format("{}", fmt::join(fromBefore, ", ")) << " | " << text;
    ++figures.reported;
  }
  if (std::getenv("ULVANE_SOAK_VERBOSE") != nullptr)
    std::printf("seed %llu %s %s interrupt %d: %s\n", static_cast<unsigned long long>(seed), v1 ? "v1" : "v2",
                label.c_str(), interrupt, run.Err ? run.Err->Message().c_str() : "applied");
}

TEST(Soak, BlueGreenAndRollingKeepServingUnderFaultsAndInterrupts) {
  const Mode m = mode();
  const char* env = std::getenv("ULVANE_SOAK_STRATEGY_RUNS");
  const int runs = env != nullptr && *env != '\0' ? std::max(1, std::atoi(env)) : m.real ? m.runs : 200;
  StrategyFigures figures;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) strategyOnce(static_cast<std::uint64_t>(5000 + i), m, figures);
  const auto took = std::chrono::steady_clock::now() - start;
  std::string by;
  for (const auto& [k, n] : figures.byStrategy) by += fmt::format("{}{} {}", by.empty() ? "" : ", ", n, k);
  std::printf(
      "soak strategies: %d runs (%s) in %s: %d applied, %d rolled back completely, %d failed with every "
      "difference named; %d stopped, %d stopped then aborted; %d samples\n",
      figures.runs, by.c_str(), FormatDuration(took).c_str(), figures.applied, figures.rolledBack,
      figures.reported, figures.stopped, figures.aborted, figures.samples);
  EXPECT_EQ(figures.applied + figures.rolledBack + figures.reported, figures.runs);
}

}  // namespace
}  // namespace ulvane::apply
