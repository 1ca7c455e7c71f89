/*
 * Walks a CLI11 command tree and writes man(7) pages from it. The three public page builders share
 * the same small writers, which append to one string stream in page order: header, NAME, then the
 * sections. Text taken from the parser or from hand-written sections is escaped on its way into
 * the stream, by RoffText for running lines, by bold and italic for words and by quotedArgument
 * for macro arguments. Hand-written sections are looked up by page name, and those titled
 * DESCRIPTION are merged into the generated description instead of getting a heading of their own.
 */
#include "cli/render/manual.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "cli/core/choices.hpp"
#include "cli/core/command.hpp"
#include "cli/render/help_formatter.hpp"

namespace ulvane::cli {
namespace {

// CLI11 keeps option groups as sub-commands without a name; the filter drops them, since they are
// not commands a user can type. Sorting by name makes the pages independent of the order of
// registration. The pointers belong to the tree, which must outlive the result.
std::vector<const CLI::App*> sortedSubcommands(const CLI::App& app) {
  std::vector<const CLI::App*> subs =
      app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); });
  std::ranges::sort(subs, {}, [](const CLI::App* s) { return s->get_name(); });
  return subs;
}

// Climbs from the command to the root and puts each parent's name in front, so a "list" below
// "app" below "ulvane" gives "ulvane app list".
std::string commandPath(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* a = app.get_parent(); a != nullptr; a = a->get_parent())
    path = a->get_name() + " " + path;
  return path;
}

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold for bytes outside ASCII.
std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Backslashes escaped, and minus signs unless `minus` is false (there a minus is a hyphen); for
// text within a line.
std::string escapeInline(std::string_view text, bool minus = true) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && minus) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// Inside a macro's double-quoted argument, on one line.
std::string quotedArgument(std::string_view text, bool minus = true) {
  std::string out = "\"";
  // Escaping comes first, so that the backslash of the \(dq put in here is not escaped a second
  // time. A newline would end the macro call in the middle of its argument, hence the space.
  for (char c : escapeInline(text, minus))
    out += c == '"' ? std::string("\\(dq") : c == '\n' ? std::string(" ") : std::string(1, c);
  return out + "\"";
}

// The font change back to \fR is part of the result, so pieces can be joined freely; `text` must
// be raw, as text already escaped would have its backslashes doubled.
std::string bold(std::string_view text) {
  return "\\fB" + escapeInline(text) + "\\fR";
}
std::string italic(std::string_view text) {
  return "\\fI" + escapeInline(text) + "\\fR";
}

void header(std::ostringstream& s, const std::string& name, const ManualInfo& info, int section = 1) {
  // The date and the footer are shown as given: a minus there is a hyphen.
  s << ".TH " << quotedArgument(upper(name)) << " " << section << " " << quotedArgument(info.date, false)
    << " " << quotedArgument(info.source, false) << " "
    << (section == 5   ? "\"File Formats\""
        : section == 7 ? "\"Miscellaneous Information Manual\""
                       : "\"User Commands\"")
    << "\n";
}

// "ulvane-emulator: a local platform" describes itself after its name.
std::string summary(const CLI::App& app) {
  std::string d = app.get_description();
  // The 2 covers the colon and the space: for "ulvane-emulator: a local platform" the name has 15
  // characters, so the text from position 17 is kept, "a local platform".
  if (d.starts_with(app.get_name() + ": ")) d = d.substr(app.get_name().size() + 2);
  return d;
}

// RoffText turns the separating hyphen into "\-", the form that man page indexers look for between
// name and summary.
void nameSection(std::ostringstream& s, const std::string& name, const std::string& what) {
  s << ".SH NAME\n" << RoffText(name + " - " + what);
}

// The help options are left out here by identity, whatever their names are; pages that want the
// help option listed add it back themselves.
bool listed(const CLI::Option* opt, const CLI::App& app) {
  return opt != app.get_help_ptr() && opt != app.get_help_all_ptr();
}

std::vector<const CLI::Option*> ownOptions(const CLI::App& app) {
  return app.get_options([&app](const CLI::Option* o) { return listed(o, app); });
}

std::string synopsisLine(const CLI::App& app) {
  std::string line = bold(commandPath(app));
  const bool hasOptions =
      std::ranges::any_of(ownOptions(app), [](const CLI::Option* o) { return o->nonpositional(); });
  // A sub-command gets "[options]" even with no option of its own, because the global options are
  // accepted after it too. A root gets it only when it has a listed option.
  if (hasOptions || app.get_parent() != nullptr) line += " [" + italic("options") + "]";
  for (const CLI::Option* o : ownOptions(app)) {
    if (o->nonpositional()) continue;
    std::string word = italic(o->get_name());
    // A positional that takes several values is followed by dots, and an optional one is put in
    // brackets: an optional, repeatable FILE reads [FILE...]. The \& has no width.
    if (o->get_items_expected_max() > 1) word += "\\&...";
    line += " " + (o->get_required() ? word : "[" + word + "]");
  }
  return line + "\n";
}

void optionEntry(std::ostringstream& s, const CLI::Option* opt) {
  std::string tag;
  if (opt->nonpositional()) {
    std::vector<std::string> names;
    for (const auto& n : opt->get_snames()) names.push_back(bold("-" + n));
    for (const auto& n : opt->get_lnames()) names.push_back(bold("--" + n));
    for (std::size_t i = 0; i < names.size(); i++) tag += (i == 0 ? "" : ", ") + names[i];
    // A minimum of zero expected values means a flag, or an option whose value may be left out;
    // neither shows a value name here or a default below.
    if (opt->get_expected_min() > 0) tag += " " + italic(opt->get_type_name());
  } else {
    tag = italic(opt->get_name());
  }
  std::string text = opt->get_description();
  if (opt->get_expected_min() > 0 && !opt->get_default_str().empty()) {
    text += " (default: " + opt->get_default_str() + ")";
  }
  // With the default already added, a text can end up as "output format: text or json (default:
  // text). Values: text, json."
  if (std::vector<std::string> choices = Choices(opt); !choices.empty()) {
    std::string list;
    for (const auto& c : choices) list += (list.empty() ? "" : ", ") + c;
    text += ". Values: " + list + ".";
  }
  s << ".TP\n" << tag << "\n" << RoffText(text);
}

void optionList(std::ostringstream& s, const std::vector<const CLI::Option*>& options) {
  for (const CLI::Option* opt : options) optionEntry(s, opt);
}

// Lines are collected until a blank one, because whether a paragraph is literal is known only once
// all its lines have been seen. A line holding just two spaces is not blank, so it keeps an empty
// line inside a literal block.
void handWritten(std::ostringstream& s, const std::string& text) {
  std::istringstream lines(text);
  std::vector<std::string> paragraph;
  auto flush = [&] {
    // Repeated blank lines must produce nothing; without this return, all_of would also be true
    // for an empty paragraph and print an empty literal block.
    if (paragraph.empty()) return;
    const bool literal =
        std::ranges::all_of(paragraph, [](const std::string& l) { return l.starts_with("  "); });
    if (literal) {
      s << ".PP\n.RS 4\n.nf\n";
      // The two marker spaces are cut, as .RS already indents the block. RoffText still runs on
      // each line: .nf stops filling, not the reading of control characters.
      for (const auto& l : paragraph) s << RoffText(l.substr(2));
      s << ".fi\n.RE\n";
    } else {
      bool open = false;
      for (const auto& l : paragraph) {
        if (auto tab = l.find('\t'); tab != std::string::npos) {
          s << ".TP\n" << bold(l.substr(0, tab)) << "\n" << RoffText(l.substr(tab + 1));
          // A plain line after a tagged one needs a fresh .PP, otherwise it would run on as part
          // of the tagged text.
          open = false;
          continue;
        }
        if (!open) s << ".PP\n";
        open = true;
        s << RoffText(l);
      }
    }
    paragraph.clear();
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      flush();
    } else {
      paragraph.push_back(line);
    }
  }
  // The last paragraph need not be followed by a blank line.
  flush();
}

const std::vector<ManualSection>& extraOf(const ManualInfo& info, const std::string& page) {
  // A static empty list lets the function return a reference in both cases; otherwise the
  // reference points into `info`, which has to outlive its use.
  static const std::vector<ManualSection> none;
  auto it = info.extra.find(page);
  return it == info.extra.end() ? none : it->second;
}

void description(std::ostringstream& s, const CLI::App& app, const std::vector<ManualSection>& extra) {
  s << ".SH DESCRIPTION\n";
  handWritten(s, LongHelp(&app));
  for (const auto& section : extra) {
    if (section.title == "DESCRIPTION") handWritten(s, section.text);
  }
}

void extraSections(std::ostringstream& s, const std::vector<ManualSection>& extra) {
  for (const auto& section : extra) {
    // These were already printed by the description, so printing them here would repeat them.
    if (section.title == "DESCRIPTION") continue;
    s << (section.subsection ? ".SS " : ".SH ") << quotedArgument(section.title) << "\n";
    handWritten(s, section.text);
  }
}

// "page(1), page(1)" followed by `end`.
void pageReferences(std::ostringstream& s, const std::vector<std::string>& pages, const char* end) {
  for (std::size_t i = 0; i < pages.size(); i++) {
    // .BR sets its arguments in turn in bold and roman and joins them without a space. The
    // punctuation must therefore stick to "(1)", giving "ulvane-apply(1),".
    s << ".BR " << escapeInline(pages[i]) << " (1)" << (i + 1 < pages.size() ? "," : end) << "\n";
  }
}

void seeAlso(std::ostringstream& s, const std::vector<std::string>& pages) {
  s << ".SH \"SEE ALSO\"\n";
  pageReferences(s, pages, "");
}

// Every command below `app` that has no sub-commands of its own, depth first, in name order.
void leaves(const CLI::App& app, std::vector<const CLI::App*>& out) {
  std::vector<const CLI::App*> subs = sortedSubcommands(app);
  // A command without sub-commands is its own leaf, so the result holds at least one entry.
  if (subs.empty()) out.push_back(&app);
  for (const CLI::App* sub : subs) leaves(*sub, out);
}

std::string pageName(const CLI::App& command) {
  std::string name = commandPath(command);
  // "ulvane apply" becomes "ulvane-apply", which is both the page's name and the key of its
  // hand-written sections.
  std::ranges::replace(name, ' ', '-');
  return name;
}

ManualPage commandPage(const CLI::App& root, const CLI::App& command, const ManualInfo& info) {
  const std::string name = pageName(command);
  const auto& extra = extraOf(info, name);
  std::ostringstream s;
  header(s, name, info);
  nameSection(s, name, command.get_description());
  std::vector<const CLI::App*> commands;
  leaves(command, commands);
  s << ".SH SYNOPSIS\n";
  for (std::size_t i = 0; i < commands.size(); i++) {
    if (i > 0) s << ".br\n";
    s << synopsisLine(*commands[i]);
  }
  description(s, command, extra);
  // The size alone is not enough: a group with a single sub-command also has one leaf, but that
  // leaf is not the group, and it needs its own heading under COMMANDS.
  if (commands.size() == 1 && commands.front() == &command) {
    if (auto options = ownOptions(command); !options.empty()) {
      s << ".SH OPTIONS\n";
      optionList(s, options);
    }
  } else {
    s << ".SH COMMANDS\n";
    for (const CLI::App* c : commands) {
      s << ".SS " << quotedArgument(commandPath(*c)) << "\n";
      handWritten(s, LongHelp(c));
      optionList(s, ownOptions(*c));
    }
  }
  std::string globals;
  for (const CLI::Option* opt : ownOptions(root)) {
    // Only names are listed here; the descriptions stay on the root's page, to which the sentence
    // below refers.
    if (RootOnly(opt) || !opt->nonpositional()) continue;
    globals += (globals.empty() ? "" : ", ") + bold(opt->get_name());
  }
  s << ".SH \"GLOBAL OPTIONS\"\n.PP\nThe global options of\n.BR " << root.get_name()
    << " (1)\nare accepted before or after the command:\n"
    << globals << ".\n";
  extraSections(s, extra);
  seeAlso(s, {root.get_name()});
  return ManualPage{name, s.str()};
}

}  // namespace

std::string RoffText(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : escapeInline(text)) {
    // The \& prints nothing but keeps roff from taking the line as a request: ".env" becomes
    // "\&.env". The text is assumed to begin a line, so callers write a newline before it.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    out += c;
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::vector<ManualPage> CommandManualPages(const CLI::App& root, const ManualInfo& info) {
  std::vector<ManualPage> pages;
  const std::string name = root.get_name();
  const auto& extra = extraOf(info, name);
  std::vector<const CLI::App*> commands = sortedSubcommands(root);
  std::vector<std::string> seeAlsoPages;
  for (const CLI::App* c : commands) seeAlsoPages.push_back(pageName(*c));

  std::ostringstream s;
  header(s, name, info);
  nameSection(s, name, root.get_description());
  s << ".SH SYNOPSIS\n"
    << bold(name) << " [" << italic("global options") << "] " << italic("command") << " ["
    << italic("options") << "]\n";
  for (const CLI::Option* opt : ownOptions(root)) {
    // Options that only the root accepts are shown as separate ways to call the program, each on
    // its own synopsis line.
    if (RootOnly(opt)) s << ".br\n" << bold(name) << " " << bold(opt->get_name()) << "\n";
  }
  description(s, root, extra);
  s << ".SH COMMANDS\n";
  for (const CLI::App* c : commands) {
    std::vector<const CLI::App*> below;
    leaves(*c, below);
    for (const CLI::App* leaf : below) {
      s << ".TP\n" << bold(commandPath(*leaf)) << "\n" << RoffText(leaf->get_description());
    }
  }
  s << ".PP\nEach command is described in its own page:\n";
  pageReferences(s, seeAlsoPages, ".");
  s << ".SH \"GLOBAL OPTIONS\"\n";
  std::vector<const CLI::Option*> globals = ownOptions(root);
  // ownOptions leaves the help option out, so it is added last, for this page alone among the
  // pages of the tree.
  if (root.get_help_ptr() != nullptr) globals.push_back(root.get_help_ptr());
  optionList(s, globals);
  extraSections(s, extra);
  seeAlso(s, seeAlsoPages);
  pages.push_back(ManualPage{name, s.str()});

  for (const CLI::App* c : commands) pages.push_back(commandPage(root, *c, info));
  return pages;
}

ManualPage WrittenPage(const std::string& name, int section, const std::string& summary,
                       const std::vector<ManualSection>& sections, const ManualInfo& info) {
  std::ostringstream s;
  header(s, name, info, section);
  nameSection(s, name, summary);
  // Unlike on generated pages, a section titled DESCRIPTION is not special here: it is printed in
  // its place with its heading.
  for (const auto& part : sections) {
    s << (part.subsection ? ".SS " : ".SH ") << quotedArgument(part.title) << "\n";
    handWritten(s, part.text);
  }
  return ManualPage{name, s.str(), section};
}

ManualPage ProgramManualPage(const CLI::App& app, const ManualInfo& info) {
  const std::string name = app.get_name();
  const auto& extra = extraOf(info, name);
  std::ostringstream s;
  header(s, name, info);
  nameSection(s, name, summary(app));
  s << ".SH SYNOPSIS\n" << synopsisLine(app);
  // The summary, already in NAME, only when nothing longer was written.
  s << ".SH DESCRIPTION\n";
  // Several DESCRIPTION sections may exist and all are printed in order; one is enough to drop the
  // summary.
  bool described = false;
  for (const auto& section : extra) {
    if (section.title != "DESCRIPTION") continue;
    handWritten(s, section.text);
    described = true;
  }
  if (!described) handWritten(s, summary(app));
  std::vector<const CLI::Option*> options = ownOptions(app);
  if (app.get_help_ptr() != nullptr) options.push_back(app.get_help_ptr());
  s << ".SH OPTIONS\n";
  optionList(s, options);
  extraSections(s, extra);
  return ManualPage{name, s.str()};
}

}  // namespace ulvane::cli
