/*
 * Checks the validation rules and the exact text of their messages. Most cases start from one
 * valid YAML text, change it by replacement, decode it with parseYAMLOnly and hand the result to
 * Validate; the message that comes back must equal the expected one, so wording, prefixes and the
 * order of the rules are fixed here. The remaining tests fill the records directly, to reach the
 * error chain, the port limits and the query methods without going through YAML.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/parser.hpp"
#include "config/types.hpp"
#include "temp_dir.hpp"

namespace ulvane::config {
namespace {

using testutil::TempDir;

// A complete, valid document; each case edits it by text replacement.
constexpr std::string_view kValidDocument = R"(kind: ulvane-deployment
metadata:
  name: web
  appVersion: "1.0"
  organization: acme
spec:
  k8sApp:
    manifestFile: {dir}/app.yaml
  infraTemplate:
    - region: EU
      cloudletOrg: edge
      cloudletName: munich
      flavorName: m4.small
  network:
    outboundConnections:
      - protocol: tcp
        portRangeMin: 80
        portRangeMax: 443
        remoteCIDR: 0.0.0.0/0
  deploymentStrategy: recreate
)";

// These blocks repeat parts of kValidDocument byte for byte, because build() looks them up in it.
// A change of indentation or value there has to be made here too, or the edits that use them stop
// applying.
constexpr std::string_view kK8sBlock = "  k8sApp:\n    manifestFile: {dir}/app.yaml\n";
constexpr std::string_view kRule =
    "      - protocol: tcp\n        portRangeMin: 80\n        portRangeMax: 443\n        remoteCIDR: "
    "0.0.0.0/0\n";
constexpr std::string_view kTarget =
    "    - region: EU\n      cloudletOrg: edge\n      cloudletName: munich\n      flavorName: m4.small\n";

// Replaces the first occurrence of `from` only, and sees the text left by the edits before it.
// Both texts may contain {dir}, as it is expanded after the last edit.
struct Edit {
  std::string from, to;
};

struct Case {
  std::string name;
  std::vector<Edit> edits;
  std::string want;  // "" for a valid document
};

// Resumes the search after the inserted text, so a replacement that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty, since an empty text is found at
// every position.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

class ValidateDocument : public ::testing::Test {
 protected:
  // The manifest checks look at the disk: app.yaml lets the unedited document pass and
  // docker-compose.yaml serves the dockerApp case, while missing.yaml and nope.yaml are not
  // created, so the cases naming them fail.
  void SetUp() override {
    dir_.Write("app.yaml", "kind: Deployment\n");
    dir_.Write("docker-compose.yaml", "services: {}\n");
  }

  // Applies the edits in order and fills in {dir} last. The order matters: a `from` such as
  // "{dir}/app.yaml" or the k8sApp block still holds the placeholder and would not be found once
  // the real path stood there.
  std::string build(const std::vector<Edit>& edits) const {
    std::string doc(kValidDocument);
    for (const Edit& e : edits) {
      const size_t at = doc.find(e.from);
      // An edit that no longer matches has to fail the test, as the unchanged valid document could
      // otherwise satisfy a case that expects "". ASSERT is not available in a function that
      // returns a value.
      EXPECT_NE(at, std::string::npos) << "edit does not apply: " << e.from;
      // replace() throws std::out_of_range when the position is npos.
      if (at != std::string::npos) doc.replace(at, e.from.size(), e.to);
    }
    replaceAll(doc, "{dir}", dir_.Path());
    return doc;
  }

  // Returns the message of the first failure, or "" for a valid document. The "decode: " prefix
  // keeps a document that fails to decode apart from one that breaks a rule, so a badly written
  // edit cannot pass for the expected validation error.
  std::string validate(const std::string& yaml) const {
    ConfigParser parser;
    auto config = parser.parseYAMLOnly(yaml);
    if (!config) return "decode: " + config.error().Message();
    auto r = parser.Validate(&*config);
    return r ? "" : r.error().Message();
  }

  TempDir dir_;
};

TEST_F(ValidateDocument, FirstBrokenRuleWithEveryPrefix) {
  const std::string rule(kRule), target(kTarget), k8s(kK8sBlock);
  const std::string spec = "spec validation failed: ";
  const std::string meta = "metadata validation failed: ";
  // Index 0 fits edits of the document's single rule and single target; the cases that append a
  // second one spell out [1] themselves.
  const std::string net = spec + "network validation failed: outboundConnections[0] validation failed: ";
  const std::string infra0 = spec + "infraTemplate[0] validation failed: ";
  // The strategy is trimmed and lowered before it is compared, so ' Rolling ' is accepted. '' is
  // accepted too but '   ' is refused, so the test for empty applies to the text before trimming.
  // The protocol is lowered but not trimmed: TCP passes and 'tcp ' does not.
  const std::string strategyErr = spec +
                                  "deploymentStrategy validation failed: deploymentStrategy must be one of: "
                                  "recreate, blue-green, rolling";

  // Cases with two faults pin the order of the checks. With cloudletOrg ' edge' and no
  // cloudletName the answer is "cloudletName is required": a missing field is reported ahead of
  // white space in an earlier one. With k8sApp and dockerApp both `{}` the answer is about having
  // both, not about the missing manifestFile. With portRangeMin 0 and strategy canary the network
  // error wins.
  const std::vector<Case> cases = {
      {"valid", {}, ""},
      {"kind missing", {{"kind: ulvane-deployment\n", ""}}, "kind is required"},
      {"kind null", {{"kind: ulvane-deployment", "kind: ~"}}, "kind is required"},
      {"kind in other letter case",
       {{"kind: ulvane-deployment", "kind: Ulvane-Deployment"}},
       "unsupported kind: Ulvane-Deployment, expected 'ulvane-deployment'"},
      {"metadata missing",
       {{"metadata:\n  name: web\n  appVersion: \"1.0\"\n  organization: acme\n", ""}},
       meta + "metadata.name is required"},
      {"name missing", {{"  name: web\n", ""}}, meta + "metadata.name is required"},
      {"name trailing blank",
       {{"name: web", "name: 'web '"}},
       meta + "metadata.name cannot have leading/trailing whitespace"},
      {"name leading ideographic space",
       {{"name: web", "name: \"\u3000web\""}},
       meta + "metadata.name cannot have leading/trailing whitespace"},
      {"name inner blank", {{"name: web", "name: we b"}}, ""},
      {"name with zero-width space is not white space", {{"name: web", "name: \"web\u200b\""}}, ""},
      {"appVersion missing", {{"  appVersion: \"1.0\"\n", ""}}, meta + "metadata.appVersion is required"},
      {"appVersion trailing tab",
       {{"appVersion: \"1.0\"", "appVersion: \"1.0\\t\""}},
       meta + "metadata.appVersion cannot have leading/trailing whitespace"},
      {"organization missing", {{"  organization: acme\n", ""}}, meta + "metadata.organization is required"},
      {"organization trailing blank",
       {{"organization: acme", "organization: 'acme '"}},
       meta + "metadata.Organization cannot have leading/trailing whitespace"},
      {"metadata before spec",
       {{"  name: web\n", ""}, {"  infraTemplate:\n" + target, ""}},
       meta + "metadata.name is required"},

      {"no app", {{k8s, ""}}, spec + "spec must define either k8sApp or dockerApp"},
      {"k8sApp null is absent",
       {{k8s, "  k8sApp: ~\n"}},
       spec + "spec must define either k8sApp or dockerApp"},
      {"k8sApp empty mapping is present",
       {{k8s, "  k8sApp: {}\n"}},
       spec + "k8sApp validation failed: manifestFile is required"},
      {"both apps even if invalid",
       {{k8s, "  k8sApp: {}\n  dockerApp: {}\n"}},
       spec + "spec cannot define both k8sApp and dockerApp"},
      {"k8s manifest missing",
       {{"{dir}/app.yaml", "{dir}/missing.yaml"}},
       spec + "k8sApp validation failed: manifestFile does not exist: {dir}/missing.yaml"},
      {"k8s manifest is a directory passes here", {{"{dir}/app.yaml", "{dir}"}}, ""},
      {"docker app", {{k8s, "  dockerApp:\n    image: nginx:1.25\n"}}, ""},
      {"docker image missing",
       {{k8s, "  dockerApp:\n    manifestFile: {dir}/docker-compose.yaml\n"}},
       spec + "dockerApp validation failed: image is required"},
      {"docker manifest missing",
       {{k8s, "  dockerApp:\n    image: nginx\n    manifestFile: {dir}/nope.yaml\n"}},
       spec + "dockerApp validation failed: manifestFile does not exist: {dir}/nope.yaml"},
      {"docker manifest present",
       {{k8s, "  dockerApp:\n    image: nginx\n    manifestFile: {dir}/docker-compose.yaml\n"}},
       ""},
      {"app before targets",
       {{k8s, "  k8sApp: {}\n"}, {target, ""}},
       spec + "k8sApp validation failed: manifestFile is required"},

      {"no targets",
       {{"  infraTemplate:\n" + target, ""}},
       spec + "infraTemplate is required and must contain at least one target"},
      {"empty target list",
       {{"  infraTemplate:\n" + target, "  infraTemplate: []\n"}},
       spec + "infraTemplate is required and must contain at least one target"},
      {"second target without flavor",
       {{target, target + "    - region: US\n      cloudletOrg: edge\n      cloudletName: dallas\n"}},
       spec + "infraTemplate[1] validation failed: flavorName is required"},
      {"null target",
       {{"  infraTemplate:\n" + target, "  infraTemplate:\n    - ~\n"}},
       infra0 + "region is required"},
      {"region missing",
       {{"    - region: EU\n      cloudletOrg", "    - cloudletOrg"}},
       infra0 + "region is required"},
      {"cloudletOrg missing", {{"      cloudletOrg: edge\n", ""}}, infra0 + "cloudletOrg is required"},
      {"cloudletName missing", {{"      cloudletName: munich\n", ""}}, infra0 + "cloudletName is required"},
      {"required before white space",
       {{"cloudletOrg: edge", "cloudletOrg: ' edge'"}, {"      cloudletName: munich\n", ""}},
       infra0 + "cloudletName is required"},
      {"region white space",
       {{"region: EU", "region: 'EU '"}},
       infra0 + "region cannot have leading/trailing whitespace"},
      {"cloudletOrg white space",
       {{"cloudletOrg: edge", "cloudletOrg: \"\\tedge\""}},
       infra0 + "cloudletOrg cannot have leading/trailing whitespace"},
      {"cloudletName white space",
       {{"cloudletName: munich", "cloudletName: \"munich\\u00a0\""}},
       infra0 + "cloudletName cannot have leading/trailing whitespace"},
      {"flavorName white space",
       {{"flavorName: m4.small", "flavorName: 'm4.small '"}},
       infra0 + "flavorName cannot have leading/trailing whitespace"},
      {"white space checked in key order",
       {{"region: EU", "region: 'EU '"}, {"flavorName: m4.small", "flavorName: ' m4'"}},
       infra0 + "region cannot have leading/trailing whitespace"},

      {"network absent", {{"  network:\n    outboundConnections:\n" + rule, ""}}, ""},
      {"network null", {{"  network:\n    outboundConnections:\n" + rule, "  network: ~\n"}}, ""},
      {"network empty mapping",
       {{"  network:\n    outboundConnections:\n" + rule, "  network: {}\n"}},
       spec + "network validation failed: outboundConnections is required when network is specified"},
      {"network with empty list",
       {{"    outboundConnections:\n" + rule, "    outboundConnections: []\n"}},
       spec + "network validation failed: outboundConnections is required when network is specified"},
      {"protocol in capitals", {{"protocol: tcp", "protocol: TCP"}}, ""},
      {"protocol udp mixed case", {{"protocol: tcp", "protocol: uDp"}}, ""},
      {"protocol with trailing blank",
       {{"protocol: tcp", "protocol: 'tcp '"}},
       net + "protocol must be one of: tcp, udp, icmp"},
      {"protocol unknown",
       {{"protocol: tcp", "protocol: sctp"}},
       net + "protocol must be one of: tcp, udp, icmp"},
      {"protocol missing",
       {{"      - protocol: tcp\n        portRangeMin", "      - portRangeMin"}},
       net + "protocol is required"},
      {"port min zero",
       {{"portRangeMin: 80", "portRangeMin: 0"}},
       net + "portRangeMin must be between 1 and 65535"},
      {"port min negative",
       {{"portRangeMin: 80", "portRangeMin: -80"}},
       net + "portRangeMin must be between 1 and 65535"},
      {"port max too high",
       {{"portRangeMax: 443", "portRangeMax: 65536"}},
       net + "portRangeMax must be between 1 and 65535"},
      {"ports reversed",
       {{"portRangeMin: 80", "portRangeMin: 443"}, {"portRangeMax: 443", "portRangeMax: 80"}},
       net + "portRangeMin (443) cannot be greater than portRangeMax (80)"},
      {"ports equal at the bounds",
       {{"portRangeMin: 80", "portRangeMin: 65535"}, {"portRangeMax: 443", "portRangeMax: 65535"}},
       ""},
      {"icmp without ports",
       {{rule, "      - protocol: icmp\n        remoteCIDR: 0.0.0.0/0\n"}},
       net + "portRangeMin must be between 1 and 65535"},
      {"remoteCIDR missing", {{"        remoteCIDR: 0.0.0.0/0\n", ""}}, net + "remoteCIDR is required"},
      {"remoteCIDR form not checked", {{"remoteCIDR: 0.0.0.0/0", "remoteCIDR: anything"}}, ""},
      {"second rule invalid",
       {{rule, rule + "      - protocol: udp\n        portRangeMin: 53\n        portRangeMax: 53\n"}},
       spec + "network validation failed: outboundConnections[1] validation failed: remoteCIDR is required"},

      {"strategy padded and capitalised",
       {{"deploymentStrategy: recreate", "deploymentStrategy: ' Rolling '"}},
       ""},
      {"strategy blue-green", {{"deploymentStrategy: recreate", "deploymentStrategy: BLUE-GREEN"}}, ""},
      {"strategy empty", {{"deploymentStrategy: recreate", "deploymentStrategy: ''"}}, ""},
      {"strategy unknown", {{"deploymentStrategy: recreate", "deploymentStrategy: canary"}}, strategyErr},
      {"strategy only blanks", {{"deploymentStrategy: recreate", "deploymentStrategy: '   '"}}, strategyErr},
      {"network before strategy",
       {{"portRangeMin: 80", "portRangeMin: 0"},
        {"deploymentStrategy: recreate", "deploymentStrategy: canary"}},
       net + "portRangeMin must be between 1 and 65535"},
  };
  for (const Case& c : cases) {
    // A copy, as the cases are const and the directory's path is known only at run time.
    std::string want = c.want;
    replaceAll(want, "{dir}", dir_.Path());
    EXPECT_EQ(validate(build(c.edits)), want) << c.name;
  }
}

TEST(ConfigParserValidate, NullConfig) {
  // A null pointer is answered with an error and is not dereferenced.
  auto r = ConfigParser().Validate(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "configuration cannot be nil");
}

// The prefixes wrap the inner error: its cause stays reachable.
TEST(ConfigValidate, KeepsTheInnerErrorAsCause) {
  UlvaneConfig config{"ulvane-deployment", {"web", "1.0", "acme"}, {}};
  // An empty manifest path is accepted for a docker app, so this test needs no file on disk. The
  // empty flavor name below is then the only rule broken.
  config.Spec.DockerApp = DockerApp{"", "nginx"};
  config.Spec.InfraTemplate = {InfraTemplate{"EU", "edge", "munich", ""}};
  auto r = config.Validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "spec validation failed: infraTemplate[0] validation failed: flavorName is required");
  std::optional<Error> inner = r.error();
  int depth = 0;
  while (inner->Cause()) inner = inner->Cause(), ++depth;
  // Two steps down: from the "spec" wrapper to the "infraTemplate[0]" wrapper, then to the bare
  // rule, which has no cause.
  EXPECT_EQ(depth, 2);
  EXPECT_EQ(inner->Message(), "flavorName is required");
}

TEST(OutboundConnectionValidate, PortBounds) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t min, max;
    std::string want;
  };
  // The range of min is tested first, then that of max, then their order. {65536, 80} and {80, 0}
  // are reversed as well, yet report the range; {2, 1}, with both ends in range, reports the
  // order.
  const Case cases[] = {
      {1, 1, ""},
      {1, 65535, ""},
      {kMin, 80, "portRangeMin must be between 1 and 65535"},
      {65536, 80, "portRangeMin must be between 1 and 65535"},
      {80, 0, "portRangeMax must be between 1 and 65535"},
      {80, kMax, "portRangeMax must be between 1 and 65535"},
      {2, 1, "portRangeMin (2) cannot be greater than portRangeMax (1)"},
  };
  for (const Case& c : cases) {
    // "icmp" passes with valid ports and fails with bad ones, so the port rules do not depend on
    // the protocol being tcp or udp.
    auto r = OutboundConnection{"icmp", c.min, c.max, "10.0.0.0/8"}.Validate();
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.min << ".." << c.max;
  }
}

TEST(SpecQueries, StrategyTypeAndManifest) {
  struct Case {
    std::string written, want;
  };
  // An empty strategy reads as "recreate"; the others are trimmed and lowered, so " Rolling\t"
  // gives "rolling".
  const Case cases[] = {
      {"", "recreate"}, {" Rolling\t", "rolling"}, {"BLUE-GREEN", "blue-green"}, {"Recreate", "recreate"}};
  for (const Case& c : cases) {
    Spec spec;
    spec.DeploymentStrategy = c.written;
    EXPECT_EQ(spec.GetDeploymentStrategy(), c.want) << c.written;
  }

  // One object goes through three states in turn: no app, docker only, then both. The later checks
  // rely on what was set before.
  UlvaneConfig config;
  EXPECT_FALSE(config.Spec.IsK8sApp());
  EXPECT_FALSE(config.Spec.IsDockerApp());
  EXPECT_EQ(config.Spec.GetManifestFile(), "");
  // With no app set the type is still "docker", so that answer does not prove that a DockerApp
  // exists.
  EXPECT_EQ(config.GetDeploymentType(), "docker");

  config.Spec.DockerApp = DockerApp{"compose.yaml", "nginx"};
  EXPECT_TRUE(config.Spec.IsDockerApp());
  EXPECT_EQ(config.Spec.GetManifestFile(), "compose.yaml");
  EXPECT_EQ(config.GetDeploymentType(), "docker");

  // DockerApp stays set here. Validate would refuse both together, but the queries answer by
  // K8sApp first, for the manifest and for the type.
  config.Spec.K8sApp = K8sApp{"k8s.yaml"};
  EXPECT_TRUE(config.Spec.IsK8sApp());
  EXPECT_EQ(config.Spec.GetManifestFile(), "k8s.yaml");
  EXPECT_EQ(config.GetDeploymentType(), "kubernetes");
}

}  // namespace
}  // namespace ulvane::config
