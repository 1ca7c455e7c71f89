// Unified diffs: exact output for the shapes that matter, and for many generated pairs, that the
// hunks applied to the old text give the new one with headers that count right.
#include "cli/render/unified_diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "apply/types.hpp"
#include "cli/render/plan_diff.hpp"

namespace ulvane::cli {
namespace {

// Each want is the exact text, file headers included. A range of one line leaves its length out,
// so "from nothing" gives -0,0 +1 and "added at the start" gives -1 +1,2.
TEST(UnifiedDiff, Shapes) {
  struct Case {
    const char* name;
    std::string a, b, want;
  };
  const Case cases[] = {
      {"equal", "x\ny\n", "x\ny\n", ""},
      {"one line changed, three lines of context", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
       "1\n2\n3\n4\nfive\n6\n7\n8\n9\n",
       "--- A\n+++ B\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"added at the start", "b\n", "a\nb\n", "--- A\n+++ B\n@@ -1 +1,2 @@\n+a\n b\n"},
      {"from nothing", "", "a\n", "--- A\n+++ B\n@@ -0,0 +1 @@\n+a\n"},
      {"removed at the end", "a\nb\n", "a\n", "--- A\n+++ B\n@@ -1,2 +1 @@\n a\n-b\n"},
      {"a line end added", "a", "a\n", "--- A\n+++ B\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
      {"a carriage return is part of its line", "a\r\n", "a\n", "--- A\n+++ B\n@@ -1 +1 @@\n-a\r\n+a\n"},
      {"changes far apart: two hunks", "a\n1\n2\n3\n4\n5\n6\n7\nb\n", "A\n1\n2\n3\n4\n5\n6\n7\nB\n",
       "--- A\n+++ B\n@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-b\n+B\n"},
      {"changes close together: one hunk", "a\n1\n2\n3\n4\n5\n6\nb\n", "A\n1\n2\n3\n4\n5\n6\nB\n",
       "--- A\n+++ B\n@@ -1,8 +1,8 @@\n-a\n+A\n 1\n 2\n 3\n 4\n 5\n 6\n-b\n+B\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnifiedDiff(c.a, c.b, "A", "B"), c.want) << c.name;
  }
}

TEST(UnifiedDiff, ColourMarksHeadersHunksAndLines) {
  // Each colour run is closed with a reset before the line end, so no colour carries over into the
  // next line. The a and b here end in a line end, so the marker for a missing one stays out of
  // the expected text.
  EXPECT_EQ(UnifiedDiff("a\n", "b\n", "A", "B", DiffStyle{.colour = true}),
            "\033[1m--- A\033[0m\n\033[1m+++ B\033[0m\n\033[36m@@ -1 +1 @@\033[0m\n\033[31m-a\033[0m\n"
            "\033[32m+b\033[0m\n");
}

// Applies a diff written by UnifiedDiff (without colour) to `old`.
std::string patched(const std::string& old, const std::string& diff, bool& headersAgree) {
  // Old lines are held with their line ends, so copying them to the result and joining at the end
  // gives back the exact bytes.
  std::vector<std::string> lines;
  {
    std::istringstream in(old);
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    // The loop adds a line end to each line, also to a last one that had none, so it is taken off
    // again. The check for empty text comes first, since there is no last line to touch then.
    if (!old.empty() && old.back() != '\n') lines.back().pop_back();
  }
  std::vector<std::string> out;
  // Unchanged lines before a hunk and after the last one are copied from here. Lines that a hunk
  // covers move this index on without being copied.
  std::size_t next = 0;  // next old line to copy
  std::istringstream in(diff);
  std::string line;
  std::getline(in, line);  // ---
  std::getline(in, line);  // +++
  // Lines the current hunk still owes to its header's two counts. They are unsigned, so a hunk
  // with more lines than its header says wraps to a huge value, which fails the check against zero
  // just as a remainder does.
  std::size_t oldLeft = 0, newLeft = 0;
  // Points at the newest element of out. A later push_back may move the elements, but the pointer
  // is only used for a marker directly after its line, before anything else is added.
  std::string* last = nullptr;
  while (std::getline(in, line)) {
    if (line.starts_with("@@")) {
      // A new header closes the hunk before it, so both counts must be used up by now. The flag is
      // only ever lowered here, so the caller has to start it at true.
      headersAgree = headersAgree && oldLeft == 0 && newLeft == 0;
      // The lengths start at 1 because a header such as "@@ -1 +1,2 @@" leaves out a length of
      // one.
      std::size_t oldStart = 0, oldLen = 1, newStart = 0, newLen = 1;
      char sep = 0;
      // Skips the four characters "@@ -", so the stream starts at the old range's number.
      std::istringstream h(line.substr(4));
      h >> oldStart;
      if (h.peek() == ',') h >> sep >> oldLen;
      h.ignore(2);  // " +"
      h >> newStart;
      if (h.peek() == ',') h >> sep >> newLen;
      // A range of length zero names the line before the insertion, so its start is already the
      // number of lines to copy. Otherwise the start is the hunk's first line, counted from 1:
      // "-2,7" gives 1, and only the first old line is copied.
      const std::size_t from = oldLen == 0 ? oldStart : oldStart - 1;
      while (next < from) out.push_back(lines[next++]);
      oldLeft = oldLen;
      newLeft = newLen;
      continue;
    }
    // The marker belongs to the line just above it and counts towards neither range. After a
    // removed line last is null and nothing is changed, because that line is not part of the
    // result.
    if (line == "\\ No newline at end of file") {
      if (last != nullptr && !last->empty() && last->back() == '\n') last->pop_back();
      continue;
    }
    const char kind = line[0];
    const std::string text = line.substr(1) + "\n";
    // A context line counts on both sides. Its text is taken from the diff and not from the old
    // lines, so a wrong context line shows up as a difference in the result.
    if (kind == ' ' || kind == '-') {
      --oldLeft;
      ++next;
    }
    if (kind == ' ' || kind == '+') {
      --newLeft;
      out.push_back(text);
      last = &out.back();
    } else {
      last = nullptr;
    }
  }
  // No header follows the last hunk, so its counts are checked here. With an empty diff both are
  // still zero and the old text is copied whole.
  headersAgree = headersAgree && oldLeft == 0 && newLeft == 0;
  while (next < lines.size()) out.push_back(lines[next++]);
  std::string joined;
  for (const auto& l : out) joined += l;
  return joined;
}

TEST(UnifiedDiff, HunksTurnTheOldTextIntoTheNew) {
  // The fixed seed gives the same pairs on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  auto text = [&](std::size_t lines) {
    std::string t;
    // Only four different lines exist, so the texts hold many repeated lines and an edit can often
    // be matched in more than one way.
    for (std::size_t i = 0; i < lines; ++i) t += std::string(1, static_cast<char>('a' + random() % 4)) + "\n";
    if (random() % 3 == 0 && !t.empty()) t.pop_back();  // no line end at the end
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string a = text(random() % 30), b = text(random() % 30);
    // The context runs from 0 to 3. At 0 a pure insertion or removal has a range of length zero
    // even in the middle of the text, which patched handles apart.
    const std::string diff = UnifiedDiff(a, b, "A", "B", DiffStyle{.context = random() % 4});
    if (a == b) {
      EXPECT_EQ(diff, "");
      continue;
    }
    bool agree = true;
    // The patched call fills in agree, so it has to run before the check below.
    ASSERT_EQ(patched(a, diff, agree), b) << a << "\n--\n" << b << "\n--\n" << diff;
    EXPECT_TRUE(agree) << diff;
  }
}

TEST(PlanDiff, ShowsWhatTheUpdatesChange) {
  apply::DeploymentPlan plan;
  apply::AppState current, desired;
  current.Organization = desired.Organization = "acme";
  current.Name = desired.Name = "web";
  current.Version = desired.Version = "1.0";
  current.AppType = desired.AppType = apply::AppType::Docker;
  current.Image = "web:1";
  desired.Image = "web:2";
  current.Manifest = "replicas: 2\n";
  // The same rules in another order: not a change, and not shown as one.
  current.OutboundConnections = {
      {.PortRangeMax = 80, .PortRangeMin = 80, .Protocol = "tcp", .RemoteCIDR = "a"},
      {.PortRangeMax = 53, .PortRangeMin = 53, .Protocol = "udp", .RemoteCIDR = "b"}};
  // The two rules swapped. The expected text shows both as context lines, tcp before udp.
  desired.OutboundConnections = {current.OutboundConnections[1], current.OutboundConnections[0]};
  plan.AppAction.Type = apply::ActionType::Update;
  plan.AppAction.ManifestChanged = true;
  plan.AppAction.Current = current;
  plan.AppAction.Desired = desired;
  // The first action keeps its default type and the second is an update. Both go into the plan,
  // and the expected text has no section for the first.
  apply::InstanceAction same, changed;
  changed.Type = apply::ActionType::Update;
  changed.InstanceName = "web-1.0-instance";
  changed.Target = {.Region = "EU", .CloudletOrg = "edge", .CloudletName = "munich", .FlavorName = "large"};
  changed.Current.emplace();
  changed.Current->CloudletOrg = "edge";
  changed.Current->CloudletName = "munich";
  changed.Current->FlavorName = "small";
  // Copied only after Current is filled in, so the flavor set next is the one field that differs.
  changed.Desired = changed.Current;
  changed.Desired->FlavorName = "large";
  plan.InstanceActions = {same, changed};

  // The new manifest text comes from the DiffSource, while the old one is current.Manifest. The
  // sections come out in a fixed order: manifest, app, instance.
  const std::string diff = PlanDiff(plan, DiffSource{"d.yaml", "/x/m.yaml", "replicas: 3\n"}, {});
  EXPECT_EQ(
      diff,
      "--- app acme/web 1.0 manifest on the platform\n+++ /x/m.yaml\n@@ -1 +1 @@\n-replicas: 2\n+replicas: "
      "3\n"
      "--- app acme/web 1.0 on the platform\n+++ app acme/web 1.0 in d.yaml\n@@ -1,4 +1,4 @@\n type: docker\n"
      "-image: web:1\n+image: web:2\n outbound: tcp 80-80 to a\n outbound: udp 53-53 to b\n"
      "--- instance web-1.0-instance on edge:munich on the platform\n"
      "+++ instance web-1.0-instance on edge:munich in d.yaml\n@@ -1,3 +1,3 @@\n-flavor: small\n+flavor: "
      "large\n"
      " cloudlet: munich\n cloudlet org: edge\n");

  // The app states still differ, web:1 against web:2, and ManifestChanged stays true. With type
  // None the app gets no section all the same.
  plan.AppAction.Type = apply::ActionType::None;
  plan.InstanceActions = {same};
  EXPECT_EQ(PlanDiff(plan, DiffSource{"d.yaml", "", ""}, {}), "");
}

}  // namespace
}  // namespace ulvane::cli
