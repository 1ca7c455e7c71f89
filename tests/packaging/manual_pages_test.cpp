// The manual pages as the packages ship them, and the documents beside them, checked against the
// program itself: the strategies the apply engine and the file's validation accept, the values the
// command tree takes for each numeric option, and the quick start's commands and options.
#include "packaging/manual_pages.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apply/registry.hpp"
#include "apply/strategy.hpp"
#include "cli/root.hpp"
#include "config/document_keys.hpp"
#include "config/types.hpp"

namespace ulvane::packaging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Renders every manual page once through pages() and flattens pages and Markdown documents into
// plain text that searches and patterns can work on. The tests take the truth from the program
// itself: the strategy registry and the validation, trial runs of cli::Run, and a walk of the
// command tree. rendered() and renderedMarkdown() share a convention the tests lean on: a heading
// stands alone between newlines and wrapped lines are joined by spaces. So "\nSTRATEGIES\n" finds
// a section, and a sentence can be read across the line breaks of its source.
const std::filesystem::path kSource = ULVANE_SOURCE_DIR;

// Rendered on first use and kept until the process ends, so the references page() hands out stay
// valid. A failed rendering is charged to the test that asks first and leaves an empty list, after
// which each lookup in page() fails by itself.
const std::vector<cli::ManualPage>& pages() {
  static const std::vector<cli::ManualPage> all = [] {
    auto rendered =
        AllManualPages({"0.0.0", "2026-01-02", kSource / "examples", kSource / "docs" / "quickstart.md"});
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds pages.
    EXPECT_TRUE(rendered.has_value()) << rendered.error().Message();
    return rendered.value_or(std::vector<cli::ManualPage>{});
  }();
  return all;
}

// A missing page is a non-fatal failure: the caller goes on with an empty page, static so that the
// reference outlives the call.
const cli::ManualPage& page(const std::string& name) {
  for (const auto& p : pages()) {
    if (p.name == name) return p;
  }
  static const cli::ManualPage none;
  ADD_FAILURE() << "no page " << name;
  return none;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Checks `in`, which stays failed if the file did not open. An empty file passes, because
  // inserting an empty buffer sets the fail bit on `text` instead.
  EXPECT_TRUE(in) << path;
  return text.str();
}

// A page as a reader sees it: running text, one paragraph a line, fonts and escapes gone.
std::string rendered(const std::string& roff) {
  std::string out;
  std::istringstream in(roff);
  for (std::string line; std::getline(in, line);) {
    // Both macros are four characters long with their space. A title loses its quotes, so .SH
    // "EXIT STATUS" becomes a line reading EXIT STATUS.
    if (line.starts_with(".SH ") || line.starts_with(".SS ")) {
      std::string title = line.substr(4);
      std::erase(title, '"');
      out += "\n" + title + "\n";
      continue;
    }
    // The arguments of .BR belong to the running sentence and are kept, with the spaces between
    // them. Any other request ends the paragraph, and its own arguments are dropped.
    if (line.starts_with(".BR ")) {
      line = line.substr(4);
    } else if (line.starts_with(".")) {
      out += "\n";
      continue;
    }
    // The order matters: \e comes last because it yields a backslash. Replaced first, \efB would
    // turn into \fB and then vanish as a font change, where the reader should see \fB.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"\\fB", ""},
                                                                                   {"\\fI", ""},
                                                                                   {"\\fR", ""},
                                                                                   {"\\fP", ""},
                                                                                   {"\\&", ""},
                                                                                   {"\\-", "-"},
                                                                                   {"\\e", "\\"}}) {
      // The search resumes behind the replacement, so text just produced is not taken for the same
      // escape again: \ee gives \e, not a lone backslash.
      for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
        line.replace(at, from.size(), to);
    }
    out += line + " ";
  }
  return out;
}

// A Markdown document the same way: table rows and paragraphs one a line, inline code as text.
std::string renderedMarkdown(const std::string& markdown) {
  std::string out;
  std::istringstream in(markdown);
  for (std::string line; std::getline(in, line);) {
    // Done before the tests below, so a bare closing fence becomes an empty line and ends the
    // paragraph, while an opening fence with a language leaves that word as text.
    std::erase(line, '`');
    // A table row keeps to its own line, so that a range in one row is not read as belonging to an
    // option in another.
    if (line.empty() || line.starts_with("|") || line.starts_with("#")) {
      out += "\n" + line + "\n";
    } else {
      out += line + " ";
    }
  }
  return out;
}

// Every text a reader reads about the program: the pages, the README and docs/.
std::map<std::string, std::string> allTexts() {
  std::map<std::string, std::string> texts;
  // The key, such as ulvane-apply(1), is what a failure message shows as the place of the
  // offending text.
  for (const auto& p : pages()) texts[p.name + "(" + std::to_string(p.section) + ")"] = rendered(p.source);
  texts["README.md"] = renderedMarkdown(readFile(kSource / "README.md"));
  // Not recursive: Markdown files in directories below docs/ are not read.
  for (const auto& entry : std::filesystem::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md")
      texts["docs/" + entry.path().filename().string()] = renderedMarkdown(readFile(entry.path()));
  }
  return texts;
}

// The strategies apply accepts, as the engine decides (StrategyAvailable) among every name its
// registry holds, the file's validation names and its table of strategies documents.
std::set<std::string> acceptedStrategies() {
  // Three sources are pooled so that a name missing from one of them is still tried against the
  // engine, whose verdict alone decides what is returned.
  std::set<std::string> candidates;
  for (const auto& entry : apply::Strategies()) candidates.insert(std::string(entry.Name));
  for (const auto& s : config::kStrategyDocs) candidates.insert(std::string(s.name));
  config::Spec spec;
  // A name no strategy bears, to provoke the refusal whose message lists the valid ones.
  spec.DeploymentStrategy = "no-such-strategy";
  const auto refused = spec.ValidateDeploymentStrategy();
  EXPECT_FALSE(refused.has_value());
  const std::string message = refused ? "" : refused.error().Message();
  // Matches from letter to letter, leaving quotes, commas and full stops outside. Other lower-case
  // words after the list become candidates too, and drop out when the engine refuses them.
  const std::regex word("[a-z][a-z-]*[a-z]");
  // The 7 below is the length of "one of:". Without that phrase in the message, the candidates
  // come from the two tables alone.
  if (auto list = message.find("one of:"); list != std::string::npos) {
    const std::string names = message.substr(list + 7);
    for (auto it = std::sregex_iterator(names.begin(), names.end(), word); it != std::sregex_iterator(); ++it)
      candidates.insert(it->str());
  }
  std::set<std::string> accepted;
  for (const std::string& name : candidates) {
    if (apply::StrategyAvailable(name)) accepted.insert(name);
    // The same spec is reused, as only this field changes between candidates. Every candidate is
    // compared, refused ones included, so a name that just one side accepts fails the test.
    spec.DeploymentStrategy = name;
    EXPECT_EQ(spec.ValidateDeploymentStrategy().has_value(), apply::StrategyAvailable(name).has_value())
        << name << ": the file's validation and the engine disagree";
  }
  return accepted;
}

TEST(ManualPages, StrategiesAreTheOnesTheProgramCarriesOut) {
  const std::set<std::string> accepted = acceptedStrategies();
  // With an empty set the loops below would check nothing and the test would pass.
  ASSERT_FALSE(accepted.empty());
  std::set<std::string> documented;
  for (const auto& s : config::kStrategyDocs) documented.insert(std::string(s.name));
  // Comparing whole sets catches both directions: a documented strategy the engine refuses, and an
  // accepted one left out of the table.
  EXPECT_EQ(documented, accepted) << "ulvane-deployment(5) STRATEGIES";

  const std::string deployment = rendered(page("ulvane-deployment").source);
  const std::string applyPage = rendered(page("ulvane-apply").source);
  // Cut at the heading, so that a name found only earlier in the page does not count.
  const std::string strategies = applyPage.substr(applyPage.find("\nSTRATEGIES\n"));
  for (const std::string& name : accepted) {
    EXPECT_THAT(deployment, HasSubstr(name)) << "ulvane-deployment(5)";
    EXPECT_THAT(strategies, HasSubstr(name)) << "ulvane-apply(1) STRATEGIES";
  }
  // No page or document may call an accepted strategy unfinished.
  const std::regex unfinished("not (yet )?implemented|refuses to carry", std::regex::icase);
  EXPECT_THAT(deployment.substr(deployment.find("\nSTRATEGIES\n")), Not(HasSubstr("Meant to")));
  for (const auto& [name, text] : allTexts()) {
    std::smatch m;
    EXPECT_FALSE(std::regex_search(text, m, unfinished)) << name << ": \"" << m.str() << "\"";
  }
}

// The values the command tree takes for an option, tried one by one through the real program.
std::set<int> acceptedValues(const std::vector<std::string>& command, const std::string& option) {
  std::set<int> accepted;
  // The window must enclose each option's range with room to spare: an upper limit above 20 would
  // be measured as 20.
  for (int n = -1; n <= 20; ++n) {
    std::vector<std::string> args = command;
    // The path is meant not to exist, so a run whose number is accepted has no document to work
    // on.
    args.insert(args.end(), {option, std::to_string(n), "-f", "/nonexistent/x.yaml"});
    std::istringstream in;
    std::ostringstream out, err;
    // The lookup answers nothing for every name, so no setting of the test machine comes in
    // through it. The exit status is ignored, since a run may fail for reasons other than the
    // number.
    cli::Run(args, in, out, err, [](const std::string&) { return std::optional<std::string>(); });
    // A number counts as refused only if the error names this option. Were that message worded
    // otherwise, all 22 values would seem accepted and the range would come out as -1 to 20.
    if (err.str().find("Error: " + option + ":") == std::string::npos) accepted.insert(n);
  }
  return accepted;
}

// The numeric options of the tree: command path -> long option names.
std::vector<std::pair<std::vector<std::string>, std::string>> numericOptions() {
  std::vector<std::pair<std::vector<std::string>, std::string>> found;
  cli::VisitCommandTree([&](const CLI::App& root) {
    // A std::function, because a lambda needs a name to call itself by.
    std::function<void(const CLI::App&, std::vector<std::string>)> walk = [&](const CLI::App& app,
                                                                              std::vector<std::string> path) {
      for (const CLI::Option* o : app.get_options()) {
        // Options without a long name are left out, as the texts are searched for the "--" form.
        // Of several long names, only the first is used.
        if ((o->get_type_name() == "N" || o->get_type_name() == "INT") && !o->get_lnames().empty())
          found.emplace_back(path, "--" + o->get_lnames().front());
      }
      // A subcommand without a name cannot be typed, so it has no place in a command path.
      for (const CLI::App* sub :
           app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); })) {
        // A copy for each subcommand, so that siblings do not inherit each other's names.
        auto next = path;
        next.push_back(sub->get_name());
        walk(*sub, next);
      }
    };
    walk(root, {});
  });
  return found;
}

// Takes the third group of the range pattern, digits or a word up to ten. Anything else gives -1,
// which cannot equal an upper limit that lies above a lower one of at least -1.
int numberOf(const std::string& word) {
  static const std::map<std::string, int> words{{"one", 1},  {"two", 2}, {"three", 3}, {"four", 4},
                                                {"five", 5}, {"six", 6}, {"seven", 7}, {"eight", 8},
                                                {"nine", 9}, {"ten", 10}};
  if (auto it = words.find(word); it != words.end()) return it->second;
  return std::isdigit(static_cast<unsigned char>(word[0])) != 0 ? std::stoi(word) : -1;
}

// Wherever a page or document mentions a numeric option, a range in the same sentence ("1 to 5",
// "up to five") is the one the program takes.
TEST(ManualPages, OptionRangesAreTheTreesRanges) {
  const auto options = numericOptions();
  ASSERT_FALSE(options.empty());
  const auto texts = allTexts();
  int mentions = 0;
  for (const auto& [command, option] : options) {
    const std::set<int> accepted = acceptedValues(command, option);
    ASSERT_FALSE(accepted.empty()) << option;
    const int lo = *accepted.begin(), hi = *accepted.rbegin();
    // A range of 1 to 5 has 5 - 1 + 1 = 5 values; if 3 were refused, only 4 would be left. The
    // texts state just the two ends, so a hole would make them wrong.
    EXPECT_EQ(static_cast<int>(accepted.size()), hi - lo + 1) << option << " takes a range with holes";
    EXPECT_GT(hi, lo) << option;
    // The lookahead keeps an option from matching inside a longer one that begins with the same
    // name.
    const std::regex mention(option + "(?![a-z-])");
    const std::regex range(
        "\\b([0-9]+) to ([0-9]+)\\b|\\bup to ([0-9]+|one|two|three|four|five|six|seven|eight|"
        "nine|ten)\\b");
    // Texts are matched by option name alone, so commands that share a name are all held to every
    // range written beside it.
    for (const auto& [name, text] : texts) {
      for (auto m = std::sregex_iterator(text.begin(), text.end(), mention); m != std::sregex_iterator();
           ++m) {
        const auto from = static_cast<std::size_t>(m->position());
        // npos is the largest size_t, so min picks whichever end exists. A full stop without a
        // space after it, as in 1.5, does not end the sentence, and a range before the mention is
        // not seen.
        const std::size_t end = std::min(text.find(". ", from), text.find('\n', from));
        const std::string sentence =
            text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        for (auto r = std::sregex_iterator(sentence.begin(), sentence.end(), range);
             r != std::sregex_iterator(); ++r) {
          // Counts the ranges compared, not the mentions of options, so the check at the end
          // notices when the pattern finds nothing.
          ++mentions;
          if ((*r)[1].matched) {
            EXPECT_EQ(std::stoi((*r)[1]), lo) << name << ": " << sentence;
            EXPECT_EQ(std::stoi((*r)[2]), hi) << name << ": " << sentence;
          } else {
            EXPECT_EQ(numberOf((*r)[3]), hi) << name << ": " << sentence;
          }
        }
      }
    }
  }
  EXPECT_GT(mentions, 0) << "no range was found to compare: the patterns no longer match the texts";
}

// The quick start's page holds its every section and command; each ulvane command it shows is
// one of the tree's, with options that command takes.
TEST(ManualPages, QuickStartShowsRealCommands) {
  const std::string markdown = readFile(kSource / "docs" / "quickstart.md");
  const cli::ManualPage& quick = page("ulvane-quickstart");
  EXPECT_EQ(quick.section, 7);
  EXPECT_THAT(quick.source, HasSubstr("Miscellaneous"));
  const std::string text = rendered(quick.source);
  std::map<std::string, std::set<std::string>> optionsOf;  // "status" -> {"--file", ...}
  std::set<std::string> global;
  cli::VisitCommandTree([&](const CLI::App& root) {
    for (const CLI::Option* o : root.get_options())
      for (const auto& l : o->get_lnames()) global.insert("--" + l);
    std::function<void(const CLI::App&, const std::string&)> walk = [&](const CLI::App& app,
                                                                        const std::string& path) {
      // Creates the entry even for a command without options, because the keys also serve as the
      // list of commands that exist.
      auto& known = optionsOf[path];
      for (const CLI::Option* o : app.get_options())
        for (const auto& l : o->get_lnames()) known.insert("--" + l);
      for (const CLI::App* sub :
           app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }))
        walk(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name());
    };
    walk(root, "");
  });

  std::istringstream lines(markdown);
  bool code = false;
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    // Only second-level headings are looked up, in capitals as the page prints them: "## First
    // steps" must appear as FIRST STEPS on a line of its own.
    if (line.starts_with("## ")) {
      std::string title = line.substr(3);
      for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_NE(text.find("\n" + title + "\n"), std::string::npos) << "no section " << title;
    }
    if (line.starts_with("```")) {
      code = !code;
      continue;
    }
    if (!code) continue;
    // Looked up line by line, since rendered() joins the lines of a code block with spaces.
    EXPECT_NE(text.find(line), std::string::npos) << "the page does not show as typed: " << line;
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    // Other shell commands end here, with only their text checked.
    if (w.empty() || w[0] != "ulvane") continue;
    ++commands;
    // The command: the longest run of words after "ulvane" (global options skipped) that the tree has.
    std::string path;
    std::size_t i = 1;
    for (; i < w.size(); ++i) {
      if (w[i].starts_with("--")) {
        // A global option is taken to have its value in the next word, unless that word begins
        // with a dash.
        if (global.contains(w[i]) && i + 1 < w.size() && !w[i + 1].starts_with("-")) ++i;
        continue;
      }
      const std::string longer = path.empty() ? w[i] : path + " " + w[i];
      // The first word that does not lead to a command is an argument or a short option. For
      // "ulvane status -f x", "status -f" is not in the tree, so the path stays "status".
      if (!optionsOf.contains(longer)) break;
      path = longer;
    }
    ASSERT_FALSE(path.empty()) << line;
    // Goes over the whole line again, so global options before the command are checked too. An
    // option must be a word of its own: "--file=x" would be looked up entire and not found.
    for (const std::string& word : w) {
      if (!word.starts_with("--")) continue;
      EXPECT_TRUE(optionsOf[path].contains(word) || global.contains(word))
          << "ulvane " << path << " has no option " << word << " (" << line << ")";
    }
  }
  // Guards against a change of layout that would leave no command recognised and the loop with
  // nothing to check.
  EXPECT_GT(commands, 5);
  // A fence or a link left in the text would mean Markdown had passed into the page unconverted.
  EXPECT_THAT(text, Not(HasSubstr("```")));
  EXPECT_THAT(text, Not(HasSubstr("](")));
}

}  // namespace
}  // namespace ulvane::packaging
