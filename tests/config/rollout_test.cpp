// The waves drawn from a file's targets and its spec.rollout, and the errors of a rollout that
// cannot be drawn, each with where it stands in the file.
#include "config/rollout.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/parser.hpp"
#include "config/yaml_decode.hpp"

namespace ulvane::config {
namespace {

// A document of one line per record, so that the rollout's lines are known: its first line
// (`rollout` itself) is line 6, its body starts on line 7. `targets` is "REGION:NAME ...".
std::string documentOf(const std::string& targets, const std::string& rolloutBody) {
  std::vector<std::string> entries;
  std::istringstream in(targets);
  for (std::string t; in >> t;) {
    // Splits at the first colon: "EU:munich-1" gives region EU and name munich-1. A word without a
    // colon would give npos, and npos + 1 wraps to 0, so the whole word would become both region
    // and name.
    const size_t colon = t.find(':');
    // Doubled braces are how fmt writes a literal brace; the two single pairs take the region and
    // the name.
    entries.push_back(fmt::format("{{region: {}, cloudletOrg: ops, cloudletName: {}, flavorName: small}}",
                                  t.substr(0, colon), t.substr(colon + 1)));
  }
  std::string doc = fmt::format(
      "kind: ulvane-deployment\n"
      "metadata: {{name: web, appVersion: \"1.1\", organization: acme}}\n"
      "spec:\n"
      "  dockerApp: {{image: nginx}}\n"
      "  infraTemplate: [{}]\n",
      fmt::join(entries, ", "));
  if (rolloutBody == "-") return doc;  // no rollout key at all
  doc += "  rollout:\n";
  std::istringstream body(rolloutBody);
  // Four blanks put the body below `rollout`, which is indented by two, and shift its columns: the
  // key in "  - count: 1" stands at column 5 of the body's line and at column 9 of the document.
  // The expected messages rest on this.
  for (std::string line; std::getline(body, line);) doc += "    " + line + "\n";
  return doc;
}

// Decodes without validating, so a rollout with a bad selector or duration still comes back as a
// config and reaches PartitionWaves; a value of the wrong YAML kind fails here already.
Result<UlvaneConfig> decoded(const std::string& targets, const std::string& rollout) {
  return DecodeDeploymentDocument(documentOf(targets, rollout));
}

// "a,b | c": the cloudlet names of each wave.
std::string shape(const UlvaneConfig& c, const RolloutPlan& plan) {
  // w.Targets holds indexes into InfraTemplate rather than names, so `c` has to be the config that
  // the plan was drawn from.
  std::vector<std::string> waves;
  for (const WavePlan& w : plan.Waves) {
    std::vector<std::string> names;
    for (size_t t : w.Targets) names.push_back(c.Spec.InfraTemplate[t].CloudletName);
    waves.push_back(fmt::format("{}", fmt::join(names, ",")));
  }
  return fmt::format("{}", fmt::join(waves, " | "));
}

// One row of the table below. `want` is in the form that shape() writes, so a row fixes
// membership, order within a wave, order of the waves and their number at once.
struct PartitionCase {
  std::string name;
  std::string targets;
  std::string rollout;  // "-" for none
  std::string want;
};

// Checks which targets land in which wave. Waves are filled in the order they are declared; a wave
// takes targets in file order from those not yet taken, and what no wave selects forms a last
// wave. Without a declared wave, the regions make the waves instead.
TEST(PartitionWaves, DrawsEachWaveFromWhatTheEarlierOnesLeft) {
  // Regions are interleaved so that file order and region order differ. In the case that uses it,
  // munich-1 goes first; 25 percent of 8 is 2, which takes a and b; EU then has e left; c, d, f
  // and g make the last wave.
  const std::string eight = "EU:munich-1 EU:a EU:b US:c US:d EU:e US:f US:g";
  // Percent is taken of all targets and rounded up: 34 percent of 3 is 1.02 and gives 2, and 50
  // percent of 4 is 2 even when one target is left, so that wave gets just d. A cloudlet named by
  // a later wave is set aside beforehand: 50 percent of a, b, c, d skips a and takes b and c, the
  // second wave gets a, and d is left over.
  const std::vector<PartitionCase> cases = {
      {"one region without rollout: one wave", "EU:a EU:b EU:c", "-", "a,b,c"},
      {"regions without rollout: one wave each, in order of first appearance", "EU:a US:b EU:c AP:d US:e",
       "-", "a,c | b,e | d"},
      {"rollout without waves: one wave per region", "US:a EU:b US:c", "onFailure: rollback", "a,c | b"},
      {"empty list of waves: one wave per region", "US:a EU:b", "waves: []", "a | b"},
      {"canary, a quarter, what is left of a region, the rest", eight,
       "waves:\n  - cloudlets: [munich-1]\n  - percent: 25\n  - regions: [EU]",
       "munich-1 | a,b | e | c,d,f,g"},
      {"a cloudlet named by a later wave is kept for it", "EU:a EU:b EU:c EU:d",
       "waves:\n  - percent: 50\n  - cloudlets: [a]", "b,c | a | d"},
      {"the cloudlets of a wave stay in file order", "EU:a EU:b EU:c", "waves:\n  - cloudlets: [c, a]",
       "a,c | b"},
      {"a count beyond what is left takes what is left", "EU:a EU:b EU:c",
       "waves:\n  - count: 2\n  - count: 5", "a,b | c"},
      {"1 percent of 3 rounds up to one", "EU:a EU:b EU:c", "waves:\n  - percent: 1", "a | b,c"},
      {"34 percent of 3 rounds up to two", "EU:a EU:b EU:c", "waves:\n  - percent: 34", "a,b | c"},
      {"100 percent leaves no last wave", "EU:a EU:b EU:c", "waves:\n  - percent: 100", "a,b,c"},
      {"percent counts all targets, not what is left", "EU:a EU:b EU:c EU:d",
       "waves:\n  - count: 3\n  - percent: 50", "a,b,c | d"},
      {"regions: several at once, in file order", "EU:a US:b AP:c US:d EU:e", "waves:\n  - regions: [AP, US]",
       "b,c,d | a,e"},
      {"regions: what is left after a canary there", "EU:a EU:b US:c",
       "waves:\n  - cloudlets: [b]\n  - regions: [EU]", "b | a | c"},
      {"a region named again takes what is left of it", "EU:a EU:b EU:c US:d",
       "waves:\n  - count: 1\n  - regions: [EU]\n  - regions: [EU, US]", "a | b,c | d"},
      {"one cloudlet name in two regions: both targets", "EU:x US:x EU:y", "waves:\n  - cloudlets: [x]",
       "x,x | y"},
  };
  // An ASSERT that fails leaves the whole test, so the cases after it do not run; a shape that
  // differs is reported and the loop goes on.
  for (const PartitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = decoded(c.targets, c.rollout);
    ASSERT_TRUE(config) << config.error().Message();
    auto plan = PartitionWaves(config->Spec.InfraTemplate, config->Spec.Rollout);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(shape(*config, *plan), c.want);
  }
}

// Checks what a wave carries besides its targets, and how leniently the values are read: "1m30s"
// is 90 seconds, " Manual " is trimmed and matched without regard to letter case, as is ROLLBACK,
// and a bare "0" passes as a bake although "120" is refused for want of a unit in the error cases.
TEST(PartitionWaves, WavesCarryTheirPauseBakeRegionsAndEntry) {
  // Four targets and four waves of one: a by name, then b, c and d by count in file order. Nothing
  // is left over, so the wave with pause 0s is the very last, where a pause other than zero would
  // be refused.
  auto config = decoded("EU:a US:b EU:c US:d",
                        "waves:\n"
                        "  - {cloudlets: [a], pause: manual, bake: 2m}\n"
                        "  - {count: 1, pause: 1m30s}\n"
                        "  - {count: 1, pause: \" Manual \", bake: \"0\"}\n"
                        "  - {count: 1, pause: 0s}\n"
                        "onFailure: ROLLBACK");
  ASSERT_TRUE(config) << config.error().Message();
  auto plan = PartitionWaves(config->Spec.InfraTemplate, config->Spec.Rollout);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->OnFailure, FailureRule::Rollback);
  // Stops the test before the indexing below could run past the end; it also shows that no empty
  // wave is added when the declared ones take all targets.
  ASSERT_EQ(plan->Waves.size(), 4U);
  const auto& w = plan->Waves;
  EXPECT_EQ(w[0].Pause, PauseKind::Manual);
  EXPECT_EQ(w[0].Bake, std::chrono::minutes(2));
  EXPECT_EQ(w[1].Pause, PauseKind::Timed);
  EXPECT_EQ(w[1].PauseFor, std::chrono::seconds(90));
  // A wave without `bake` gets a bake of zero.
  EXPECT_EQ(w[1].Bake, Duration::zero());
  EXPECT_EQ(w[2].Pause, PauseKind::Manual);
  EXPECT_EQ(w[3].Pause, PauseKind::None);  // a pause of nothing is none, also on the last wave
  // Regions comes from the targets drawn, not from the selector: the wave selects by count and got
  // b, which is in US.
  EXPECT_EQ(w[1].Regions, std::vector<std::string>{"US"});
  // Declared is the index, from 0, of the wave's entry under `waves`.
  EXPECT_EQ(w[3].Declared, 3U);

  // A rollout that leaves something over: b is drawn first, then a and c form the wave that no
  // entry declares.
  auto regions = decoded("EU:a US:b EU:c", "waves:\n  - cloudlets: [b]");
  ASSERT_TRUE(regions) << regions.error().Message();
  auto drawn = PartitionWaves(regions->Spec.InfraTemplate, regions->Spec.Rollout);
  ASSERT_TRUE(drawn) << drawn.error().Message();
  ASSERT_EQ(drawn->Waves.size(), 2U);
  // Without an onFailure key the rule is Stop.
  EXPECT_EQ(drawn->OnFailure, FailureRule::Stop);
  // Index 0 is a real entry, so it has to stay distinct from the wave without one, whose Declared
  // tests as false.
  EXPECT_EQ(drawn->Waves[0].Declared, 0U);
  EXPECT_FALSE(drawn->Waves[1].Declared);  // what no wave selects
  // a and c are both in EU, which is listed once.
  EXPECT_EQ(drawn->Waves[1].Regions, (std::vector<std::string>{"EU"}));
  EXPECT_EQ(drawn->Waves[1].Pause, PauseKind::None);
}

// One row for the two tests of failures. `want` is the complete message, so a change in wording or
// position shows up here.
struct ErrorCase {
  std::string name;
  std::string rollout;
  std::string want;
};

// Each rollout below decodes without error and is refused by PartitionWaves. A message points at
// the narrowest place at fault: in "[a, munich-9]" the list starts at column 20 and munich-9 at
// column 24, so 24 is reported. Errors of a wave start with its index, counted from 0, while
// onFailure belongs to the rollout and has no such prefix. The pause on 100 percent fails since
// that wave takes the two remaining targets and nothing follows.
TEST(PartitionWaves, RefusesWhatCannotBeDrawnWithItsLine) {
  // Targets: EU:munich-1 EU:a US:b. The rollout's body starts on line 7, indented by four.
  const std::vector<ErrorCase> cases = {
      {"unknown key, with the selector it is close to", "waves:\n  - cloudlet: [a]",
       "waves[0] validation failed: line 8, column 9: unknown key \"cloudlet\" (did you mean "
       "\"cloudlets\"?); a "
       "wave selects by one of cloudlets, count, percent and regions, and may have pause and bake"},
      {"no selector", "waves:\n  - count: 1\n  - pause: manual",
       "waves[1] validation failed: line 9, column 9: the wave selects nothing: give one of cloudlets, "
       "count, "
       "percent and regions"},
      {"two selectors: the second one's place", "waves:\n  - percent: 10\n    cloudlets: [a]",
       "waves[0] validation failed: line 9, column 20: the wave has 2 selectors (cloudlets, percent); give "
       "one of "
       "cloudlets, count, percent and regions, one wave each"},
      {"empty cloudlets", "waves:\n  - cloudlets: []",
       "waves[0] validation failed: line 8, column 20: cloudlets is empty: name at least one cloudlet"},
      {"empty regions", "waves:\n  - regions: []",
       "waves[0] validation failed: line 8, column 18: regions is empty: name at least one region"},
      {"count 0", "waves:\n  - count: 0",
       "waves[0] validation failed: line 8, column 16: count must be at least 1 (is 0)"},
      {"percent 0", "waves:\n  - percent: 0",
       "waves[0] validation failed: line 8, column 18: percent must be between 1 and 100 (is 0)"},
      {"percent 101", "waves:\n  - count: 1\n  - percent: 101",
       "waves[1] validation failed: line 9, column 18: percent must be between 1 and 100 (is 101)"},
      {"a cloudlet no target has", "waves:\n  - cloudlets: [a, munich-9]",
       "waves[0] validation failed: line 8, column 24: cloudlets names \"munich-9\", which no target of "
       "infraTemplate has (did you mean \"munich-1\"?)"},
      {"a cloudlet in two waves", "waves:\n  - cloudlets: [a]\n  - count: 1\n  - cloudlets: [b, a]",
       "waves[2] validation failed: line 10, column 24: cloudlet \"a\" is named by waves[0] too; a cloudlet "
       "belongs to one wave"},
      {"a cloudlet twice in one wave", "waves:\n  - cloudlets: [a, a]",
       "waves[0] validation failed: line 8, column 24: cloudlet \"a\" is named twice"},
      {"a region no target is in", "waves:\n  - regions: [EU, APAC]",
       "waves[0] validation failed: line 8, column 23: regions names \"APAC\", which no target of "
       "infraTemplate is "
       "in"},
      {"a region twice in one wave", "waves:\n  - regions: [US, US]",
       "waves[0] validation failed: line 8, column 23: region \"US\" is named twice"},
      {"nothing left for a count", "waves:\n  - percent: 100\n  - count: 1",
       "waves[1] validation failed: line 9, column 16: nothing is left for this wave: the earlier waves and "
       "the "
       "cloudlets named by waves took every target"},
      {"nothing left of a region", "waves:\n  - regions: [US]\n  - regions: [US]",
       "waves[1] validation failed: line 9, column 18: nothing is left of US for this wave: the earlier "
       "waves and "
       "the cloudlets named by waves took every target there"},
      {"a pause that is no duration", "waves:\n  - count: 1\n    pause: soon",
       "waves[0] validation failed: line 9, column 16: pause must be manual or a duration such as 30s, 2m or "
       "1h30m (is \"soon\")"},
      {"a bake without a unit", "waves:\n  - count: 1\n    bake: \"120\"",
       "waves[0] validation failed: line 9, column 15: bake must be a duration such as 30s, 2m or 1h30m (is "
       "\"120\")"},
      {"a negative bake", "waves:\n  - count: 1\n    bake: -5s",
       "waves[0] validation failed: line 9, column 15: bake must be a duration such as 30s, 2m or 1h30m (is "
       "\"-5s\")"},
      {"a pause after the very last wave", "waves:\n  - count: 1\n  - {percent: 100, pause: manual}",
       "waves[1] validation failed: line 9, column 31: the last wave has a pause, but no wave follows it: "
       "every "
       "target is in a wave"},
      {"onFailure neither stop nor rollback", "waves:\n  - count: 1\nonFailure: undo",
       "line 9, column 16: onFailure must be stop or rollback (is \"undo\")"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = decoded("EU:munich-1 EU:a US:b", c.rollout);
    // Decoding has to succeed, which proves that the error compared below comes from
    // PartitionWaves and not from the decoder.
    ASSERT_TRUE(config) << config.error().Message();
    auto plan = PartitionWaves(config->Spec.InfraTemplate, config->Spec.Rollout);
    // The streamed text is evaluated only when the assertion fails, that is when there is a plan,
    // so *plan is valid there.
    ASSERT_FALSE(plan) << shape(*config, *plan);
    EXPECT_EQ(plan.error().Message(), c.want);
  }
}

// These fail one step earlier: the decoder cannot put the value into its field, so there is no
// config to draw waves from. The messages start with "yaml:" and give the full path from the
// document's root instead of the wave's index alone.
TEST(PartitionWaves, ValuesOfTheWrongKindFailWhileDecoding) {
  const std::vector<ErrorCase> cases = {
      {"a count in words", "waves:\n  - count: two",
       "yaml: line 8, column 16: cannot decode \"two\" into spec.rollout.waves[0].count (an integer)"},
      {"cloudlets as one text", "waves:\n  - cloudlets: a",
       "yaml: line 8, column 20: cannot decode \"a\" into spec.rollout.waves[0].cloudlets (a sequence)"},
      {"a region as a mapping", "waves:\n  - regions: [{EU: 1}]",
       "yaml: line 8, column 19: cannot decode a mapping into spec.rollout.waves[0].regions[0] (a text)"},
      {"waves as a mapping", "waves: {count: 1}",
       "yaml: line 7, column 12: cannot decode a mapping into spec.rollout.waves (a sequence)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = decoded("EU:a EU:b", c.rollout);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Message(), c.want);
  }
}

// The whole load: the rollout's error behind the prefixes every validation error has, and an
// unknown key of a wave both refused and listed among the ignored keys.
TEST(PartitionWaves, ValidationOfTheDocumentRefusesABrokenRollout) {
  ConfigParser parser;
  std::vector<IgnoredKey> ignored;
  // Parsing succeeds despite `bakes`; the key is just recorded in `ignored`. Refusing it is left
  // to Validate, so the config has to keep the key and its place for that later call.
  auto config =
      parser.parseYAMLOnly(documentOf("EU:a EU:b", "waves:\n  - count: 1\n    bakes: 2m"), &ignored);
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_EQ(ignored.size(), 1U);
  EXPECT_EQ(ignored[0].path, "spec.rollout.waves[0].bakes");
  EXPECT_EQ(ignored[0].line, 9);
  auto valid = parser.Validate(&*config);
  ASSERT_FALSE(valid);
  // Validation adds the prefixes of the spec and the rollout in front of the text that an unknown
  // key gets from PartitionWaves.
  EXPECT_EQ(
      valid.error().Message(),
      "spec validation failed: rollout validation failed: waves[0] validation failed: line 9, column 9: "
      "unknown key \"bakes\" (did you mean \"bake\"?); a wave selects by one of cloudlets, count, percent "
      "and regions, and may have pause and bake");

  // The counterpart that passes: the manual pause on b is allowed because a, which no entry names,
  // makes a second wave after it.
  auto fine = parser.parseYAMLOnly(documentOf("EU:a US:b", "waves:\n  - cloudlets: [b]\n    pause: manual"));
  ASSERT_TRUE(fine) << fine.error().Message();
  // The second Validate runs just when the first one failed, to fetch the message.
  EXPECT_TRUE(parser.Validate(&*fine)) << parser.Validate(&*fine).error().Message();
  // WavesOf hands back the plan itself, without an error to check, so it is called after Validate
  // has accepted the config.
  EXPECT_EQ(WavesOf(fine->Spec).Waves.size(), 2U);
}

}  // namespace
}  // namespace ulvane::config
