/*
 * Turns the emulator's command-line arguments into a checked Settings value, with small text
 * parsers for durations, users and fault rules. CLI11 first writes a value either straight into
 * Settings or, when more work is needed, into a RawOptions. ParseCommandLine then converts the raw
 * values step by step and returns at the first error. A help or version request returns early
 * instead, with the text to print and the raw values still unconverted. DescribeCommandLine builds
 * the same option set without parsing, so what it shows stays in step with what the parser
 * accepts.
 */
#include "tools/emulator/command_line.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/format.hpp"

namespace ulvane::emulator {

Result<Millis> ParseDuration(std::string_view text) {
  // The leading :: matters: without it the name would find this function itself and recurse
  // without end.
  auto d = ::ulvane::ParseDuration(text);
  if (!d) return Fail(d.error());
  // Rounds to the nearest millisecond, a tie going to the even one, so a positive duration below
  // half a millisecond becomes zero.
  return std::chrono::round<Millis>(*d);
}

Result<std::pair<std::string, std::string>> ParseUser(std::string_view text) {
  const auto colon = text.find(':');
  // Only the name must be non-empty: "bob:" gives an empty password, while ":pw" and "bob" are
  // refused.
  if (colon == std::string_view::npos || colon == 0) {
    // The text may hold a password: it is not repeated.
    return Fail("a user must be given as NAME:PASSWORD with a non-empty name");
  }
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Adds to `users` rather than replacing it, and a repeated name takes the later password. When a
// line fails, the users read before it stay in the map.
Result<void> ParseUsersText(std::string_view text, std::map<std::string, std::string>& users) {
  std::size_t lineNo = 0;
  while (!text.empty()) {
    // Skipped lines count too, so the number in an error matches the line in the file.
    lineNo++;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline the last line runs to the end of the text, and the rest becomes
    // empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Drops the carriage return of a CRLF line ending, which would otherwise become part of the
    // password. Other white space is kept as written.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto user = ParseUser(line);
    if (!user) return Fail(fmt::format("line {}: {}", lineNo, user.error().Message()));
    users[user->first] = user->second;
  }
  return Ok();
}

Result<FaultRule> ParseFaultRule(std::string_view text) {
  FaultRule rule;
  // Splits at the last colon, so "a:b:3" is target "a:b" with count 3. A target that holds a colon
  // therefore needs a count: "a:b" alone fails, because "b" is read as the count. Without a colon
  // the whole text is the target and the count keeps its default of -1, which means every time.
  const auto colon = text.rfind(':');
  rule.target = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) {
    const std::string_view n = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), rule.count);
    // The comparison with `end` refuses trailing text such as "3x", and `ec` a number too large
    // for an int. from_chars accepts a minus sign, so the sign is checked here: -1 can't be
    // written as a count, but 0 can.
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || rule.count < 0) {
      return Fail(fmt::format("invalid fault rule \"{}\": want TARGET or TARGET:COUNT", text));
    }
  }
  if (rule.target.empty()) return Fail(fmt::format("invalid fault rule \"{}\": empty target", text));
  return rule;
}

constexpr const char* kDescription = "ulvane-emulator: a local, in-memory platform speaking the ulvane API";

namespace {

// The option values as written, before they are checked and converted into Settings.
struct RawOptions {
  // Duration defaults are kept as text so that they pass through the same parser as values from
  // the user.
  std::string listen = "127.0.0.1:0", latency = "0", terminating = "0", lifetime = "1h", usersFile;
  std::vector<std::string> users, createErrors, refuseCreates;
  std::string format = "stream";
  std::uint64_t seed = 0;
  // Owned by the CLI::App, so it is valid only as long as that app lives.
  CLI::Option* seedOpt = nullptr;
  std::string createDuration = "0", deleteDuration = "0", progressInterval = "2s";
  std::vector<std::string> loseAnswers;
  std::vector<std::string> dropBeforeStatus;
  // Empty means the option was not given, which differs from "0".
  std::string forgetTokensAfter;
  bool version = false;
  std::vector<std::string> refuseDeletes;
  std::string readyAfter = "0";
};

// The options keep references to `s` and `raw`, so both must stay alive and in place while `app`
// is parsed. Defaults shown in the help are captured as an option is defined, so they must be set
// in the structs before this call.
void defineOptions(CLI::App& app, Settings& s, RawOptions& raw) {
  app.add_option("--listen", raw.listen, "address to listen on, ADDR:PORT (port 0 picks a free port)")
      ->capture_default_str();
  app.add_option("--tls-cert", s.server.tlsCert, "certificate file (PEM): serve HTTPS");
  app.add_option("--tls-key", s.server.tlsKey, "private key file (PEM) of the certificate");
  app.add_option("--user", raw.users,
                 "a user NAME:PASSWORD (repeatable; visible in the process list, prefer --users)");
  app.add_option("--users", raw.usersFile, "file with one NAME:PASSWORD a line");
  app.add_option("--token-lifetime", raw.lifetime, "how long a login token is accepted")
      ->capture_default_str();
  app.add_option("--latency", raw.latency, "delay of every operation request, e.g. 20ms")
      ->capture_default_str();
  app.add_option("--fail-status", s.emulator.failStatus, "status of injected failures")
      ->capture_default_str();
  app.add_option("--fail-first", s.emulator.failFirst, "fail the first N operation requests")
      ->capture_default_str();
  // The range includes both ends, and a value outside it fails during the parse, so the rates need
  // no check afterwards.
  app.add_option("--fail-rate", s.emulator.failRate, "fail each operation request with this probability")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--drop-rate", s.emulator.dropRate, "drop the connection of a request with this probability")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--truncate-rate", s.emulator.truncateRate,
                 "cut the body of a show answer halfway with this probability")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--terminating", raw.terminating,
                 "after an instance deletion, refuse creations on its cloudlet for this long (\"is being "
                 "terminated\")")
      ->capture_default_str();
  app.add_option("--create-error", raw.createErrors,
                 "instance creations of app APP answer a stream with \"CreateError\" (APP or APP:COUNT)");
  app.add_option("--refuse-create", raw.refuseCreates,
                 "instance creations on cloudlet NAME are refused with 400 (NAME or NAME:COUNT)");
  app.add_option("--refuse-delete", raw.refuseDeletes,
                 "instance deletions on cloudlet NAME are refused with 400 (NAME or NAME:COUNT)");
  app.add_option("--lose-answer", raw.loseAnswers,
                 "creations and deletions of app NAME or on cloudlet NAME are carried out, then their answer "
                 "is lost (NAME or NAME:COUNT)");
  app.add_option(
      "--drop-before-status", raw.dropBeforeStatus,
      "creations and deletions of app NAME or on cloudlet NAME are carried out, then the connection "
      "closes before any byte of the answer (NAME or NAME:COUNT)");
  app.add_option("--forget-tokens-after", raw.forgetTokensAfter,
                 "this long after the start, forget every token issued so far, as a restart does");
  app.add_option("--create-duration", raw.createDuration,
                 "how long creations of apps and instances take, their answer streaming progress meanwhile")
      ->capture_default_str();
  app.add_option("--delete-duration", raw.deleteDuration, "how long deletions of apps and instances take")
      ->capture_default_str();
  app.add_option("--progress-interval", raw.progressInterval,
                 "time between two progress lines of an operation")
      ->capture_default_str();
  app.add_option("--ready-after", raw.readyAfter,
                 "a created instance reports \"Creating\" for this long, then \"Ready\"")
      ->capture_default_str();
  // This list and the next hold plain names that go straight into the settings. No count is split
  // off: "web:3" is taken whole as the name.
  app.add_option("--never-ready", s.emulator.neverReady,
                 "instances of app version NAME or on cloudlet NAME stay \"Creating\" (repeatable)");
  app.add_option("--fail-ready", s.emulator.failReady,
                 "instances of app version NAME or on cloudlet NAME turn to \"CreateError\" (repeatable)");
  raw.seedOpt = app.add_option("--seed", raw.seed, "seed of the random faults");
  app.add_option("--format", raw.format, "answer body format")
      ->check(CLI::IsMember({"stream", "array"}))
      ->capture_default_str();
  app.add_option("--state", s.stateFile,
                 "load the store from FILE at start (when it exists), write it on exit");
  app.add_option("--max-body", s.emulator.maxBodyBytes, "largest accepted request body in bytes")
      ->capture_default_str();
  app.add_option("--threads", s.server.threads, "worker threads (each serves one open connection)")
      ->capture_default_str();
  app.add_flag("--quiet", s.quiet, "no request log on standard error");
  app.add_flag("--version", raw.version, "print the version of ulvane-emulator and exit");
}

}  // namespace

// The app refers to locals of this function, so `visit` must not keep it, or a pointer into it,
// after returning.
void DescribeCommandLine(const std::function<void(const CLI::App&)>& visit) {
  CLI::App app{kDescription, "ulvane-emulator"};
  Settings s;
  RawOptions raw;
  defineOptions(app, s, raw);
  visit(app);
}

Result<Settings> ParseCommandLine(const std::vector<std::string>& args) {
  Settings s;
  CLI::App app{kDescription, "ulvane-emulator"};
  RawOptions raw;
  defineOptions(app, s, raw);
  // These names bind by position to the fields of RawOptions. Adding or removing a field stops
  // this from compiling, but swapping two fields of the same type compiles and silently exchanges
  // two options.
  auto& [listen, latency, terminating, lifetime, usersFile, users, createErrors, refuseCreates, format, seed,
         seedOpt, createDuration, deleteDuration, progressInterval, loseAnswers, dropBeforeStatus,
         forgetTokensAfter, version, refuseDeletes, readyAfter] = raw;
  // CLI11 takes arguments from the back of the vector, so this overload of parse expects them in
  // reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    s.helpShown = true;
    s.helpText = app.help();
    return s;
  } catch (const CLI::ParseError& e) {
    return Fail(std::string(e.what()));
  }
  // Comes before the conversions below, so a malformed --listen doesn't stop --version. An error
  // found by CLI11 itself still does.
  if (version) {
    s.helpShown = true;
    s.helpText = "ulvane-emulator " ULVANE_EMULATOR_VERSION "\n";
    return s;
  }

  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then removed to leave "::1". The host
  // "[]" ends up empty and is refused below.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("--listen {}: want ADDR:PORT", listen));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = listen.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), s.server.port);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      s.server.port < 0 || s.server.port > 65535) {
    return Fail(fmt::format("--listen {}: want ADDR:PORT", listen));
  }
  s.server.host = host;
  // Both empty or both set passes; one without the other is an error.
  if (s.server.tlsCert.empty() != s.server.tlsKey.empty()) {
    return Fail("--tls-cert and --tls-key go together");
  }
  for (const auto& u : users) {
    auto user = ParseUser(u);
    if (!user) return Fail("--user: " + user.error().Message());
    s.emulator.users[user->first] = user->second;
  }
  // Read after the --user values into the same map, so for a name given in both places the
  // password from the file wins.
  if (!usersFile.empty()) {
    std::ifstream in(usersFile, std::ios::binary);
    if (!in) return Fail(fmt::format("--users {}: cannot read the file", usersFile));
    std::stringstream text;
    text << in.rdbuf();
    if (auto r = ParseUsersText(text.str(), s.emulator.users); !r) {
      return Fail(fmt::format("--users {}: {}", usersFile, r.error().Message()));
    }
  }
  // Pairs an option's raw text with the setting it fills. A new duration option needs a row here,
  // or its text is never converted.
  struct {
    const char* name;
    const std::string& text;
    Millis& out;
  } durations[] = {{"--latency", latency, s.emulator.latency},
                   {"--terminating", terminating, s.emulator.terminatingWindow},
                   {"--token-lifetime", lifetime, s.emulator.tokenLifetime},
                   {"--create-duration", createDuration, s.emulator.createDuration},
                   {"--delete-duration", deleteDuration, s.emulator.deleteDuration},
                   {"--progress-interval", progressInterval, s.emulator.progressInterval},
                   {"--ready-after", readyAfter, s.emulator.readyAfter}};
  for (auto& d : durations) {
    auto v = ParseDuration(d.text);
    if (!v) return Fail(fmt::format("{}: {}", d.name, v.error().Message()));
    d.out = *v;
  }
  for (const auto& r : createErrors) {
    auto rule = ParseFaultRule(r);
    if (!rule) return Fail("--create-error: " + rule.error().Message());
    s.emulator.createErrors.push_back(*rule);
  }
  for (const auto& r : loseAnswers) {
    auto rule = ParseFaultRule(r);
    if (!rule) return Fail("--lose-answer: " + rule.error().Message());
    s.emulator.loseAnswers.push_back(*rule);
  }
  for (const auto& r : dropBeforeStatus) {
    auto rule = ParseFaultRule(r);
    if (!rule) return Fail("--drop-before-status: " + rule.error().Message());
    s.emulator.dropBeforeStatus.push_back(*rule);
  }
  // Kept out of the table above because the setting is optional: it stays unset unless the option
  // is given, while "0" sets it to zero.
  if (!forgetTokensAfter.empty()) {
    auto v = ParseDuration(forgetTokensAfter);
    if (!v) return Fail("--forget-tokens-after: " + v.error().Message());
    s.emulator.forgetTokensAfter = *v;
  }
  for (const auto& r : refuseCreates) {
    auto rule = ParseFaultRule(r);
    if (!rule) return Fail("--refuse-create: " + rule.error().Message());
    s.emulator.refuseCreates.push_back(*rule);
  }
  for (const auto& r : refuseDeletes) {
    auto rule = ParseFaultRule(r);
    if (!rule) return Fail("--refuse-delete: " + rule.error().Message());
    s.emulator.refuseDeletes.push_back(*rule);
  }
  // Tests the rounded value, so a tiny positive interval that became zero is refused as well.
  if (s.emulator.progressInterval <= Millis::zero()) return Fail("--progress-interval: must be above 0");
  if (s.emulator.failStatus < 100 || s.emulator.failStatus > 599)
    return Fail("--fail-status: want 100 to 599");
  // The option converts to true when it was given, so "--seed 0" is a real seed. Otherwise the
  // setting stays empty and the emulator draws its own.
  if (*seedOpt) s.emulator.seed = seed;
  // The IsMember check has already limited the text to "stream" or "array", so anything but
  // "array" means a stream.
  s.emulator.arrayFormat = format == "array";
  return s;
}

}  // namespace ulvane::emulator
