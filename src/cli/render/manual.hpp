#pragma once
// Manual pages (man(7) macros) generated from a command tree, like the completion scripts, so
// that every command and option the parser accepts is documented without a copy kept by hand.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace ulvane::cli {

// A section written by hand, in plain text. Paragraphs are separated by blank lines. A paragraph
// whose lines all start with two spaces is shown as typed (commands, files); a line "TERM\tTEXT"
// is a tagged paragraph (TERM in bold).
struct ManualSection {
  std::string title;  // "ENVIRONMENT"; "DESCRIPTION" adds to the generated description
  std::string text;
  bool subsection = false;  // a sub-heading (.SS) within the section before it
};

struct ManualInfo {
  std::string source;  // footer, "ulvane 0.1.0"
  std::string date;    // "2026-12-21"
  // Hand-written sections by page name ("ulvane", "ulvane-apply"), after the generated ones.
  std::map<std::string, std::vector<ManualSection>> extra;
};

struct ManualPage {
  std::string name;    // "ulvane-apply": the file is NAME.SECTION
  std::string source;  // the page in man(7) macros
  int section = 1;
};

// The page of the root (NAME, SYNOPSIS, DESCRIPTION, COMMANDS, GLOBAL OPTIONS), then one page per
// command of the root, "ROOT-COMMAND", with each sub-command's synopsis and options; every page
// ends with SEE ALSO. Options the root keeps to itself (RootOnly) appear on its page only.
std::vector<ManualPage> CommandManualPages(const CLI::App& root, const ManualInfo& info);

// The page of a program without sub-commands: NAME, SYNOPSIS, DESCRIPTION (the hand-written one,
// else the summary), OPTIONS.
ManualPage ProgramManualPage(const CLI::App& app, const ManualInfo& info);

// A page written by hand whole, for a page that documents no command (a file format): NAME from
// `name` and `summary`, then `sections` in order.
ManualPage WrittenPage(const std::string& name, int section, const std::string& summary,
                       const std::vector<ManualSection>& sections, const ManualInfo& info);

// `text` as lines of running text: backslashes and minus signs escaped, and a line that would
// start with a control character ("." or "'") guarded.
std::string RoffText(std::string_view text);

}  // namespace ulvane::cli
