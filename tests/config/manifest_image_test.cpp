/*
 * Tests how the image of a deployment is found, from YAML text up to the choice made for a whole
 * configuration. Manifests are put together by small builders and written to a temporary
 * directory, because extraction takes a path. GetImagePath is checked on configurations filled in
 * by hand, where a Docker image comes before the manifest's image and a default comes last. The
 * stream reader ForEachYamlDocument is also driven directly, with callbacks whose return value
 * decides whether the next document is visited.
 */
#include "config/manifest_image.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/types.hpp"
#include "config/yaml_stream.hpp"
#include "temp_dir.hpp"

namespace ulvane::config {
namespace {

using testutil::TempDir;

constexpr std::string_view kNotFound = "no image found in Deployment manifest";

// The containers text is pasted in as it is and must be indented deeper than the six spaces before
// "containers:"; callers use eight. The first line, "kind: Deployment" and its newline, is 17
// characters long, which is why some cases cut it off with substr(17) to put another kind in
// front.
std::string deployment(std::string_view containers) {
  return "kind: Deployment\nspec:\n  template:\n    spec:\n      containers:\n" + std::string(containers);
}

// Nine levels of nine aliases each: expanded it would hold 9^9 items.
std::string aliasBomb() {
  std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // Each item refers to the level below, so l1 already stands for 81 scalars and every further
    // level multiplies by nine, while the text itself stays short.
    for (int j = 0; j < 9; ++j) s += (j ? ", *l" : "*l") + std::to_string(i - 1);
    s += "]\n";
  }
  return s;
}

// Brackets are balanced, so the text is valid YAML and only its depth can be the reason for
// refusing it.
std::string deeplyNested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']') + "\n";
}

TEST(ExtractImage, SearchesTheDocumentStream) {
  struct Case {
    std::string name, manifest, want;  // want: the image, or the error message
  };
  const std::string first = "        - name: a\n          image: reg/a:1\n";
  const std::string second = "        - name: b\n          image: reg/b:2\n";
  // A Deployment that yields no image does not end the search, and neither do documents of another
  // kind or empty ones. A list, a scalar or a syntax error does end it, even with a good
  // Deployment behind. An image found before a syntax error still counts, since the search stops
  // there. The alias cases pin that aliases are followed on the way to the image, but that a huge
  // one beside it does no harm.
  const Case cases[] = {
      {"service then deployment", "kind: Service\nspec:\n  ports: [80]\n---\n" + deployment(first + second),
       "reg/a:1"},
      {"no deployment", "kind: Service\nspec:\n  template:\n    spec:\n      containers:\n" + first,
       std::string(kNotFound)},
      {"kind is case-sensitive", "kind: deployment\n" + deployment(first).substr(17), std::string(kNotFound)},
      {"quoted kind", "kind: \"Deployment\"\n" + deployment(first).substr(17), "reg/a:1"},
      {"later deployment after one without containers",
       deployment("        []\n") + "---\n" + deployment(second), "reg/b:2"},
      {"only the first container counts", deployment("        - name: a\n" + second), std::string(kNotFound)},
      {"null image", deployment("        - image: ~\n"), std::string(kNotFound)},
      {"number is not a text", deployment("        - image: 123\n"), std::string(kNotFound)},
      {"quoted number is a text", deployment("        - image: \"123\"\n"), "123"},
      {"containers as a mapping", deployment("        first:\n          image: reg/a:1\n"),
       std::string(kNotFound)},
      {"template missing", "kind: Deployment\nspec:\n  replicas: 2\n---\n" + deployment(second), "reg/b:2"},
      {"empty documents are skipped", "---\n---\n# nothing\n---\n" + deployment(first), "reg/a:1"},
      {"a list document ends the search", "- a\n- b\n---\n" + deployment(first), std::string(kNotFound)},
      {"a scalar document ends the search", "hello\n---\n" + deployment(first), std::string(kNotFound)},
      {"syntax error ends the search", "kind: [Service\n---\n" + deployment(first), std::string(kNotFound)},
      {"syntax error after the image", deployment(first) + "---\nkind: [broken\n", "reg/a:1"},
      {"line ends CRLF",
       "kind: Deployment\r\nspec:\r\n  template:\r\n    spec:\r\n      containers:\r\n"
       "        - image: reg/crlf:1\r\n",
       "reg/crlf:1"},
      {"a lone comma", ",", std::string(kNotFound)},
      {"a comma after a document", deployment("        []\n") + "---\n,\n", std::string(kNotFound)},
      {"deep nesting", deeplyNested(100000), std::string(kNotFound)},
      {"alias bomb beside the image",
       "kind: Service\n" + aliasBomb() + "---\n" + aliasBomb() +
           deployment("        - image: reg/bomb:1\n          env: *l9\n"),
       "reg/bomb:1"},
      {"image reached through aliases",
       "kind: Deployment\nbase: &c {image: reg/alias:1}\ntpl: &t {spec: {containers: [*c]}}\nspec:\n  "
       "template: *t\n",
       "reg/alias:1"},
      {"self-referencing anchor", "kind: Deployment\nspec: &s\n  template:\n    spec: *s\n",
       std::string(kNotFound)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Write("manifest.yaml", c.manifest);
    auto image = extractImageFromK8sManifest(path);
    // One comparison covers both outcomes: the image on success, otherwise the error message. A
    // case expecting an image therefore also fails, with the message shown, when extraction fails.
    EXPECT_EQ(image ? *image : image.error().Message(), c.want) << c.name;
  }
}

TEST(ExtractImage, RealMultiDocumentManifest) {
  auto image = extractImageFromK8sManifest(ULVANE_TEST_DATA_DIR "/fixtures/guestbook-all-in-one.yaml");
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(*image, "k8s.gcr.io/redis:e2e");
}

TEST(ExtractImage, UnreadableManifest) {
  TempDir dir;
  auto image = extractImageFromK8sManifest(dir / "missing.yaml");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().Message(),
            "failed to read manifest: open " + (dir / "missing.yaml") + ": no such file or directory");
  // Opening a directory for reading succeeds and only the read fails, so the message says "read"
  // where the missing file above says "open".
  image = extractImageFromK8sManifest(dir.Path());
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().Message(), "failed to read manifest: read " + dir.Path() + ": is a directory");
}

TEST(GetImagePath, DockerImageThenManifestImageThenDefault) {
  TempDir dir;
  const std::string withImage = dir.Write("app.yaml", deployment("        - image: reg/app:3\n"));
  const std::string withoutImage = dir.Write("svc.yaml", "kind: Service\n");
  struct Case {
    std::string name;
    std::optional<DockerApp> docker;
    std::optional<K8sApp> k8s;
    std::string want;
  };
  const std::string fallback(kDefaultImage);
  // GetImagePath has no way to report an error: a manifest that is missing, has no path or has no
  // image gives the default instead. A Docker app with an empty image counts as having none, so
  // the k8s manifest is still asked.
  const Case cases[] = {
      {"docker image", DockerApp{withImage, "nginx:1.25"}, std::nullopt, "nginx:1.25"},
      {"docker image first", DockerApp{"", "nginx:1.25"}, K8sApp{withImage}, "nginx:1.25"},
      {"docker without image", DockerApp{"", ""}, std::nullopt, fallback},
      {"docker without image falls to k8s", DockerApp{"", ""}, K8sApp{withImage}, "reg/app:3"},
      {"k8s manifest image", std::nullopt, K8sApp{withImage}, "reg/app:3"},
      {"k8s manifest without image", std::nullopt, K8sApp{withoutImage}, fallback},
      {"k8s manifest missing", std::nullopt, K8sApp{dir / "gone.yaml"}, fallback},
      {"k8s without path", std::nullopt, K8sApp{""}, fallback},
      {"no app", std::nullopt, std::nullopt, fallback},
  };
  // The fields are set directly, without parsing or validation, which allows combinations such as
  // both apps at once or none.
  for (const Case& c : cases) {
    UlvaneConfig config;
    config.Spec.DockerApp = c.docker;
    config.Spec.K8sApp = c.k8s;
    EXPECT_EQ(config.GetImagePath(), c.want) << c.name;
  }
}

TEST(YamlStream, VisitsDocumentsInOrderAndStopsOnRequest) {
  std::vector<std::string> kinds;
  auto err = ForEachYamlDocument("kind: A\n---\n[1, 2]\n--- ~\n---\nkind: D\n", [&](const YamlNode& doc) {
    // Find is called before the type of the document is known. For the null document it must
    // return a null pointer, which puts "null" in the list; null documents are visited here,
    // although image extraction skips them.
    const YamlNode* kind = doc.Find("kind");
    kinds.push_back(doc.IsSequence() ? "seq" : kind ? kind->value : "null");
    return true;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(kinds, (std::vector<std::string>{"A", "seq", "null", "D"}));

  int visited = 0;
  // The first call makes visited 1, and 1 < 1 is false, so the reader stops before the second
  // document. Stopping on request is not an error.
  err = ForEachYamlDocument("a: 1\n---\nb: 2\n", [&](const YamlNode&) { return ++visited < 1; });
  EXPECT_FALSE(err);
  EXPECT_EQ(visited, 1);
}

// Malformed streams end with a readable error or quietly, never in an endless loop.
TEST(YamlStream, BoundedOnMalformedInput) {
  int visited = 0;
  // The limit of 1000 ends the test if the reader keeps producing documents without moving on. A
  // lone comma must count as one document and give no error.
  auto err = ForEachYamlDocument(",", [&](const YamlNode&) { return ++visited < 1000; });
  EXPECT_FALSE(err);
  EXPECT_EQ(visited, 1);

  visited = 0;
  err = ForEachYamlDocument("a: 1\n---\nb: [\n", [&](const YamlNode&) { return ++visited < 1000; });
  ASSERT_TRUE(err);
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(err->Message(), "yaml: line 4, column 1: end of sequence flow not found");

  err = ForEachYamlDocument(deeplyNested(100000), [&](const YamlNode&) { return true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "yaml: document nested too deeply (more than 499 levels)");
}

TEST(YamlStream, ScalarTextResolution) {
  struct Case {
    std::string scalar;
    bool text;
  };
  // Quotes or a !!str tag make any scalar a text, and !!int takes that away. Plain scalars are
  // texts unless they read fully as null, boolean or number: "0x1F" is a number, but "0x1G", "1e"
  // and "1.2.3" are not, and "yes" is no boolean.
  const Case cases[] = {
      {"nginx", true}, {"'~'", true},    {"\"1\"", true},  {"!!str 1", true},  {"yes", true},
      {"1.2.3", true}, {"0x1G", true},   {"1e", true},     {"~", false},       {"null", false},
      {"NULL", false}, {"true", false},  {"False", false}, {"0", false},       {"-12", false},
      {"0x1F", false}, {"0o17", false},  {"0b101", false}, {"1.5", false},     {".5", false},
      {"1e10", false}, {"-.inf", false}, {".NaN", false},  {"!!int 5", false},
  };
  for (const Case& c : cases) {
    bool text = false;
    ForEachYamlDocument("v: " + c.scalar + "\n", [&](const YamlNode& doc) {
      const YamlNode* v = doc.Find("v");
      text = v != nullptr && v->IsText();
      return false;
    });
    EXPECT_EQ(text, c.text) << c.scalar;
  }
}

}  // namespace
}  // namespace ulvane::config
