/*
 * Drives yaml-cpp's event parser over a stream and hands the documents to a callback as node
 * trees. For a document, the parser fires events into a fresh builder, which allocates nodes in
 * its arena and links them by raw pointers. The visitor then gets the root, and the tree goes away
 * with its builder before the next document is read. Exceptions become an Error at the outer edge.
 * Key lookup and the text test rely on what the builder leaves in a node: alternating keys and
 * values, and the tag as the parser delivered it.
 */
#include "config/yaml_stream.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <array>
#include <memory>
#include <spanstream>
#include <unordered_map>

#include "config/yaml_error.hpp"

namespace ulvane::config {
namespace {

// Words match only in the listed spellings, so "nULL" is text. A number must be consumed to its
// last character: "1.10" is scanned to the end and counts as one, while "1.2.3" stops at the
// second dot with i = 3 of 5 and is text.
bool isPlainNonText(std::string_view v) {
  static constexpr std::array<std::string_view, 11> kWords{"",     "~",    "null",  "Null",  "NULL", "true",
                                                           "True", "TRUE", "false", "False", "FALSE"};
  static constexpr std::array<std::string_view, 6> kSpecialFloats{".inf", ".Inf", ".INF",
                                                                  ".nan", ".NaN", ".NAN"};
  for (auto w : kWords) {
    if (v == w) return true;
  }
  // Numbers: [-+] then 0x.., 0o.., 0b.. or a decimal with optional fraction and exponent.
  std::string_view s = v;
  // The words above were compared with the sign still on, so "-true" is text, while "-.inf"
  // matches below once its sign is gone.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (auto f : kSpecialFloats) {
    if (s == f) return true;
  }
  const auto allOf = [](std::string_view t, auto pred) {
    if (t.empty()) return false;
    for (char c : t) {
      if (!pred(c)) return false;
    }
    return true;
  };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // A bare prefix is not a number: "0x" goes on to the decimal scan, which stops at the x and
  // rejects it. "0123" has no prefix letter and passes as a decimal.
  if (s.size() > 2 && s[0] == '0') {
    const std::string_view rest = s.substr(2);
    switch (s[1]) {
      case 'x':
      case 'X':
        return allOf(rest,
                     [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
      case 'o':
      case 'O':
        return allOf(rest, [](char c) { return c >= '0' && c <= '7'; });
      case 'b':
      case 'B':
        return allOf(rest, [](char c) { return c == '0' || c == '1'; });
      default:
        break;
    }
  }
  size_t i = 0;
  // Counts the digits on both sides of the point together, so "5." and ".5" pass and "." with zero
  // digits does not.
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // An exponent needs a digit of its own: "1e5" is a number, "1e+" is text.
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// Builds the node tree of one document from the parser's events into an arena.
class TreeBuilder : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(newNode(YamlNode::Type::Null, mark), anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An unknown anchor still adds a node, as leaving it out would shift the alternation of keys
    // and values in a mapping. The 0 keeps the alias from registering an anchor itself.
    add(it != anchors_.end() ? it->second : newNode(YamlNode::Type::Null, YAML::Mark::null_mark()), 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode* n = newNode(YamlNode::Type::Scalar, mark);
    n->tag = tag;
    n->value = value;
    add(n, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    YamlNode* n = newNode(YamlNode::Type::Sequence, mark);
    n->flow = style == YAML::EmitterStyle::Flow;
    open(n, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    YamlNode* n = newNode(YamlNode::Type::Mapping, mark);
    n->flow = style == YAML::EmitterStyle::Flow;
    open(n, anchor);
  }
  void OnMapEnd() override { close(); }

  const YamlNode& Root() {
    if (!root_) root_ = newNode(YamlNode::Type::Null, YAML::Mark::null_mark());
    return *root_;
  }
  const YAML::Mark& Start() const { return start_; }

 private:
  YamlNode* newNode(YamlNode::Type type, const YAML::Mark& mark) {
    // Nodes are allocated one by one, so pointers held in children, open_ and anchors_ stay valid
    // while the arena's vector grows.
    arena_.push_back(std::make_unique<YamlNode>());
    YamlNode* n = arena_.back().get();
    n->type = type;
    n->pos = mark.pos;
    n->line = mark.line;
    n->column = mark.column;
    return n;
  }
  // Attaches the node to the innermost open collection, or makes it the root when none is open.
  void add(const YamlNode* n, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = n;
    if (open_.empty()) {
      if (!root_) root_ = n;
    } else {
      open_.back()->children.push_back(n);
    }
  }
  // Registered before its content, as an alias inside a collection may name the collection.
  void open(YamlNode* n, YAML::anchor_t anchor) {
    add(n, anchor);
    open_.push_back(n);
  }
  void close() {
    if (!open_.empty()) open_.pop_back();
  }

  YAML::Mark start_;
  const YamlNode* root_ = nullptr;
  std::vector<std::unique_ptr<YamlNode>> arena_;
  // Collections started but not yet ended, innermost last.
  std::vector<YamlNode*> open_;
  std::unordered_map<YAML::anchor_t, const YamlNode*> anchors_;
};

}  // namespace

bool YamlNode::IsText() const {
  if (type != Type::Scalar) return false;
  // Only a plain scalar is judged by its spelling. Under the core prefix "str" alone is text,
  // whatever the value; "!" and other tags fall through to text.
  if (tag == "?") return !isPlainNonText(value);
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.starts_with(kCore)) return tag.substr(kCore.size()) == "str";
  return true;
}

const YamlNode* YamlNode::Find(std::string_view key) const {
  if (type != Type::Mapping) return nullptr;
  for (size_t i = 0; i + 1 < children.size(); i += 2) {
    const YamlNode* k = children[i];
    if (k->type == Type::Scalar && k->value == key) return children[i + 1];
  }
  return nullptr;
}

std::optional<Error> ForEachYamlDocument(std::string_view text,
                                         const std::function<bool(const YamlNode& root)>& visit) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  try {
    YAML::Parser parser(in);
    std::optional<int> previousStart;
    for (;;) {
      TreeBuilder builder;
      if (!parser.HandleNextDocument(builder)) return std::nullopt;
      // With documents starting at 0, 40 and again 40, the third is not visited and the stream
      // ends without an error.
      if (previousStart && builder.Start().pos <= *previousStart) return std::nullopt;
      previousStart = builder.Start().pos;
      // The visitor runs inside the try block, so a std::exception it throws also comes back as a
      // "yaml: " error.
      if (!visit(builder.Root())) return std::nullopt;
    }
  } catch (const YAML::Exception& e) {
    // Must stand before the std::exception handler, which would also match and lose the position.
    return YamlReaderError(e);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace ulvane::config
