/*
 * Turns the program's own command tree into completion scripts for bash, zsh and fish. The tree is
 * first flattened into nodes, one per command path, holding the words and options that may follow
 * it; each generator then writes its script from that list. The scripts share one idea: walk the
 * words before the cursor, skip option values, and rebuild the path reached, which must equal a
 * node's path exactly. Bash and zsh put all the logic in one shell function, while fish gets a
 * condition function and many separate `complete` lines. Scripts are built when the command runs,
 * from the tree as it then stands.
 */
#include "cli/commands/completion.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

#include "cli/core/choices.hpp"

namespace ulvane::cli {
namespace {

// What the generators need to know of one option. `names` keeps the dashes because bash and zsh
// match and offer whole words, while fish's `complete` wants the bare `longName` and `shortName`.
struct OptionInfo {
  std::vector<std::string> names;  // "--org", "-o"
  bool takesValue = false;
  bool fileValue = false;
  bool profileValue = false;         // the settings file's profiles, asked of the program itself
  std::vector<std::string> choices;  // the values to offer; empty: any value
  std::string help;
  std::string longName;  // without dashes; empty when there is none
  std::string shortName;
};

// One command path. `path` is also the key the scripts compare their `cmd` variable with. An entry
// in `subcommands` is a word to offer and need not have a node of its own: the words after `help`
// have none.
struct Node {
  std::string path;                                              // "ulvane app create"
  std::vector<std::pair<std::string, std::string>> subcommands;  // name, short help; sorted
  std::vector<OptionInfo> options;
};

OptionInfo describe(const CLI::Option* opt) {
  OptionInfo info;
  for (const auto& l : opt->get_lnames()) info.names.push_back("--" + l);
  for (const auto& s : opt->get_snames()) info.names.push_back("-" + s);
  // A flag expects a minimum of 0 values, and so does an option whose value may be left out.
  // Neither counts as taking a value, so the word after it is still read as a possible command.
  info.takesValue = opt->get_expected_min() > 0;
  // The kind of value is recognised by the option's type name, compared exactly. An option
  // declared with another type name gets no file completion.
  info.fileValue = info.takesValue && opt->get_type_name() == "FILE";
  info.profileValue = info.takesValue && opt->get_type_name() == "PROFILE";
  info.choices = Choices(opt);
  info.help = opt->get_description();
  if (!opt->get_lnames().empty()) info.longName = opt->get_lnames().front();
  if (!opt->get_snames().empty()) info.shortName = opt->get_snames().front();
  return info;
}

// Adds the node of `app`, then recurses into its sub-commands, so a parent stands before its
// children in `nodes`.
void collect(const CLI::App& root, const CLI::App& app, const std::string& path, std::vector<Node>& nodes) {
  Node node;
  node.path = path;
  // Names taken so far. The search goes from the command outwards, so the nearest definition wins.
  // One shared name is enough to drop the whole outer option: if a command has its own `-o`, an
  // inherited `--org, -o` is left out under both names.
  std::set<std::string> seen;
  // The command's own options, then those it inherits from its ancestors (the parser hands
  // unknown options up the tree).
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) {
    // Positionals have no name to complete. Root-only options are filtered out only when
    // inherited, so they still appear on the command that defines them.
    for (const CLI::Option* opt : a->get_options(
             [&](const CLI::Option* o) { return o->nonpositional() && (a == &app || !RootOnly(o)); })) {
      OptionInfo info = describe(opt);
      if (std::ranges::any_of(info.names, [&](const std::string& n) { return seen.contains(n); })) continue;
      seen.insert(info.names.begin(), info.names.end());
      node.options.push_back(std::move(info));
    }
    // Without fallthrough a command does not pass unknown options to its parent, so ancestors
    // beyond this point have nothing to offer here. The test comes after the command's own options
    // are taken.
    if (!a->get_fallthrough()) break;
  }
  // CLI11 keeps option groups as sub-commands without a name; they are not words a user can type.
  std::vector<const CLI::App*> subs =
      app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); });
  // Sorting makes the script independent of the order in which commands were registered.
  std::ranges::sort(subs, {}, [](const CLI::App* s) { return s->get_name(); });
  for (const CLI::App* s : subs) node.subcommands.emplace_back(s->get_name(), s->get_description());
  // `help` takes command names as its words.
  if (app.get_name() == "help" && app.get_parent() == &root) {
    for (const CLI::App* s : root.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); })) {
      node.subcommands.emplace_back(s->get_name(), s->get_description());
    }
    std::ranges::sort(node.subcommands);
  }
  const bool isHelp = app.get_name() == "help" && app.get_parent() == &root;
  nodes.push_back(std::move(node));
  // No recursion below `help`: its words are offered but get no node from here, which is how
  // `childCommands` tells them from real sub-commands.
  if (isHelp) return;
  for (const CLI::App* s : subs) collect(root, *s, path + " " + s->get_name(), nodes);
}

std::vector<Node> collectTree(const CLI::App& root) {
  std::vector<Node> nodes;
  // Paths start with the root's name, the same text the scripts give `cmd` before their walk.
  collect(root, root, root.get_name(), nodes);
  return nodes;
}

// Real sub-commands (not the words of `help`) reachable from `node`.
std::vector<std::string> childCommands(const std::vector<Node>& nodes, const Node& node) {
  std::vector<std::string> out;
  for (const auto& [name, help] : node.subcommands) {
    std::string child = node.path + " " + name;
    // For the node `ulvane help` the word `app` gives `ulvane help app`, which no node has, so the
    // walk stays at `help` instead of moving to a path without a case.
    if (std::ranges::any_of(nodes, [&](const Node& n) { return n.path == child; })) out.push_back(name);
  }
  return out;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// With `valuedOnly` the result is the set of options whose next word the walk must skip; without
// it, all names to offer.
std::vector<std::string> optionNames(const Node& node, bool valuedOnly) {
  std::vector<std::string> out;
  for (const auto& o : node.options) {
    if (valuedOnly && !o.takesValue) continue;
    out.insert(out.end(), o.names.begin(), o.names.end());
  }
  return out;
}

// `kind` is a pointer to the flag to test, so the same search serves files and profiles. An
// inherited option sits in many nodes; the set reduces it to one entry per name, in sorted order,
// whatever command it came from.
std::vector<std::string> fileOptionNames(const std::vector<Node>& nodes,
                                         bool OptionInfo::*kind = &OptionInfo::fileValue) {
  std::set<std::string> out;
  for (const auto& n : nodes) {
    for (const auto& o : n.options) {
      if (o.*kind) out.insert(o.names.begin(), o.names.end());
    }
  }
  return {out.begin(), out.end()};
}

// The command a script runs for the names of the profiles; quiet when there are none.
std::string profileNamesCommand(const CLI::App& root) {
  return root.get_name() + " config profiles --names 2>/dev/null";
}

// Inside single quotes of bash and zsh.
std::string shQuote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string opened again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Inside single quotes of fish, where \ and ' are escaped with a backslash.
std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The shared part of the bash and zsh scripts: the loop over the words before the cursor that
// follows sub-commands and skips option values, leaving `cmd` and `value_opt`.
void writeWalkCases(std::ostringstream& s, const std::vector<Node>& nodes, const std::string& indent) {
  for (const auto& node : nodes) {
    std::vector<std::string> children = childCommands(nodes, node);
    std::vector<std::string> valued = optionNames(node, true);
    // A node with neither children nor valued options cannot change the walk's state, so it needs
    // no case.
    if (children.empty() && valued.empty()) continue;
    s << indent << shQuote(node.path) << ")\n";
    s << indent << "  case \"$word\" in\n";
    // Appending the word gives the child's path: `ulvane` followed by `app` makes `ulvane app`,
    // the key of the next round. The names stand unquoted as shell patterns, so they must hold no
    // blanks or pattern characters.
    if (!children.empty()) s << indent << "    " << join(children, "|") << ") cmd=\"$cmd $word\" ;;\n";
    if (!valued.empty()) s << indent << "    " << join(valued, "|") << ") value_opt=$word ;;\n";
    s << indent << "  esac ;;\n";
  }
}

// The cases of a `case "$cmd $value_opt"` that offer the values of options with choices, for
// each command separately: the same option may take other values elsewhere.
template <typename Offer>
void writeChoiceCases(std::ostringstream& s, const std::vector<Node>& nodes, const std::string& indent,
                      Offer offer) {
  for (const auto& node : nodes) {
    for (const auto& o : node.options) {
      if (!o.takesValue || o.choices.empty()) continue;
      std::vector<std::string> keys;
      // The key joins path and option as one word, such as 'ulvane app create --org', with one
      // alternative for each spelling of the option. `offer` supplies the shell code and must
      // itself return from the function, or the general case on `value_opt` would run next.
      for (const auto& n : o.names) keys.push_back(shQuote(node.path + " " + n));
      s << indent << join(keys, "|") << ") " << offer(o.choices) << " ;;\n";
    }
  }
}

}  // namespace

std::string BashCompletion(const CLI::App& root) {
  const std::vector<Node> nodes = collectTree(root);
  const std::string fn = "_" + root.get_name() + "_completion";
  std::ostringstream s;
  // The walk starts at word 1, after the program's name, and stops before the word under the
  // cursor. The order of the tests matters: "=" is passed over while `value_opt` stays set, so in
  // `--opt=value` the third word is still skipped as the value. A pending value is consumed before
  // "--" is looked at, so "--" given as a value does not end the walk.
  s << "# bash completion for " << root.get_name() << "\n"
    << "# Load it with: source <(" << root.get_name() << " completion bash)\n"
    << fn << "() {\n"
    << "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
    << "  local cmd=" << shQuote(root.get_name()) << " value_opt= word i\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    word=${COMP_WORDS[i]}\n"
    << "    # \"--opt=value\" arrives as three words; the \"=\" changes nothing.\n"
    << "    [[ $word == \"=\" ]] && continue\n"
    << "    if [[ -n $value_opt ]]; then value_opt=; continue; fi\n"
    << "    [[ $word == \"--\" ]] && break\n"
    << "    case \"$cmd\" in\n";
  writeWalkCases(s, nodes, "    ");
  s << "    esac\n"
    << "  done\n"
    << "  [[ $cur == \"=\" ]] && cur=\n"
    << "  if [[ -n $value_opt ]]; then\n"
    << "    case \"$cmd $value_opt\" in\n";
  // The `return 0` is needed: the second case would otherwise go on to its default branch and
  // empty COMPREPLY. The choices travel as one blank-separated word list, which `compgen -W`
  // splits again.
  writeChoiceCases(s, nodes, "      ", [](const std::vector<std::string>& choices) {
    return "COMPREPLY=($(compgen -W " + shQuote(join(choices, " ")) + " -- \"$cur\")); return 0";
  });
  s << "    esac\n"
    << "    case \"$value_opt\" in\n";
  // With no such options the line must be left out, since a case branch without a pattern is a
  // syntax error in the shell.
  if (auto files = fileOptionNames(nodes); !files.empty()) {
    s << "      " << join(files, "|") << ") COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
  }
  // The command substitution is written into the script, not run here, so profiles are looked up
  // at each completion and new ones appear without generating the script again.
  if (auto profiles = fileOptionNames(nodes, &OptionInfo::profileValue); !profiles.empty()) {
    s << "      " << join(profiles, "|") << ") COMPREPLY=($(compgen -W \"$(" << profileNamesCommand(root)
      << ")\" -- \"$cur\")) ;;\n";
  }
  // An option with a free value offers nothing, and the return keeps commands and options from
  // being offered in the value's place.
  s << "      *) COMPREPLY=() ;;\n"
    << "    esac\n"
    << "    return 0\n"
    << "  fi\n"
    << "  local subcmds= opts=\n"
    << "  case \"$cmd\" in\n";
  for (const auto& node : nodes) {
    std::vector<std::string> words;
    for (const auto& [name, help] : node.subcommands) words.push_back(name);
    s << "    " << shQuote(node.path) << ") subcmds=" << shQuote(join(words, " "))
      << " opts=" << shQuote(join(optionNames(node, false), " ")) << " ;;\n";
  }
  s << "  esac\n"
    << "  # Options when the word starts with \"-\" or nothing else fits, commands otherwise.\n"
    << "  if [[ $cur == -* || -z $subcmds ]]; then\n"
    << "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
    << "  else\n"
    << "    COMPREPLY=($(compgen -W \"$subcmds\" -- \"$cur\"))\n"
    << "  fi\n"
    << "  return 0\n"
    << "}\n"
    << "complete -F " << fn << " " << root.get_name() << "\n";
  return s.str();
}

std::string ZshCompletion(const CLI::App& root) {
  const std::vector<Node> nodes = collectTree(root);
  const std::string fn = "_" + root.get_name();
  std::ostringstream s;
  // `compinit` looks for the #compdef tag on the first line of a file, so nothing may be written
  // before it. Zsh arrays start at 1, with the program's name in `words[1]`, so the walk begins at
  // 2.
  s << "#compdef " << root.get_name() << "\n"
    << "# zsh completion for " << root.get_name() << "\n"
    << "# Load it with: source <(" << root.get_name() << " completion zsh)   (after compinit)\n"
    << fn << "() {\n"
    << "  local cmd=" << shQuote(root.get_name()) << " value_opt= word i\n"
    << "  # Not \"commands\" or \"options\": zsh reserves those names.\n"
    << "  local -a subcmds opts\n"
    << "  for ((i = 2; i < CURRENT; i++)); do\n"
    << "    word=${words[i]}\n"
    << "    if [[ -n $value_opt ]]; then value_opt=; continue; fi\n"
    << "    [[ $word == \"--\" ]] && break\n"
    << "    case \"$cmd\" in\n";
  writeWalkCases(s, nodes, "    ");
  s << "    esac\n"
    << "  done\n"
    << "  if [[ -n $value_opt ]]; then\n"
    << "    case \"$cmd $value_opt\" in\n";
  // Each choice is quoted by itself and passed as its own argument, so unlike in bash a choice
  // with a blank in it stays whole.
  writeChoiceCases(s, nodes, "      ", [](const std::vector<std::string>& choices) {
    std::vector<std::string> quoted;
    for (const auto& c : choices) quoted.push_back(shQuote(c));
    return "compadd -- " + join(quoted, " ") + "; return";
  });
  s << "    esac\n"
    << "    case \"$value_opt\" in\n";
  if (auto files = fileOptionNames(nodes); !files.empty()) {
    s << "      " << join(files, "|") << ") _files ;;\n";
  }
  // The (f) flag splits the output at line ends only, so a profile name containing blanks remains
  // one candidate.
  if (auto profiles = fileOptionNames(nodes, &OptionInfo::profileValue); !profiles.empty()) {
    s << "      " << join(profiles, "|") << ") compadd -- ${(f)\"$(" << profileNamesCommand(root)
      << ")\"} ;;\n";
  }
  s << "    esac\n"
    << "    return\n"
    << "  fi\n"
    << "  case \"$cmd\" in\n";
  for (const auto& node : nodes) {
    std::vector<std::string> described;
    // `_describe` takes entries of the form name:description and splits at the first colon, so the
    // help text may contain colons but a command name may not.
    for (const auto& [name, help] : node.subcommands) described.push_back(shQuote(name + ":" + help));
    std::vector<std::string> opts;
    for (const auto& name : optionNames(node, false)) opts.push_back(shQuote(name));
    s << "    " << shQuote(node.path) << ")\n"
      << "      subcmds=(" << join(described, " ") << ")\n"
      << "      opts=(" << join(opts, " ") << ") ;;\n";
  }
  s << "  esac\n"
    << "  if [[ ${words[CURRENT]} == -* || ${#subcmds} -eq 0 ]]; then\n"
    << "    compadd -- \"${opts[@]}\"\n"
    << "  else\n"
    << "    _describe -t commands 'command' subcmds\n"
    << "  fi\n"
    << "}\n"
    << "compdef " << fn << " " << root.get_name() << "\n";
  return s.str();
}

std::string FishCompletion(const CLI::App& root) {
  const std::vector<Node> nodes = collectTree(root);
  const std::string name = root.get_name();
  const std::string walk = "__" + name + "_command";
  const std::string at = "__" + name + "_at";
  std::ostringstream s;
  // The walk prints the path it reached, and the `_at` function compares it with its argument.
  // Here `value_opt` is only 0 or 1: fish completes option values itself from the `complete`
  // lines, so the walk has to know just that a word is to be skipped. The closing `complete -f`
  // turns file names off by default.
  s << "# fish completion for " << name << "\n"
    << "# Install it with: " << name << " completion fish > ~/.config/fish/completions/" << name << ".fish\n"
    << "function " << walk << "\n"
    << "    set -l cmd " << fishQuote(name) << "\n"
    << "    set -l value_opt 0\n"
    << "    set -l words (commandline -opc)\n"
    << "    set -e words[1]\n"
    << "    for word in $words\n"
    << "        if test $value_opt = 1\n"
    << "            set value_opt 0\n"
    << "            continue\n"
    << "        end\n"
    << "        test \"$word\" = \"--\"; and break\n"
    << "        switch \"$cmd\"\n";
  for (const auto& node : nodes) {
    std::vector<std::string> children = childCommands(nodes, node);
    std::vector<std::string> valued = optionNames(node, true);
    if (children.empty() && valued.empty()) continue;
    s << "            case " << fishQuote(node.path) << "\n"
      << "                switch \"$word\"\n";
    if (!children.empty()) {
      std::vector<std::string> quoted;
      // Fish's `case` takes its alternatives as separate arguments, not joined with "|".
      for (const auto& c : children) quoted.push_back(fishQuote(c));
      s << "                    case " << join(quoted, " ") << "\n"
        << "                        set cmd \"$cmd $word\"\n";
    }
    if (!valued.empty()) {
      std::vector<std::string> quoted;
      for (const auto& v : valued) quoted.push_back(fishQuote(v));
      s << "                    case " << join(quoted, " ") << "\n"
        << "                        set value_opt 1\n";
    }
    s << "                end\n";
  }
  s << "        end\n"
    << "    end\n"
    << "    echo $cmd\n"
    << "end\n"
    << "function " << at << "\n"
    << "    test (" << walk << ") = \"$argv[1]\"\n"
    << "end\n"
    << "complete -c " << name << " -f\n";
  for (const auto& node : nodes) {
    // Quoted twice because the condition is itself a command line that fish evaluates later. The
    // inner quotes keep the path one argument, the outer ones keep the whole condition one:
    // '__ulvane_at \'ulvane app\''.
    const std::string cond = fishQuote(at + " " + fishQuote(node.path));
    for (const auto& [sub, help] : node.subcommands) {
      s << "complete -c " << name << " -n " << cond << " -a " << fishQuote(sub) << " -d " << fishQuote(help)
        << "\n";
    }
    for (const auto& o : node.options) {
      s << "complete -c " << name << " -n " << cond;
      if (!o.shortName.empty()) s << " -s " << fishQuote(o.shortName);
      if (!o.longName.empty()) s << " -l " << fishQuote(o.longName);
      // -x: the value is one of the choices, not a file name.
      if (!o.choices.empty()) {
        s << " -x -a " << fishQuote(join(o.choices, " "));
      } else if (o.profileValue) {
        s << " -x -a " << fishQuote("(" + profileNamesCommand(root) + ")");
      } else if (o.takesValue) {
        s << " -r";
      }
      // -F brings file names back for this option, against the general -f written at the top.
      if (o.fileValue) s << " -F";
      s << " -d " << fishQuote(o.help) << "\n";
    }
  }
  return s.str();
}

// Adds `completion` with one sub-command per shell. Another shell needs a generator with the same
// signature and an entry in the list below.
void SetupCompletionCommand(CLI::App& root, CommandRegistry& registry) {
  CLI::App* group =
      root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  // Fallthrough lets options of the ancestors be given after these words, and it is also what
  // makes `collect` list them here.
  group->fallthrough();
  struct Shell {
    const char* name;
    std::string (*script)(const CLI::App&);
  };
  for (const Shell& shell :
       {Shell{"bash", BashCompletion}, Shell{"zsh", ZshCompletion}, Shell{"fish", FishCompletion}}) {
    CLI::App* cmd = group->add_subcommand(
        shell.name, std::string("Generate the autocompletion script for ") + shell.name);
    cmd->fallthrough();
    // The function pointer is copied into the callback because `shell` refers to a list that is
    // gone after the loop. `root` is held by reference and must outlive the callback; reading it
    // only at the run means commands added after this setup are in the script too.
    registry.RegisterMachineOutput(cmd, [&root, script = shell.script](const CommandContext& ctx) {
      ctx.out << script(root);
      return 0;
    });
  }
}

}  // namespace ulvane::cli
