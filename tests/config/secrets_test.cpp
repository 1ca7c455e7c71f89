/*
 * Feeds manifests with known secret values through the redaction functions and compares the text
 * that comes out. The values under `data` and `stringData` of a Secret are replaced by a short
 * digest of themselves, so the expected texts are built with the same digest function. The first
 * tests cover whole manifests, including ones that do not parse; the next collects the values of a
 * manifest in a mask and applies it to free text such as an error message; the last lists the
 * values.
 */
#include "config/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/yaml_stream.hpp"

namespace ulvane::config {
namespace {

// `hidden` may hold a piece of a value, such as "quo" for quo"ted, so that a value left half in
// place is found too.
struct RedactCase {
  std::string name;
  std::string manifest;
  std::vector<std::string> hidden;  // values that must not be in the shown text
  std::string shown;                // the whole shown text
};

std::string d(std::string_view value) {
  return SecretDigest(value);
}

// Every case: the values are gone, and the text is the manifest with exactly these digests.
TEST(RedactManifestSecretsTest, ReplacesEachValueOfASecretAndNothingElse) {
  // The digest is taken of the scalar as YAML reads it, without decoding base64: 'sin''gle' counts
  // as sin'gle, a plain scalar over two lines as "first second", and a block scalar keeps its
  // blank line and final line break. A comment behind a plain value goes with the value ("#
  // base64"), one behind a quoted value stays ("# note"). The kind Secrets does not count as
  // Secret, and null values get no digest.
  const std::vector<RedactCase> cases = {
      {"plain values keep keys, comments and other documents",
       "apiVersion: v1\nkind: Deployment\nmetadata:\n  name: web\n---\n"
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\ntype: Opaque\n"
       "data:\n  DB_PASSWORD: aHVudGVyMg==   # base64\n  USER: YWRtaW4=\n"
       "stringData:\n  token: s3cr3t-t0ken\n---\nkind: ConfigMap\ndata:\n  plain: visible\n",
       {"aHVudGVyMg==", "YWRtaW4=", "s3cr3t-t0ken", "# base64"},
       "apiVersion: v1\nkind: Deployment\nmetadata:\n  name: web\n---\n"
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\ntype: Opaque\n"
       "data:\n  DB_PASSWORD: " +
           d("aHVudGVyMg==") + "\n  USER: " + d("YWRtaW4=") +
           "\n"
           "stringData:\n  token: " +
           d("s3cr3t-t0ken") + "\n---\nkind: ConfigMap\ndata:\n  plain: visible\n"},
      {"quoted values, with a comment after them",
       "kind: Secret\nstringData:\n  a: \"quo\\\"ted\" # note\n  b: 'sin''gle'\n",
       {"quo", "sin"},
       "kind: Secret\nstringData:\n  a: " + d("quo\"ted") + " # note\n  b: " + d("sin'gle") + "\n"},
      {"block scalars of several lines, a blank line among them",
       "kind: Secret\nstringData:\n  key.pem: |\n    -----BEGIN KEY-----\n\n    MIIEvQIBADANBg\n  next: "
       "x1y2z3\n"
       "metadata:\n  name: tls\n",
       {"MIIEvQIBADANBg", "x1y2z3"},
       "kind: Secret\nstringData:\n  key.pem: " + d("-----BEGIN KEY-----\n\nMIIEvQIBADANBg\n") +
           "\n  next: " + d("x1y2z3") + "\nmetadata:\n  name: tls\n"},
      {"a value on the line below its key, a plain scalar over two lines",
       "kind: Secret\ndata:\n  k1:\n    dmFsdWUx\n  k2: first\n    second\nkind2: x\n",
       {"dmFsdWUx", "first", "second"},
       "kind: Secret\ndata:\n  k1:\n    " + d("dmFsdWUx") + "\n  k2: " + d("first second") + "\nkind2: x\n"},
      {"flow style sections and a document in JSON form",
       "kind: Secret\ndata: {a: YWFh, \"b c\": YmJi}\n---\n{\"kind\": \"Secret\", \"stringData\": {\"x\": "
       "\"xyzzy\"}}\n",
       {"YWFh", "YmJi", "xyzzy"},
       "kind: Secret\ndata: {a: " + d("YWFh") + ", \"b c\": " + d("YmJi") +
           "}\n---\n{\"kind\": \"Secret\", "
           "\"stringData\": {x: " +
           d("xyzzy") + "}}\n"},
      {"a Secret among the items of a list",
       "kind: List\nitems:\n- kind: Secret\n  data:\n    pw: cGFzc3dk\n- kind: Service\n  data:\n    pw: "
       "open\n",
       {"cGFzc3dk"},
       "kind: List\nitems:\n- kind: Secret\n  data:\n    pw: " + d("cGFzc3dk") +
           "\n- kind: Service\n  data:\n    pw: open\n"},
      {"CRLF line ends stay",
       "kind: Secret\r\ndata:\r\n  pw: c2VjcmV0\r\n  u: dXNlcg==\r\n",
       {"c2VjcmV0", "dXNlcg=="},
       "kind: Secret\r\ndata:\r\n  pw: " + d("c2VjcmV0") + "\r\n  u: " + d("dXNlcg==") + "\r\n"},
      {"other kinds and empty values are left alone",
       "kind: Secrets\ndata:\n  a: b1b2b3\n---\nkind: Secret\ndata:\n  empty:\n  nothing: ~\n",
       {},
       "kind: Secrets\ndata:\n  a: b1b2b3\n---\nkind: Secret\ndata:\n  empty:\n  nothing: ~\n"},
  };
  for (const RedactCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = RedactManifestSecrets(c.manifest);
    EXPECT_EQ(shown, c.shown);
    // Does not rest on the expected text: a value that slipped into it by mistake would pass the
    // comparison above and fail here.
    for (const std::string& value : c.hidden) EXPECT_EQ(shown.find(value), std::string::npos) << value;
    // What is shown still reads as YAML.
    EXPECT_FALSE(ForEachYamlDocument(shown, [](const YamlNode&) { return true; }).has_value());
  }
}

// The digest depends on the value alone, so equal manifests give equal text, and a diff tells that
// a value changed without showing it. It holds the first twelve hex digits of the SHA-256, fixed
// here by the well-known hash of "abc".
TEST(RedactManifestSecretsTest, AChangedValueShowsAsAChangedDigest) {
  const std::string before = RedactManifestSecrets("kind: Secret\ndata:\n  pw: b2xk\n");
  const std::string after = RedactManifestSecrets("kind: Secret\ndata:\n  pw: bmV3\n");
  EXPECT_NE(before, after);
  EXPECT_EQ(before, RedactManifestSecrets("kind: Secret\ndata:\n  pw: b2xk\n"));
  // sha256("b2xk") begins with these digits.
  EXPECT_EQ(SecretDigest("abc"), "(secret, sha256:ba7816bf8f01)");
}

TEST(RedactManifestSecretsTest, AManifestThatDoesNotReadIsHiddenWholeWhenItMentionsSecrets) {
  // The open bracket makes the text unreadable as YAML, so the values cannot be located one by
  // one; a notice takes the place of the whole manifest.
  const std::string broken = "kind: Secret\ndata:\n  pw: c2VjcmV0\n  other: [unclosed\n";
  const std::string shown = RedactManifestSecrets(broken);
  EXPECT_EQ(shown.find("c2VjcmV0"), std::string::npos);
  EXPECT_TRUE(shown.starts_with("(manifest not shown:")) << shown;
  // Just as unreadable, but with no mention of a secret, so it comes back unchanged.
  const std::string noSecret = "kind: Deployment\nspec: [\n";
  EXPECT_EQ(RedactManifestSecrets(noSecret), noSecret);
}

TEST(SecretMaskTest, MasksEveryFormLongestFirstAndLeavesShortOnesAlone) {
  SecretMask mask;
  EXPECT_TRUE(mask.Empty());
  // Whole values become forms to look for, and so do single lines of a multi-line value, since a
  // message may quote just one line.
  mask.AddManifest(
      "kind: Secret\nstringData:\n  a: hunter2\n  b: hunter22\n  c: ab\n  key: |\n    line-one\n    "
      "line-two\n");
  EXPECT_FALSE(mask.Empty());
  // Longer forms go first: with hunter2 before hunter22, the latter would turn into a digest
  // followed by a stray 2. The two-character value ab stays, and line-two is replaced by the
  // digest of the whole value it belongs to.
  const std::string masked =
      mask.Mask("status 400: hunter22 and hunter2, ab stays; \"line-two\" quoted alone; hunter2hunter2");
  EXPECT_EQ(masked, "status 400: " + d("hunter22") + " and " + d("hunter2") + ", ab stays; \"" +
                        d("line-one\nline-two\n") + "\" quoted alone; " + d("hunter2") + d("hunter2"));
  // A replacement is never masked again, even when a form occurs in it.
  mask.Add("sha256", "X");
  // The digest text contains "sha256", which is now a form of its own; if replacements were
  // scanned again, the result would contain X.
  EXPECT_EQ(mask.Mask("hunter2"), d("hunter2"));
}

// Values come in order of first appearance and as written, base64 included. The one-letter w is
// listed, so leaving short values alone is a matter of the mask and not of this list.
TEST(ManifestSecretValuesTest, ListsEachValueOnce) {
  EXPECT_EQ(ManifestSecretValues("kind: Secret\ndata:\n  a: dg==\n  b: dg==\nstringData:\n  c: w\n"),
            (std::vector<std::string>{"dg==", "w"}));
  EXPECT_TRUE(ManifestSecretValues("kind: Deployment\n").empty());
}

}  // namespace
}  // namespace ulvane::config
