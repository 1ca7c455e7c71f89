// Manual pages generated from the command tree: what they list, and that they render cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cli/cli_fixture.hpp"
#include "cli/core/command.hpp"
#include "cli/render/manual.hpp"
#include "cli/root.hpp"

namespace ulvane::cli {
namespace {

// Spells a name as the page source has it, each hyphen as `\-`: `no-color` becomes `no\-color`.
// Other characters pass unchanged.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// Points into `pages`, so the result holds only while that vector is left alone. It is null when
// no page has the name, hence the ASSERT_NE before each use.
const ManualPage* find(const std::vector<ManualPage>& pages, const std::string& name) {
  for (const auto& p : pages) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// A dot or an apostrophe is a roff control character only at the start of a line. There `\&`,
// which prints nothing, goes in front of it, and this is done again after each newline in the
// text. In mid-line both stay as they are.
TEST(RoffText, EscapesWhatRoffWouldRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain\n"},
      {"--org", "\\-\\-org\n"},
      {"a\\b", "a\\eb\n"},
      {".TH x", "\\&.TH x\n"},
      {"'quote", "\\&'quote\n"},
      {"one\n.two", "one\n\\&.two\n"},
      {"mid.dle 'x'", "mid.dle 'x'\n"},
      {"", "\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RoffText(in), want) << in;
}

// A tree of any shape: a page per command of the root, every option on its command's page,
// the root's own --version on the root page only, hand-written sections placed.
TEST(ManualPages, FollowTheTree) {
  // The tree is only read, not parsed, so the options can share `value` and `flag`.
  CLI::App root{"a tool", "tool"};
  std::string value;
  bool flag = false;
  root.add_option("--global", value, "a global option");
  root.add_flag(std::string(kVersionFlag), flag, "print the version");
  CLI::App* group = root.add_subcommand("group", "a group");
  // The help text starts with a dot because it opens a line of its own in the page, where it needs
  // the guard.
  group->add_subcommand("leaf", "a leaf")
      ->add_option("-x,--extra", value, ".starts with a dot \\ and \"quotes\"");
  group->add_subcommand("other", "another leaf")->add_flag("--switch", flag, "a switch");
  root.add_subcommand("single", "a command alone")
      ->add_option("--only", value, "its option")
      ->default_str("d");

  // The sections are keyed by page name, so these reach `tool-single` alone.
  ManualInfo info{
      "tool 1.2.3", "2026-01-02", {{"tool-single", {{"EXAMPLES", "Run it:\n\n  tool single --only x"}}}}};
  const auto pages = CommandManualPages(root, info);
  std::set<std::string> names;
  for (const auto& p : pages) names.insert(p.name);
  // Two commands under the root and the root itself make three pages; `leaf` and `other` are
  // sections of the page of `group`.
  EXPECT_EQ(names, (std::set<std::string>{"tool", "tool-group", "tool-single"}));

  const ManualPage* top = find(pages, "tool");
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->source.starts_with(".TH \"TOOL\" 1 \"2026-01-02\" \"tool 1.2.3\""));
  for (const std::string text :
       {"tool \\- a tool\n", "\\fBtool group leaf\\fR\na leaf\n", "\\fBtool single\\fR\na command alone\n",
        "\\fB\\-\\-global\\fR \\fITEXT\\fR", "\\fB\\-\\-version\\fR\n", ".BR tool\\-group (1),\n"}) {
    EXPECT_NE(top->source.find(text), std::string::npos) << text << "\n" << top->source;
  }
  const ManualPage* group_ = find(pages, "tool-group");
  ASSERT_NE(group_, nullptr);
  for (const std::string text :
       {".SS \"tool group leaf\"", ".SS \"tool group other\"",
        "\\fB\\-x\\fR, \\fB\\-\\-extra\\fR \\fITEXT\\fR\n\\&.starts with a dot \\e and \"quotes\"\n",
        "\\fB\\-\\-switch\\fR\n", "accepted before or after the command:\n\\fB\\-\\-global\\fR.\n"}) {
    EXPECT_NE(group_->source.find(text), std::string::npos) << text << "\n" << group_->source;
  }
  // The bare word will do for the search because nothing else in this tree's names, help texts or
  // title contains it. New text here has to keep it that way.
  EXPECT_EQ(group_->source.find("version"), std::string::npos) << "--version is not inherited";
  const ManualPage* single = find(pages, "tool-single");
  ASSERT_NE(single, nullptr);
  EXPECT_NE(
      single->source.find(".SH OPTIONS\n.TP\n\\fB\\-\\-only\\fR \\fITEXT\\fR\nits option (default: d)\n"),
      std::string::npos)
      << single->source;
  // The blank line splits the section: the flush line becomes a paragraph, the indented one a
  // no-fill block that loses its two spaces.
  EXPECT_NE(
      single->source.find(".SH \"EXAMPLES\"\n.PP\nRun it:\n.PP\n.RS 4\n.nf\ntool single \\-\\-only x\n.fi\n"),
      std::string::npos)
      << single->source;
}

TEST(ManualPages, ProgramWithoutCommands) {
  // The `prog: ` in front of the description is dropped wherever the summary is printed.
  CLI::App app{"prog: does one thing", "prog"};
  std::string value;
  app.add_option("--listen", value, "where to listen")->default_str("127.0.0.1:0");
  const ManualInfo plain{"prog 1", "2026-01-02", {}};
  const ManualPage page = ProgramManualPage(app, plain);
  EXPECT_EQ(page.name, "prog");
  // The help option expected last comes from CLI11 itself, not from this test.
  for (const std::string text :
       {".SH NAME\nprog \\- does one thing\n", ".SH SYNOPSIS\n\\fBprog\\fR [\\fIoptions\\fR]\n",
        ".SH DESCRIPTION\n.PP\ndoes one thing\n",
        "\\fB\\-\\-listen\\fR \\fITEXT\\fR\nwhere to listen (default: 127.0.0.1:0)\n",
        "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"}) {
    EXPECT_NE(page.source.find(text), std::string::npos) << text << "\n" << page.source;
  }
  // A hand-written description takes the summary's place.
  const ManualInfo written{"prog 1", "2026-01-02", {{"prog", {{"DESCRIPTION", "At length."}}}}};
  const ManualPage longer = ProgramManualPage(app, written);
  // The match runs on to the next heading, so the summary cannot be left standing after the
  // written text.
  EXPECT_NE(longer.source.find(".SH DESCRIPTION\n.PP\nAt length.\n.SH OPTIONS"), std::string::npos)
      << longer.source;
}

class ManualRenderTest : public CliProcessTest {};

// Every page of ulvane's own tree names each option of each of its commands, and groff reads
// every page without a single warning.
TEST_F(ManualRenderTest, RealTreeRendersWithoutWarnings) {
  if (!std::filesystem::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  std::vector<ManualPage> pages;
  // Names are copied out as strings, so no pointer into the tree is kept after the visit.
  std::vector<std::pair<std::string, std::vector<std::string>>> expected;  // page, option names
  VisitCommandTree([&](const CLI::App& root) {
    pages = CommandManualPages(root, ManualInfo{"ulvane 0", "2026-01-02", {}});
    // The filter that accepts everything is needed: without one, CLI11 returns only the
    // subcommands seen in a parse.
    for (const CLI::App* command : root.get_subcommands([](const CLI::App*) { return true; })) {
      std::vector<std::string> options;
      // Walks the command and everything nested below it, since all their options belong on one
      // page. The order doesn't matter, as each name is just searched for.
      std::vector<const CLI::App*> todo{command};
      while (!todo.empty()) {
        const CLI::App* c = todo.back();
        todo.pop_back();
        for (const CLI::Option* o :
             c->get_options([c](const CLI::Option* o) { return o != c->get_help_ptr(); })) {
          // Only long names are collected; an option without one adds nothing to the list.
          for (const auto& l : o->get_lnames()) options.push_back("\\-\\-" + escaped(l));
        }
        for (const CLI::App* s : c->get_subcommands([](const CLI::App*) { return true; })) todo.push_back(s);
      }
      expected.emplace_back("ulvane-" + command->get_name(), options);
    }
  });
  ASSERT_FALSE(expected.empty());
  // The extra page is the root's own.
  EXPECT_EQ(pages.size(), expected.size() + 1);
  for (const auto& [name, options] : expected) {
    const ManualPage* page = find(pages, name);
    ASSERT_NE(page, nullptr) << name;
    for (const auto& o : options) EXPECT_NE(page->source.find(o), std::string::npos) << name << ": " << o;
  }
  for (const auto& page : pages) {
    ulvane::testing::ProcessOptions options;
    // `-ww` turns on all warnings and `-z` drops the formatted output. Warnings go to standard
    // error without changing the exit status, so `r.err` has to be checked as well.
    options.args = {"-man", "-ww", "-z", "-Tutf8", WriteFile(page.name + ".1", page.source)};
    options.env = env_;
    auto r = ulvane::testing::RunProcess("/usr/bin/groff", options);
    EXPECT_EQ(r.exitCode, 0) << page.name;
    EXPECT_EQ(r.err, "") << page.name;
  }
}

}  // namespace
}  // namespace ulvane::cli
