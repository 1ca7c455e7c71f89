/*
 * Decodes small YAML documents into a config and checks the fields, or the exact error message
 * with its line, column and key path. The first tests go through decodeOk and cover what decodes:
 * texts, integers, nulls, optional records, aliases and unknown keys. The later ones call the
 * decoder directly and expect a failure: a value of the wrong kind, a repeated key, broken syntax
 * or a known key in another letter case. The last test goes through ConfigParser, which wraps the
 * decoder's errors.
 */
#include "config/yaml_decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/parser.hpp"

namespace ulvane::config {
namespace {

// Uses EXPECT since ASSERT cannot leave a function that returns a value. After a failure the
// caller gets an empty config, so its own checks run on defaults instead of dereferencing a failed
// result.
UlvaneConfig decodeOk(const std::string& yaml) {
  auto config = DecodeDeploymentDocument(yaml);
  EXPECT_TRUE(config) << yaml << "\n-> " << config.error().Message();
  return config ? *config : UlvaneConfig{};
}

// A text field takes the characters of the scalar, not the number or boolean that YAML could make
// of them: version 1.10 read as a number would come out as 1.1.
TEST(DecodeDocument, ScalarsAreTakenAsWritten) {
  struct Case {
    std::string value, want;
  };
  // A plain ~, null or nothing at all is a null and gives an empty text, while the quoted '~' and
  // "null" are texts of their own. Blanks inside quotes are kept, a block scalar keeps its line
  // breaks, escapes are resolved, and the !!str tag does not become part of the value.
  const Case cases[] = {
      {"1.10", "1.10"},
      {"1.0", "1.0"},
      {"010", "010"},
      {"true", "true"},
      {"'~'", "~"},
      {"\"null\"", "null"},
      {"~", ""},
      {"null", ""},
      {"", ""},
      {"'  padded '", "  padded "},
      {"|\n    two\n    lines", "two\nlines\n"},
      {"\"caf\\u00e9\"", "caf\u00e9"},
      {"!!str 5", "5"},
  };
  for (const Case& c : cases) {
    // The value is pasted behind the key, so the lines of the block scalar bring their own
    // indentation, deeper than `appVersion`.
    UlvaneConfig config = decodeOk("metadata:\n  appVersion: " + c.value + "\n");
    EXPECT_EQ(config.Metadata.AppVersion, c.want) << c.value;
  }
}

// Integers may have a sign or be hexadecimal (0x50 is 5 * 16 = 80), and the largest signed 64-bit
// value still fits. A null gives 0 rather than an error, so the field alone does not tell a null
// from a written 0.
TEST(DecodeDocument, IntegersAndTheirNulls) {
  struct Case {
    std::string value;
    std::int64_t want;
  };
  const Case cases[] = {{"443", 443},
                        {"+8080", 8080},
                        {"-1", -1},
                        {"0x50", 80},
                        {"~", 0},
                        {"", 0},
                        {"9223372036854775807", 9223372036854775807}};
  for (const Case& c : cases) {
    // portRangeMax follows on the next line to show that an empty value before it does not disturb
    // the key after it.
    UlvaneConfig config =
        decodeOk("spec:\n  network:\n    outboundConnections:\n      - portRangeMin: " + c.value +
                 "\n        portRangeMax: 7\n");
    // Network is optional and the list may be empty, so both are checked before the first element
    // is used.
    ASSERT_TRUE(config.Spec.Network);
    ASSERT_EQ(config.Spec.Network->OutboundConnections.size(), 1u);
    EXPECT_EQ(config.Spec.Network->OutboundConnections[0].PortRangeMin, c.want) << c.value;
    EXPECT_EQ(config.Spec.Network->OutboundConnections[0].PortRangeMax, 7);
  }
}

// A record is present as soon as its value is a mapping, even one that is empty or holds nothing
// but unknown keys; a null value counts the same as a missing key.
TEST(DecodeDocument, OptionalRecordsArePresentOnlyAsMappings) {
  struct Case {
    std::string text;
    bool present;
  };
  const Case cases[] = {
      {"spec:\n  k8sApp: {}\n", true},    {"spec:\n  k8sApp:\n    unknown: 1\n", true},
      {"spec:\n  k8sApp:\n", false},      {"spec:\n  k8sApp: ~\n", false},
      {"spec:\n  k8sApp: null\n", false}, {"spec: {}\n", false},
  };
  for (const Case& c : cases) {
    UlvaneConfig config = decodeOk(c.text);
    EXPECT_EQ(config.Spec.K8sApp.has_value(), c.present) << c.text;
    // Decoding k8sApp leaves its sibling unset.
    EXPECT_FALSE(config.Spec.DockerApp) << c.text;
  }
}

TEST(DecodeDocument, FullDocumentWithUnknownKeysAliasesAndASecondDocument) {
  // Unknown keys stand at several levels (apiVersion, labels, ports, zone, comment, extra) and are
  // passed over. `*munich` repeats the anchored mapping, and the document after `---` does not
  // reach the config.
  const UlvaneConfig config = decodeOk(R"(# leading comment
apiVersion: v9
kind: ulvane-deployment
metadata:
  name: web
  labels: {tier: front}
  appVersion: "2.1"
  organization: acme
spec:
  dockerApp:
    image: nginx:1.25
    manifestFile: compose.yaml
    ports: [80]
  infraTemplate:
    - &munich
      region: EU
      cloudletOrg: edge
      cloudletName: munich
      flavorName: m4.small
      zone: a
    - *munich
  network:
    outboundConnections:
      - {protocol: udp, portRangeMin: 53, portRangeMax: 53, remoteCIDR: 8.8.8.8/32, comment: dns}
  deploymentStrategy: Rolling
extra:
  nested: [1, 2, {deep: true}]
---
kind: second-document-is-ignored
)");
  // Would be second-document-is-ignored if the second document overwrote the first.
  EXPECT_EQ(config.Kind, "ulvane-deployment");
  EXPECT_EQ(config.Metadata.Name, "web");
  EXPECT_EQ(config.Metadata.AppVersion, "2.1");
  EXPECT_EQ(config.Metadata.Organization, "acme");
  ASSERT_TRUE(config.Spec.DockerApp);
  EXPECT_FALSE(config.Spec.K8sApp);
  EXPECT_EQ(config.Spec.DockerApp->Image, "nginx:1.25");
  EXPECT_EQ(config.Spec.DockerApp->ManifestFile, "compose.yaml");
  ASSERT_EQ(config.Spec.InfraTemplate.size(), 2u);
  // Both entries have to match in full: the second is just an alias, so its fields come from the
  // anchor.
  for (const InfraTemplate& t : config.Spec.InfraTemplate) {
    EXPECT_EQ(t.Region, "EU");
    EXPECT_EQ(t.CloudletOrg, "edge");
    EXPECT_EQ(t.CloudletName, "munich");
    EXPECT_EQ(t.FlavorName, "m4.small");
  }
  ASSERT_TRUE(config.Spec.Network);
  ASSERT_EQ(config.Spec.Network->OutboundConnections.size(), 1u);
  const OutboundConnection& rule = config.Spec.Network->OutboundConnections[0];
  EXPECT_EQ(rule.Protocol, "udp");
  EXPECT_EQ(rule.PortRangeMin, 53);
  EXPECT_EQ(rule.PortRangeMax, 53);
  EXPECT_EQ(rule.RemoteCIDR, "8.8.8.8/32");
  // The letter case stays as written; decoding does not normalize the strategy.
  EXPECT_EQ(config.Spec.DeploymentStrategy, "Rolling");
}

// Blank text, a lone comment, a bare document marker and a null are documents without content.
// They give defaults instead of the error that a sequence or a text at the root gets.
TEST(DecodeDocument, EmptyDocumentsDecodeToAnEmptyConfig) {
  for (const std::string text : {" \n\t\n", "# only a comment\n", "---\n", "~\n"}) {
    UlvaneConfig config = decodeOk(text);
    EXPECT_EQ(config.Kind, "") << text;
    EXPECT_FALSE(config.Spec.K8sApp) << text;
    EXPECT_TRUE(config.Spec.InfraTemplate.empty()) << text;
  }
}

TEST(DecodeDocument, WrongKindsNameTheKeyAndPosition) {
  struct Case {
    std::string text, want;
  };
  // A value of the wrong kind is reported where the value starts: in "      - portRangeMin: abc"
  // the key begins at column 9 and abc at column 23. A repeated or miscased key is reported where
  // the key starts. Quotes or !!str make 80 a text, which an integer field refuses, as it does
  // 80.0 and a number of twenty digits, beyond 64 bits. A control character in a name passes, so
  // that case fails at appVersion one line further down.
  const Case cases[] = {
      {"spec:\n  network:\n    outboundConnections:\n      - portRangeMin: abc\n",
       "yaml: line 4, column 23: cannot decode \"abc\" into spec.network.outboundConnections[0].portRangeMin "
       "(an "
       "integer)"},
      {"spec:\n  network:\n    outboundConnections:\n      - {}\n      - portRangeMax: "
       "99999999999999999999\n",
       "yaml: line 5, column 23: cannot decode \"99999999999999999999\" into "
       "spec.network.outboundConnections[1].portRangeMax (an integer)"},
      {"spec:\n  network:\n    outboundConnections:\n      - portRangeMin: 80.0\n",
       "yaml: line 4, column 23: cannot decode \"80.0\" into "
       "spec.network.outboundConnections[0].portRangeMin (an "
       "integer)"},
      // A quoted number is a text.
      {"spec:\n  network:\n    outboundConnections:\n      - portRangeMin: \"80\"\n",
       "yaml: line 4, column 23: cannot decode \"80\" into spec.network.outboundConnections[0].portRangeMin "
       "(an integer)"},
      {"spec:\n  network:\n    outboundConnections:\n      - portRangeMax: !!str 80\n",
       "yaml: line 4, column 23: cannot decode \"80\" into spec.network.outboundConnections[0].portRangeMax "
       "(an integer)"},
      {"spec:\n  network:\n    outboundConnections:\n      - portRangeMin: [80]\n",
       "yaml: line 4, column 23: cannot decode a sequence into "
       "spec.network.outboundConnections[0].portRangeMin (an "
       "integer)"},
      {"spec:\n  infraTemplate:\n    region: EU\n",
       "yaml: line 3, column 5: cannot decode a mapping into spec.infraTemplate (a sequence)"},
      {"spec:\n  infraTemplate: [[EU]]\n",
       "yaml: line 2, column 19: cannot decode a sequence into spec.infraTemplate[0] (a mapping)"},
      {"spec:\n  k8sApp: [app.yaml]\n",
       "yaml: line 2, column 11: cannot decode a sequence into spec.k8sApp (a mapping)"},
      {"spec:\n  dockerApp: ''\n",
       "yaml: line 2, column 14: cannot decode \"\" into spec.dockerApp (a mapping)"},
      {"metadata: web\n", "yaml: line 1, column 11: cannot decode \"web\" into metadata (a mapping)"},
      {"metadata:\n  name: {first: a}\n",
       "yaml: line 2, column 9: cannot decode a mapping into metadata.name (a text)"},
      {"- kind: ulvane-deployment\n",
       "yaml: line 1, column 1: cannot decode a sequence into the document (a mapping)"},
      {"just text\n", "yaml: line 1, column 1: cannot decode \"just text\" into the document (a mapping)"},
      {"kind: a\nkind: b\n", "yaml: line 2, column 1: mapping key \"kind\" already defined in the document"},
      {"spec:\n  k8sApp:\n    manifestFile: a\n    manifestFile: b\n",
       "yaml: line 4, column 5: mapping key \"manifestFile\" already defined in spec.k8sApp"},
      {"metadata:\n  name: \"a\x01b\"\n  appVersion: [1]\n",
       "yaml: line 3, column 15: cannot decode a sequence into metadata.appVersion (a text)"},
      {"kind: [ulvane\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"kind: a: b\n", "yaml: line 1, column 8: illegal map value"},
      {"metadata:\n  name: a\n bad: b\n", "yaml: line 3, column 2: end of map not found"},
      // A known key in another letter case is never meant as an unknown one: it would change
      // what runs without a word.
      {"kind: a\nKind: b\n",
       "yaml: line 2, column 1: unknown key 'Kind' (keys are case-sensitive); did you mean 'kind'?"},
      {"spec:\n  deploymentstrategy: blue-green\n",
       "yaml: line 2, column 3: unknown key 'spec.deploymentstrategy' (keys are case-sensitive); did you "
       "mean 'deploymentStrategy'?"},
      {"spec:\n  infraTemplate:\n    - {region: EU, FlavorName: big}\n",
       "yaml: line 3, column 20: unknown key 'spec.infraTemplate[0].FlavorName' (keys are case-sensitive); "
       "did you mean 'flavorName'?"},
      {"spec:\n  network:\n    outboundConnections:\n      - {PORTRANGEMIN: 1}\n",
       "yaml: line 4, column 10: unknown key 'spec.network.outboundConnections[0].PORTRANGEMIN' (keys are "
       "case-sensitive); did you mean 'portRangeMin'?"},
  };
  for (const Case& c : cases) {
    auto config = DecodeDeploymentDocument(c.text);
    // error() below needs a failed result, so a document that decodes ends the test here, with its
    // text in the output.
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().Message(), c.want) << c.text;
  }
}

// Quoted input in a message is cut and made printable.
TEST(DecodeDocument, QuotedValuesInMessagesAreShortAndPrintable) {
  // 500 characters are cut to 64, and the dots stand after the closing quote, so they cannot be
  // taken for part of the value. The escape and the zero byte at the end fall behind the cut.
  auto config =
      DecodeDeploymentDocument("spec:\n  infraTemplate: \"" + std::string(500, 'x') + "\\e\\u0000\"\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), "yaml: line 2, column 18: cannot decode \"" + std::string(64, 'x') +
                                          "\"... into spec.infraTemplate (a sequence)");

  // A short value is kept whole: the escape character becomes \x1b and the tab \x09, while quote
  // and backslash get a backslash in front, so no control character reaches a terminal through the
  // message.
  config = DecodeDeploymentDocument("spec:\n  infraTemplate: \"\\e[31m\\t\\\"\\\\\"\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(),
            "yaml: line 2, column 18: cannot decode \"\\x1b[31m\\x09\\\"\\\\\" into spec.infraTemplate (a "
            "sequence)");
}

TEST(ParseYAMLOnly, WrapsReaderErrorsAndRejectsNoBytes) {
  ConfigParser parser;
  // Input without a single byte is refused with a message of its own and no "YAML parsing failed"
  // prefix, unlike the blank documents above, which the decoder turns into an empty config.
  auto r = parser.parseYAMLOnly("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "configuration data cannot be empty");

  r = parser.parseYAMLOnly("kind: [\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "YAML parsing failed: yaml: line 2, column 1: end of sequence flow not found");
  // The wrapped error stays reachable through Cause(), with the decoder's own text and without the
  // prefix; its presence is checked before it is dereferenced.
  ASSERT_TRUE(r.error().Cause());
  EXPECT_EQ(r.error().Cause()->Message(), "yaml: line 2, column 1: end of sequence flow not found");
}

}  // namespace
}  // namespace ulvane::config
