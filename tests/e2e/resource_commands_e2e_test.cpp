// The real ulvane binary's resource commands (they report failures on standard output) against the real
// emulator, both API versions: the whole life of an app, authentication and secrecy, HTTPS, retries of the
// transport.
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The full key of one app plus its region, enough for create, show and delete alike.
const std::vector<std::string> kApp = {"--org",     "acme", "--name",   "web",
                                       "--version", "1.0",  "--region", "EU"};

// Puts a command line together: {"app", "show"} with kApp and "v1" gives app show --org acme ...
// --region EU --api-version v1.
std::vector<std::string> cmd(std::vector<std::string> words, const std::vector<std::string>& more,
                             const std::string& version) {
  words.insert(words.end(), more.begin(), more.end());
  words.insert(words.end(), {"--api-version", version});
  return words;
}

// "paris" gives the instance web-paris on cloudlet paris, so instances on different cloudlets also
// differ in name.
std::vector<std::string> instanceArgs(const std::string& cloudlet) {
  return {"--org",  "acme",           "--name",  "web-" + cloudlet, "--cloudlet",
          cloudlet, "--cloudlet-org", "edgeops", "--region",        "EU"};
}

// The parameter is the API version. Tests that do not depend on it use E2ETest directly and run
// once.
class ResourceCommands : public E2ETest, public ::testing::WithParamInterface<std::string> {};

// libcurl and the libraries it needs are loaded only by a command that sends a request: help
// starts without them. The dynamic loader's own trace tells what was loaded.
TEST_F(E2ETest, LibcurlIsLoadedOnlyToSendARequest) {
  // The loader writes this trace to standard error, so the checks look at `err`.
  const std::map<std::string, std::string> trace = {{"LD_DEBUG", "files"}};
  auto help = Ulvane({"--help"}, trace);
  ASSERT_EQ(help.exitCode, 0) << Describe(help);
  EXPECT_THAT(help.err, HasSubstr("libc.so.6"));  // the trace is there
  EXPECT_THAT(help.err, Not(HasSubstr("libcurl")));

  StartEmulator();
  auto list = Ulvane({"app", "list", "--org", "acme", "--region", "EU"}, trace);
  ASSERT_EQ(list.exitCode, 0) << Describe(list);
  // Also shows that the trace does name libcurl when it is loaded, without which the check on help
  // would prove little.
  EXPECT_THAT(list.err, HasSubstr("libcurl.so.4"));
}

// One emulator serves all steps, and each step builds on the store the last one left. The
// command's exit code and output show the client's side, State() the server's. ASSERT stands where
// later steps make no sense after a failure.
TEST_P(ResourceCommands, TheLifeOfAnAppWithTheStoreCheckedAfterEveryStep) {
  const std::string v = GetParam();
  StartEmulator({"--user", "demo:x"});
  const std::map<std::string, std::string> login = {{"ULVANE_USERNAME", "demo"}, {"ULVANE_PASSWORD", "x"}};

  auto r = Ulvane(cmd({"app", "create"}, kApp, v), login);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(r.out, "Application created successfully\n");
  auto state = Emu().State();
  ASSERT_EQ(state.Apps.size(), 1u);
  EXPECT_EQ(state.Apps[0].App.Key.Name, "web");
  EXPECT_EQ(state.Apps[0].Region, "EU");

  // The same key again: the server refuses it with 409 and the command exits with 1.
  r = Ulvane(cmd({"app", "create"}, kApp, v), login);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("409"));
  EXPECT_THAT(r.out, HasSubstr("already exists"));

  r = Ulvane(cmd({"app", "show"}, kApp, v), login);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Name:web Version:1.0"));

  for (const char* cloudlet : {"munich", "paris"}) {
    auto args = instanceArgs(cloudlet);
    // These describe the app to run and its size, which only create needs; show and delete find
    // the instance by instanceArgs alone.
    args.insert(args.end(), {"--app", "web", "--version", "1.0", "--flavor", "m4.small"});
    r = Ulvane(cmd({"instance", "create"}, args, v), login);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.out, "Application instance created successfully\n");
  }
  state = Emu().State();
  ASSERT_EQ(state.Instances.size(), 2u);
  // Checks only what both instances have in common, so their order in the store does not matter.
  for (const auto& i : state.Instances) {
    EXPECT_EQ(i.AppInst.Flavor.Name, "m4.small");
    EXPECT_EQ(i.AppInst.AppKey.Name, "web");
    EXPECT_EQ(i.AppInst.State, "Ready");
  }

  r = Ulvane(cmd({"instance", "show"}, instanceArgs("paris"), v), login);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Name:web-paris"));

  // Both instances still refer to the app, so the server must refuse and keep it.
  r = Ulvane(cmd({"app", "delete"}, kApp, v), login);
  EXPECT_EQ(r.exitCode, 1) << "an app with instances stays";
  EXPECT_THAT(r.out, HasSubstr("in use"));
  EXPECT_EQ(Emu().State().Apps.size(), 1u);

  // The instances have to go first; only then does the delete of the app below succeed.
  for (const char* cloudlet : {"munich", "paris"}) {
    r = Ulvane(cmd({"instance", "delete"}, instanceArgs(cloudlet), v), login);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
  }
  EXPECT_TRUE(Emu().State().Instances.empty());
  r = Ulvane(cmd({"instance", "show"}, instanceArgs("paris"), v), login);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("resource not found"));

  r = Ulvane(cmd({"app", "delete"}, kApp, v), login);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Emu().State().Apps.empty());
  // Showing one missing app is a failure, unlike listing an organization that has none.
  r = Ulvane(cmd({"app", "show"}, kApp, v), login);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("resource not found"));
}

TEST_P(ResourceCommands, LoginFailuresAndNoSecretInAnyOutput) {
  const std::string v = GetParam();
  // Has to run before the emulator starts, since it writes the file that --users names.
  const std::string password = MakeUser();
  StartEmulator({"--users", UsersFile()});
  // The form of a session token, 64 hex digits. The password has only 24 in a row, so it cannot
  // match by itself.
  const std::regex token("[0-9a-f]{64}");

  // One added character makes the password wrong while the user name stays valid.
  auto wrong = Ulvane(cmd({"app", "list"}, {"--org", "acme", "--region", "EU"}, v),
                      {{"ULVANE_USERNAME", "demo"}, {"ULVANE_PASSWORD", password + "x"}});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_THAT(wrong.out, HasSubstr("login failed with status 401: invalid username or password"));

  // No credentials in the environment: the 401 now answers the request itself instead of a login.
  auto none = Ulvane(cmd({"app", "list"}, {"--org", "acme", "--region", "EU"}, v));
  EXPECT_EQ(none.exitCode, 1) << "without credentials the platform refuses";
  EXPECT_THAT(none.out, HasSubstr("401"));

  // The debug run matters most, since it prints the HTTP traffic, where a password or token would
  // show up.
  for (bool debug : {false, true}) {
    std::vector<std::string> args = cmd({"app", "create"}, kApp, v);
    if (debug) args.push_back("--debug");
    auto r = Ulvane(args, Credentials());
    EXPECT_EQ(r.exitCode, debug ? 1 : 0) << Describe(r);  // the second run meets the first's app
    if (debug) {
      EXPECT_THAT(r.err, HasSubstr("=== HTTP REQUEST ==="));
      EXPECT_THAT(r.out, HasSubstr("409"));
    }
    // Both streams are searched in both runs, because failures go to standard output and the debug
    // text to standard error.
    for (const auto* s : {&r.out, &r.err}) {
      EXPECT_THAT(*s, Not(HasSubstr(password)));
      EXPECT_FALSE(std::regex_search(*s, token)) << "a token appeared in\n" << *s;
    }
  }
  // The emulator sees the password at login, so its own log is checked as well.
  EXPECT_THAT(Emu().Log(), Not(HasSubstr(password)));
}

// A self-signed certificate for 127.0.0.1 and its key, made by the openssl program in `dir`.
std::pair<std::string, std::string> makeCertificate(const std::filesystem::path& dir) {
  // Both files lie in the test's folder and go away with it.
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ulvane::testing::ProcessOptions o;
  // -nodes leaves the key without a passphrase, so the server can load it unattended. The
  // subjectAltName is needed because clients check an IP address against an IP entry there.
  o.args = {"req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            key,
            "-out",
            cert,
            "-days",
            "1",
            "-subj",
            "/CN=127.0.0.1",
            "-addext",
            "subjectAltName=IP:127.0.0.1"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  auto made = ulvane::testing::RunProcess("/usr/bin/openssl", o);
  EXPECT_EQ(made.exitCode, 0) << made.err;
  // Certificate first, then key; callers unpack the pair in this order.
  return {cert, key};
}

TEST_P(ResourceCommands, HttpsWithATrustedCertificateAndTheFailureWithout) {
  const std::string v = GetParam();
  const auto [cert, key] = makeCertificate(Dir());
  StartEmulator({"--tls-cert", cert, "--tls-key", key});
  ASSERT_THAT(Emu().URL(), ::testing::StartsWith("https://127.0.0.1:"));
  // A self-signed certificate is its own issuer, so naming it as the CA file is enough to trust
  // it.
  auto trusted = Ulvane(cmd({"app", "create"}, kApp, v), {{"SSL_CERT_FILE", cert}});
  ASSERT_EQ(trusted.exitCode, 0) << Describe(trusted);
  // Works over HTTPS because the test's own client skips the certificate check.
  EXPECT_EQ(Emu().State().Apps.size(), 1u);

  // Not trusted: the handshake fails on every attempt (the transport retries it like any
  // transport failure) and the TLS failure is named.
  auto untrusted = Ulvane(cmd({"app", "show"}, kApp, v), {{"SSL_CERT_FILE", (Dir() / "none.pem").string()}});
  // none.pem is never created, so nothing vouches for the emulator's certificate.
  EXPECT_EQ(untrusted.exitCode, 1);
  EXPECT_THAT(untrusted.out, HasSubstr("giving up after 4 attempt(s)"));
  EXPECT_THAT(untrusted.out, ::testing::ContainsRegex("SSL|certificate"));
}

// OpenSSL's system configuration (here from OPENSSL_CONF) governs every TLS connection, though it is
// read only once a request may use TLS: one that allows only ciphers the server does not offer fails
// a request to a trusted server.
TEST_F(E2ETest, TheSystemTlsConfigurationApplies) {
  const auto [cert, key] = makeCertificate(Dir());
  StartEmulator({"--tls-cert", cert, "--tls-key", key});
  // Each section names the next: init, ssl, ciphers. CipherString covers TLS up to 1.2 and
  // Ciphersuites covers 1.3; both are set, so that neither version is left with a cipher in
  // common.
  const std::string conf = WriteFile("openssl.cnf",
                                     "openssl_conf = init\n"
                                     "[init]\n"
                                     "ssl_conf = ssl\n"
                                     "[ssl]\n"
                                     "system_default = ciphers\n"
                                     "[ciphers]\n"
                                     "CipherString = aNULL\n"
                                     "Ciphersuites = TLS_AES_128_CCM_8_SHA256\n");
  const std::vector<std::string> list = {"app", "list", "--org", "acme", "--region", "EU"};
  // The same command without the configuration has to work first, so that the failure below can be
  // put down to OPENSSL_CONF.
  auto allowed = Ulvane(list, {{"SSL_CERT_FILE", cert}});
  ASSERT_EQ(allowed.exitCode, 0) << Describe(allowed);
  auto refused = Ulvane(list, {{"SSL_CERT_FILE", cert}, {"OPENSSL_CONF", conf}});
  EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
  // A failed handshake counts as a transport failure, so all four attempts are used up.
  EXPECT_THAT(refused.out, HasSubstr("giving up after 4 attempt(s)"));
}

// The budget is four attempts: two failures leave room for a third that succeeds, four use it up.
TEST_P(ResourceCommands, AStormShorterThanTheRetryBudgetSucceedsALongerOneGivesUp) {
  const std::string v = GetParam();
  StartEmulator({"--fail-first", "2", "--fail-status", "503"});
  const auto start = std::chrono::steady_clock::now();
  auto r = Ulvane(cmd({"app", "create"}, kApp, v));
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  // 100 ms below the nominal 3 s, to allow for small deviations. There is no upper bound, so a
  // slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900))
      << "the back-off waited about 1 s and 2 s";
  EXPECT_EQ(Emu().State().Apps.size(), 1u);
  // Two refused attempts and the one that succeeded. Together with the single app in the store
  // this shows that the refused ones stored nothing.
  EXPECT_THAT(Emu().Get("/counters"), HasSubstr("\"CreateApp\":3"));
  // Each retry is announced on standard error, without --debug.
  EXPECT_THAT(r.err, ::testing::ContainsRegex("CreateApp failed \\(status 503\\); retrying in 1[.0-9]*s "
                                              "\\(attempt 2 of 4\\)"));
  // The number is that of the attempt to come: after the second failure it is 3.
  EXPECT_THAT(r.err, ::testing::ContainsRegex("retrying in 2[.0-9]*s \\(attempt 3 of 4\\)"));
  Emu().Stop();

  // A new process counts from zero, both for the failures it has to produce and for /counters.
  StartEmulator({"--fail-first", "4", "--fail-status", "502"});
  r = Ulvane(cmd({"app", "show"}, kApp, v));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("giving up after 4 attempt(s)"));
  // Exactly four: the client sent no fifth request, which would have got past the failures.
  EXPECT_THAT(Emu().Get("/counters"), HasSubstr("\"ShowApp\":4"));
}

// The version also ends each test's name, as in .../v1, which lets a filter pick one version. Such
// a suffix may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(E2E, ResourceCommands, ::testing::Values("v1", "v2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ulvane::e2e
