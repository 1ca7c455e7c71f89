// The texts of the manual pages that no command tree or table holds, and the assembly of every
// page the packages ship.
#include "packaging/manual_pages.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include "cli/render/deployment_manual.hpp"
#include "cli/root.hpp"
#include "tools/emulator/command_line.hpp"

namespace ulvane::packaging {
namespace {

using cli::ManualInfo;
using cli::ManualSection;

// Blank lines divide the paragraphs of these texts, and each paragraph stays on one source line.
// The raw string starts right after the parenthesis, so the text has no empty first line. The
// order of settings given here has to agree with the password's own order in kFiles and with
// kEnvironment.
constexpr const char* kRootDescription =
    R"txt(A command takes its settings from, highest first: the command-line option, the environment variable, the profile in force (see FILES), the settings file's top-level keys, the default. Results, plans and prompts go to standard output; progress, the request trace of --debug and usage errors go to standard error.

The base URL must be a scheme and a host only (https://console.example.com, with an optional trailing slash). Credentials are used only when both the user name and the password are set. Prefer the environment or a settings file readable only by its owner over --password, which other users can see in the process list.)txt";

// After the opening paragraph each line is one entry: the name, one tab, then the text. The tab
// must survive editing, because a name part can hold commas and spaces itself, as the proxy entry
// does. Defaults such as 30s are typed by hand, so a changed default has to be changed here as
// well.
constexpr const char* kEnvironment =
    R"txt(Each setting KEY is looked up as ULVANE_ followed by KEY in upper case; a variable set to the empty text counts as unset.

ULVANE_BASE_URL	base URL of the platform, as --base-url.
ULVANE_USERNAME	user name, as --username.
ULVANE_PASSWORD	password, as --password.
ULVANE_PASSWORD_FILE	a file whose first line is the password; after ULVANE_PASSWORD, before the settings file. A file other users can read is warned about.
ULVANE_API_VERSION	API version, as --api-version: only v1 (in any letter case) selects version 1.
ULVANE_REQUEST_TIMEOUT	the limit of a query (show, list, the login) as a whole, a duration such as 45s or 2m (default 30s; 0: no limit).
ULVANE_IDLE_TIMEOUT	the longest silence of the answer to a creation, update or deletion once it has begun, a duration (default 30s; 0: no limit). The answer itself may take minutes.
NO_COLOR	set to anything but the empty text: tables have no colour and apply and delete show no live status line (heartbeat lines instead).
COLUMNS	the width tables are fitted to when the terminal does not tell its own.
ULVANE_PROFILE	the settings file's profile to use, as --profile.
SSL_CERT_FILE	a file of trusted certificates (PEM) used instead of the system's.
SSL_CERT_DIR	a folder of trusted certificates used instead of the system's.
https_proxy, http_proxy, no_proxy	the proxy for HTTPS (HTTP) requests, and the hosts reached without it (a comma-separated list; * for all).)txt";

// Only the first two paragraphs are entries with a tab after the file name; the one on profiles is
// plain prose. The password order listed here is the general order of kRootDescription spelled
// out: options, then variables, then the profile, then the top level.
constexpr const char* kFiles =
    R"txt(deployment.yaml	the deployment file of apply, status and delete (any name, given with -f): its format is ulvane-deployment(5); ulvane init writes a first one, and /usr/share/doc/ulvane/examples/ holds two.

~/.ulvane.yaml	the settings file when --config is not given (~/.ulvane.yml is read too): a YAML mapping with the keys base_url, username, password and api_version. Instead of password, password_file (a file whose first line is the password) or password_command (a command, run without a shell when a request needs the password, once, for at most 30 s, whose first line of output is the password) may be set, at most one of the three in one place (the top level, or a profile). The password comes from, highest first: --password, --password-stdin, ULVANE_PASSWORD, ULVANE_PASSWORD_FILE, the profile in force, the top level. A login the platform refuses is not tried again during the command. In the manifests of apply and status, the values of Kubernetes Secrets are shown as (secret, sha256:DIGEST) in --diff, the --debug trace, error texts and JSON documents; app show and app list print the platform's record as it is. A missing file is ignored; one that cannot be read or parsed is ignored with a warning on standard error, "Warning: settings file PATH is ignored: REASON" (also one named by --config); a file that was read is announced as "Using config file: PATH". Keep it readable by its owner only (chmod 600) when it holds a password, its own or a profile's.

Profiles: a mapping profiles: of names to the same four keys (e.g. profiles: {staging: {base_url: https://staging.example.com, username: ops}}) keeps several platforms in one file. --profile NAME, else ULVANE_PROFILE, else a top-level profile: key chooses one; its keys come before the top-level ones, the options and variables before both. A profile the file does not define is an error that lists the known ones. Every command that talks to the platform says on standard error which profile and base URL it uses; ulvane config view names the profile and where each value came from; ulvane config profiles lists the profiles without their passwords.)txt";

// Shared by the pages of ulvane, apply, delete and rollout, so a line that holds for only some
// commands has to name them, as those for 2 and 3 do. The signal codes follow the shells' rule of
// 128 plus the signal number: SIGINT is 2, giving 130, and SIGPIPE is 13, giving 141.
constexpr const char* kExitStatus =
    R"txt(0	the command completed (also a dry run, an empty plan or a declined confirmation), or help was shown; status --watch also when the reader of its standard output went away.
1	any failure: a usage error, an invalid base URL, a platform or transport error, a failed deployment or deletion, a --timeout that passed ("Error: deadline of 20m0s passed").
2	only with --detailed-exitcode: with apply, delete and rollout abort (together with --dry-run) the plan has actions; with status the deployment differs from the file or misses resources.
3	apply ended at a manual pause of the deployment file's rollout: the waves so far are done and apply run again goes on (see ulvane-deployment(5)).
130	apply, delete or rollout abort was ended by SIGINT or SIGTERM, or status --watch by SIGINT (Ctrl-C).
141	the reader of standard output went away (a pipe closed early, as in | head -1), as the shells report a tool ended by SIGPIPE: the command stopped quietly; apply and delete first stop as on SIGINT.)txt";

// status has a table of its own because its codes mean something else in places: a reader that
// goes away during --watch gives 0, and --wait adds reasons for 1. The 143 in the last line is 128
// plus 15, the number of SIGTERM.
constexpr const char* kStatusExitStatus =
    R"txt(0	every read succeeded (with --detailed-exitcode: and the deployment is in sync with every instance Ready; with --wait: and every instance became Ready); with --watch also when the reader of standard output went away.
1	a read failed, a usage error or another failure, or a --timeout that passed; with --wait also an instance that turned unhealthy (a state naming an error or a failure), does not exist, or is not Ready when --timeout (default 5m0s) passes, named in the error.
2	only with --detailed-exitcode: the deployment differs from the file, misses resources, or has an instance that is not Ready.
130	a --watch ended by SIGINT (Ctrl-C); after SIGTERM the shells report 143.)txt";

// The exit codes named here, 130 for Ctrl-C and 0 for a reader that went away, are also in
// kStatusExitStatus and kExitStatus; the three texts have to change together.
constexpr const char* kStatusDescription =
    R"txt(--watch [INTERVAL] loads the file once and reports again every INTERVAL until interrupted: 2s when none is given; seconds, or a duration with ms, s, m and h (500ms, 1m, 1h30m), from 100ms to a day. On a terminal the screen is redrawn, elsewhere the reports follow one another (with --output json, one document a line). A failed read does not end it. Ctrl-C ends it (exit status 130); --timeout ends it as a failure; when the reader of standard output goes away (| head -1) it ends at once with exit status 0.)txt";

// Lines indented by two spaces are commands, the same mark QuickStartPage puts before the lines of
// a code block; sentences start in the first column. A command that loses its indent would read as
// prose.
constexpr const char* kRootExamples = R"txt(Settings from the environment, then the imperative commands:

  export ULVANE_BASE_URL=https://console.example.com
  export ULVANE_USERNAME=ops ULVANE_PASSWORD=...
  ulvane app list --org acme --region EU
  ulvane app show --org acme --name web --version 1.0 --region EU --output json

The same against another platform of the settings file's profiles:

  ulvane --profile production app list --org acme --region EU

Deploy what a deployment file describes, first as a plan only:

  ulvane apply -f deployment.yaml --dry-run
  ulvane apply -f deployment.yaml --auto-approve
  ulvane delete -f deployment.yaml --auto-approve)txt";

// Used for apply alone. The prompt's text holds a closing parenthesis directly followed by a
// quote, which would end a raw string without a delimiter; the txt delimiter lets it stand as it
// is.
constexpr const char* kDeclarativeDescription =
    R"txt(The command prints the plan and asks "Do you want to proceed? (yes/no)"; only y, Y, yes or YES (the first word of the answer) goes ahead, anything else or the end of input cancels. --auto-approve skips the question.

The first SIGINT or SIGTERM stops the run after the current step (no new platform call starts, waits end at once; what the run changed is rolled back); a second one exits at once, naming the operations that may still complete on the platform. The exit status is then 130. A --timeout that passes, or the reader of standard output going away, stops the run as the first signal does (exit status 1 and 141).)txt";

// A section of its own on the apply page. The 5m0s of --health-timeout and the limit of five for
// --batch are typed here and again in kRolloutDescription; nothing derives them from the options,
// so both texts need the same edit.
constexpr const char* kApplyStrategies =
    R"txt(spec.deploymentStrategy chooses how changes are made. recreate (the default) deletes the existing instances (and the app when it changed) and creates everything afresh: every cloudlet is without the app in between. blue-green creates the new appVersion's app and instances beside the running ones, waits until every new instance is Ready, then retires the old version; until then any failure deletes what the run created. rolling does one cloudlet at a time (--batch N, up to five): create the new instance, wait until it is Ready, delete the old one there; a failure undoes the run and re-creates the old instances it deleted. Both refuse, before the prompt, a change of the app under the same appVersion (raise appVersion, or choose recreate); blue-green also refuses an instance change under the same version.

An instance is Ready when the platform says "Ready" (any letter case) and failed when its state contains Error or Fail; it is read every 2 s until --health-timeout (default 5m0s). recreate waits only with --wait.

Other versions of the app: recreate leaves them running and says so in the plan; blue-green and rolling retire them. delete -f FILE --app-version V removes version V; status -f lists them.)txt";

// The codes in the first sentence are those --detailed-exitcode gives in kExitStatus, which stands
// on the same page: 2 means that the plan has actions, not that the command failed.
constexpr const char* kApplyExamples = R"txt(Would the file change anything? 0: no, 2: yes, 1: failure:

  ulvane apply -f deployment.yaml --dry-run --detailed-exitcode

Deploy without a question, with a JSON record of the run for a pipeline:

  ulvane apply -f deployment.yaml --auto-approve --output json > run.json)txt";

// The same text goes on the app page and the instance page, so each sentence has to be true of
// both commands.
constexpr const char* kResourceDescription =
    R"txt(Here -o is --org, not the output format: a format name given to it (-o json, -o table, -o text) is taken as the organization, and a hint on standard error says so. A deletion of something the platform does not have still reports success (the platform answered 404), and a note on standard error says that nothing was there to delete.)txt";

// Not shared with apply, although much of it reads alike: the question is worded differently, and
// a first signal lets the deletions in flight finish, where apply rolls back what it changed.
constexpr const char* kDeleteDescription =
    R"txt(The command prints the plan and asks "Do you want to proceed with deletion? (yes/no)"; only y, Y, yes or YES (the first word of the answer) goes ahead, anything else or the end of input cancels. --auto-approve skips the question.

The instances are deleted one at a time in the plan's order, then the app. With --parallel N (1 to 5, default 1) up to N instances are deleted at once, each worker taking the next one of the plan, and the app after all of them; the log and the report list the deletions in the order they ended, and the estimate counts rounds of N. The first failure starts no further deletion: those in flight finish and are reported, the app stays.

The first SIGINT or SIGTERM stops the run after the deletions in flight (no new one starts); a second one exits at once, naming the operations that may still complete on the platform. The exit status is then 130. A --timeout that passes, or the reader of standard output going away, stops the run as the first signal does (exit status 1 and 141).)txt";

// Opens with a command instead of a sentence, so the two spaces right after the parenthesis belong
// to the text and must stay.
constexpr const char* kDeleteExamples = R"txt(  ulvane delete -f deployment.yaml --dry-run
  ulvane delete -f deployment.yaml --auto-approve

A large deployment, five deletions at a time:

  ulvane delete -f deployment.yaml --auto-approve --parallel 5)txt";

// Stands on the page of rollout but describes its abort subcommand. It leans on kApplyStrategies
// for what blue-green and rolling do, and on the WAVES section of the deployment file's page for
// the waves.
constexpr const char* kRolloutDescription =
    R"txt(rollout abort takes a rollout of a deployment file's waves back (see WAVES in ulvane-deployment(5)). It reads the app's versions and their instances in each region of the file from the platform; nothing is kept on disk. On each of the file's cloudlets that runs the file's appVersion, the version the rest of the file's cloudlets run is started beside it, waited for until Ready (--health-timeout, default 5m0s), and only then is the file's version retired there; at the end the file's app is retired (in each region), unless instances of it remain on cloudlets the file does not name. The cloudlets that never got the file's version are not touched. The file's strategy carries it out when it is blue-green or rolling (rolling: --batch N cloudlets at a time, 1 to 5), blue-green for a recreate file.

It prints the plan and asks "Do you want to proceed? (yes/no)" as apply does (--auto-approve, --dry-run, --output json or table). A failure before anything is retired removes what the run started; a retirement that fails leaves the old version serving and names what remains. After a successful run the versions are read again (--no-verify skips this). It changes nothing and fails when no cloudlet of the file runs its version, when no other version runs on its cloudlets, or when they run more than one other version (named in the error).

The first SIGINT or SIGTERM stops the run after the current step and rolls back what it started; a second one exits at once. The exit status is then 130.)txt";

// Picks up where apply leaves off: exit status 3 is the manual pause listed in kExitStatus.
constexpr const char* kRolloutExamples =
    R"txt(After apply stopped at a manual pause (exit status 3), look, then take the canary back:

  ulvane status -f deployment.yaml
  ulvane rollout abort -f deployment.yaml --dry-run
  ulvane rollout abort -f deployment.yaml --auto-approve)txt";

// The indented lines are for bash, zsh and fish in turn; the first two load the script into the
// running shell, the last writes it to a file.
constexpr const char* kCompletionDescription =
    R"txt(The Debian package installs the scripts where the shells look for them; elsewhere, load one by hand:

  source <(ulvane completion bash)
  source <(ulvane completion zsh)
  ulvane completion fish > ~/.config/fish/completions/ulvane.fish)txt";

// The option names are typed by hand, while the page itself is made from the emulator's command
// line, so a renamed option has to be followed up here.
constexpr const char* kEmulatorDescription =
    R"txt(The emulator keeps apps and instances in memory and answers the platform's API on 127.0.0.1 (by default on a free port). Once it accepts connections it prints "listening on URL" on standard output; it logs one line per request on standard error (unless --quiet) and stops cleanly on SIGINT or SIGTERM.

Faults can be injected (--fail-first, --fail-rate, --drop-rate, --truncate-rate, --create-error, --refuse-create, --refuse-delete) to try what a client does when the platform misbehaves. New instances can take time to start (--ready-after), never become Ready (--never-ready) or fail (--fail-ready), to try the health checks of the strategies.)txt";

// In a raw string the backslash and n after secret stay two characters, and the backslash at a
// line's end does not join the lines, so the reader sees the shell commands exactly as they are to
// be typed.
constexpr const char* kEmulatorExamples = R"txt(  printf 'demo:secret\n' > users && chmod 600 users
  ulvane-emulator --users users --listen 127.0.0.1:8080 &
  ULVANE_BASE_URL=http://127.0.0.1:8080 ULVANE_USERNAME=demo ULVANE_PASSWORD=secret \
    ulvane apply -f deployment.yaml --auto-approve)txt";

// Kept apart from kExitStatus because the numbers differ: a usage error is 2 here, but 1 for
// ulvane, where 2 belongs to --detailed-exitcode.
constexpr const char* kEmulatorExitStatus = R"txt(0	stopped by SIGINT or SIGTERM, or help was shown.
1	it could not read the --state file or listen, or could not write the --state file at the end.
2	a usage error.)txt";

// The examples shown on ulvane-deployment(5): files of examples/, installed beside the page.
constexpr std::pair<const char*, const char*> kDeploymentExamples[] = {
    {"deployment.yaml",
     "A Kubernetes app on three cloudlets, with two outbound rules (deployment.yaml; its manifest is "
     "guestbook.yaml in the same folder):"},
    {"docker-deployment.yaml", "A container image on two cloudlets (docker-deployment.yaml):"},
};

// Reads a whole file in binary mode, so line ends arrive unchanged. A file that cannot be opened
// gives an error naming its path, which AllManualPages hands on to its caller.
Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The test is on the input stream, not on text: copying an empty file inserts no character and
  // sets the fail bit of text, yet an empty file is a valid result. A failed open has already set
  // the fail bit of in.
  if (!in) return Fail(Errorf("cannot read {}", path.string()));
  return text.str();
}

// Inline Markdown as plain text: `code` and [text](link) read as their text.
std::string plainInline(std::string_view line) {
  // One pass from left to right: each character is dropped, copied, or, at the start of a link,
  // replaced together with the whole link by the link's text.
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Backticks are dropped one by one without looking for a partner, so `ulvane apply` becomes
    // ulvane apply.
    if (c == '`') continue;
    if (c == '[') {
      // A link needs both the middle "](" and a later closing parenthesis. If either is not found,
      // end is npos and the bracket is copied like other characters, so a lone [--wait] keeps its
      // brackets.
      const auto close = line.find("](", i);
      const auto end = close == std::string_view::npos ? close : line.find(')', close);
      if (end != std::string_view::npos) {
        // The link's text goes through the same function, so code inside it loses its backticks
        // too. The recursion ends because the piece passed on is always shorter than the line. In
        // "see [the docs](a.md)." i is 4 and close is 13, so 13 - 4 - 1 = 8 characters are taken:
        // the docs.
        out += plainInline(line.substr(i + 1, close - i - 1));
        // Sets i on the closing parenthesis; the loop's own increment then steps past it. In the
        // example above i becomes 19 and the next character read is the full stop at 20.
        i = end;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Works on its own copy of the text, byte by byte. The cast to unsigned char is needed because
// std::toupper is undefined for negative values other than EOF, which bytes above 127 can be where
// char is signed.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Reads the Markdown line by line with two pieces of state: whether a code block is open, and the
// last section of the list, which receives the text.
cli::ManualPage QuickStartPage(std::string_view markdown, const ManualInfo& info) {
  // The list starts with one section so that sections.back() is valid from the first line on;
  // whatever comes before the first "## " heading lands in DESCRIPTION.
  std::vector<ManualSection> sections{{"DESCRIPTION", ""}};
  bool code = false;
  // The outer braces matter: with parentheses in their place this line would declare a function
  // named lines instead of a stream.
  std::istringstream lines{std::string(markdown)};
  for (std::string line; std::getline(lines, line);) {
    // Tested before the code branch, since a closing fence would otherwise be taken as one more
    // line of code and the block would never end. The fence line itself is dropped, along with a
    // language name after it, and leaves an empty line before and after the block.
    if (line.starts_with("```")) {
      code = !code;
      sections.back().text += "\n";
      continue;
    }
    // Comes before the heading tests, so a shell comment such as "# install" inside a block is
    // kept as typed and not dropped as a title.
    if (code) {
      // Two spaces mark a line shown as typed; an empty one keeps the block together.
      sections.back().text += "  " + line + "\n";
    } else if (line.starts_with("## ")) {
      // Cuts the three characters "## " and makes the new section the last one, so the lines that
      // follow go to it. "## Install `ulvane`" gives INSTALL ULVANE.
      sections.push_back({upper(plainInline(line.substr(3))), ""});
    } else if (!line.starts_with("# ")) {
      // Reached by ordinary text and empty lines; a "# " title is left out, as the page has its
      // own name. std::getline removed the line end, so it is added back.
      sections.back().text += plainInline(line) + "\n";
    }
  }
  // The page's name, section number and one-line summary are fixed here; only the sections come
  // from the Markdown.
  return cli::WrittenPage("ulvane-quickstart", 7,
                          "from installing ulvane to a first deployment and a pipeline", sections, info);
}

// Gathers the handwritten texts first, then collects the pages in this order: the command tree's,
// the emulator's, ulvane-deployment(5) and ulvane-quickstart(7). It is all or nothing: if an
// example or the quick start cannot be read, the caller gets the error and no pages.
Result<std::vector<cli::ManualPage>> AllManualPages(const ManualSources& sources) {
  ManualInfo info;
  // Date and version are taken as the caller gives them; no clock is read here. Version 0.1.0
  // makes the source "ulvane 0.1.0".
  info.date = sources.date;
  info.source = "ulvane " + sources.version;
  // The keys of extra are page names: ulvane, or ulvane, a dash and the command. They are plain
  // strings that the compiler cannot check against the command tree, so a renamed command needs
  // its key changed here. All entries have to be set before the pages are rendered below, because
  // info is passed along there.
  info.extra["ulvane"] = {ManualSection{"DESCRIPTION", kRootDescription},
                          ManualSection{"ENVIRONMENT", kEnvironment}, ManualSection{"FILES", kFiles},
                          ManualSection{"EXIT STATUS", kExitStatus},
                          ManualSection{"EXAMPLES", kRootExamples}};
  info.extra["ulvane-apply"] = {
      ManualSection{"DESCRIPTION", kDeclarativeDescription}, ManualSection{"STRATEGIES", kApplyStrategies},
      ManualSection{"EXIT STATUS", kExitStatus}, ManualSection{"EXAMPLES", kApplyExamples}};
  info.extra["ulvane-delete"] = {ManualSection{"DESCRIPTION", kDeleteDescription},
                                 ManualSection{"EXIT STATUS", kExitStatus},
                                 ManualSection{"EXAMPLES", kDeleteExamples}};
  info.extra["ulvane-app"] = {ManualSection{"DESCRIPTION", kResourceDescription}};
  info.extra["ulvane-instance"] = {ManualSection{"DESCRIPTION", kResourceDescription}};
  info.extra["ulvane-status"] = {ManualSection{"DESCRIPTION", kStatusDescription},
                                 ManualSection{"EXIT STATUS", kStatusExitStatus}};
  info.extra["ulvane-rollout"] = {ManualSection{"DESCRIPTION", kRolloutDescription},
                                  ManualSection{"EXIT STATUS", kExitStatus},
                                  ManualSection{"EXAMPLES", kRolloutExamples}};
  info.extra["ulvane-completion"] = {ManualSection{"DESCRIPTION", kCompletionDescription}};
  info.extra["ulvane-emulator"] = {ManualSection{"DESCRIPTION", kEmulatorDescription},
                                   ManualSection{"EXIT STATUS", kEmulatorExitStatus},
                                   ManualSection{"EXAMPLES", kEmulatorExamples}};

  std::vector<cli::ManualPage> pages;
  // Assigns the whole list, so this has to stay ahead of each push_back; pages added earlier would
  // be lost. The callback writes to a local by reference and the code below relies on it having
  // run when the call returns.
  cli::VisitCommandTree([&](const CLI::App& root) { pages = cli::CommandManualPages(root, info); });
  emulator::DescribeCommandLine([&](const CLI::App& app) {
    // The page is completed by appending roff source. A roff request counts only at the start of a
    // line, so this relies on the rendered source ending with a line break. The BR request
    // alternates bold and roman: ulvane in bold, (1) in roman.
    auto page = cli::ProgramManualPage(app, info);
    // The emulator is a companion of ulvane: its page points back.
    page.source += ".SH \"SEE ALSO\"\n.BR ulvane (1)\n";
    pages.push_back(std::move(page));
  });
  std::vector<cli::ManualExample> examples;
  // The table's order is the order in which the examples are handed to the page.
  for (const auto& [file, title] : kDeploymentExamples) {
    // The table holds bare file names, joined here to the folder the caller named.
    auto text = readFile(sources.examples / file);
    if (!text) return Fail(text.error());
    // The text can be moved out because the result holding it ends with this turn of the loop.
    examples.push_back({title, std::move(*text)});
  }
  pages.push_back(cli::DeploymentManualPage(info, examples));
  auto quickstart = readFile(sources.quickstart);
  if (!quickstart) return Fail(quickstart.error());
  // The dereference is valid only after the check above; the page is built from the file's text
  // while quickstart still holds it.
  pages.push_back(QuickStartPage(*quickstart, info));
  return pages;
}

}  // namespace ulvane::packaging
