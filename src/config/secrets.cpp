/*
 * Finds Secret values by walking the YAML nodes of a manifest, then works on the original text by
 * byte offset, so what lies outside a replaced range is copied unchanged. findSecrets does the
 * walk and yields cuts for RedactManifestSecrets and plain values for ManifestSecretValues, which
 * feeds SecretMask. The nodes tell where a value starts; quotedEnd, flowEnd and blockEnd scan the
 * text for where it ends.
 */
#include "config/secrets.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "config/yaml_stream.hpp"

namespace ulvane::config {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "000000000000";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::size_t lineEnd(std::string_view text, std::size_t pos) {
  const std::size_t end = text.find('\n', pos);
  return end == kNone ? text.size() : end;
}

// The indentation of a line, or none for a line of white space only.
std::optional<std::size_t> indentOf(std::string_view line) {
  // A carriage return counts as white space here, so an empty line of a CRLF file does not end a
  // block.
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == kNone) return std::nullopt;
  return line.find_first_not_of(' ');
}

// The end of a value in block context that starts at `from`: the rest of its line and every
// following line indented more than the key (`keyColumn`), blank lines between them included.
std::size_t blockEnd(std::string_view text, std::size_t from, int keyColumn) {
  std::size_t end = lineEnd(text, from);
  // next runs over each line, but end moves only to a line indented deeper than the key, so blank
  // lines after the value stay outside it. With the key at column 2, following lines indented by
  // 4, blank, 4, blank and 2 end the value at the third of them.
  std::size_t next = end;
  while (next < text.size()) {
    const std::size_t start = next + 1;
    const std::size_t stop = lineEnd(text, start);
    const auto indent = indentOf(text.substr(start, stop - start));
    next = stop;
    if (!indent) continue;
    if (static_cast<int>(*indent) <= keyColumn) break;
    end = stop;
  }
  // Leaves the carriage return of the last line in the text, so that a CRLF ending stays whole.
  if (end > from && text[end - 1] == '\r') --end;
  return end;
}

// The end of a quoted scalar starting at `from`, just past its closing quote.
std::size_t quotedEnd(std::string_view text, std::size_t from) {
  // Double quotes escape with a backslash, single quotes by doubling: for 'a''b' starting at 0,
  // the pair at 2 and 3 is skipped and the quote at 5 closes, so the result is 6.
  const char quote = text[from];
  for (std::size_t i = from + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return kNone;
}

// The end of a flow collection starting at `from`, just past its closing bracket.
std::size_t flowEnd(std::string_view text, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = quotedEnd(text, i);
      if (i == kNone) return kNone;
      // The loop adds one again, so the scan goes on just past the closing quote. Brackets inside
      // quotes or comments must not change the depth.
      --i;
    } else if (c == '#' && i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      i = lineEnd(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return kNone;
}

bool plainKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string keyText(const YamlNode& key) {
  if (key.type != YamlNode::Type::Scalar) return "?";
  if (plainKey(key.value)) return key.value;
  std::string out = "\"";
  for (char c : key.value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// What a secret value's digest is taken of: the scalar as read, else its text in the manifest.
std::string digestOf(const YamlNode& value, std::string_view text, std::size_t begin, std::size_t end) {
  // The digest of a scalar as read does not change when only its quoting does; for other values a
  // change of layout changes it too.
  if (value.type == YamlNode::Type::Scalar) return SecretDigest(value.value);
  return SecretDigest(text.substr(begin, end - begin));
}

struct Cut {
  std::size_t begin;
  std::size_t end;
  std::string with;
};

// Finds the Secrets of one document and what to replace in them.
class SecretFinder {
 public:
  SecretFinder(std::string_view text, std::vector<Cut>& cuts, std::vector<std::string>& values)
      : text_(text), cuts_(cuts), values_(values) {}

  void Document(const YamlNode& node, int depth = 0) {
    if (!node.IsMapping() || depth > 8) return;
    const YamlNode* kind = node.Find("kind");
    if (kind != nullptr && kind->IsText() && kind->value == "Secret") {
      for (std::string_view section : {"data", "stringData"}) {
        if (const YamlNode* values = node.Find(section)) this->section(*values, section, node);
      }
      return;
    }
    if (const YamlNode* items = node.Find("items"); items != nullptr && items->IsSequence()) {
      for (const YamlNode* item : items->children) Document(*item, depth + 1);
    }
  }

 private:
  // A block mapping gets one cut per value, which leaves its keys and layout alone; a flow mapping
  // is replaced whole. Children alternate between key and value, hence the steps of two.
  void section(const YamlNode& values, std::string_view name, const YamlNode& secret) {
    if (values.type == YamlNode::Type::Null) return;
    if (values.IsMapping()) {
      if (values.flow) return flowSection(values);
      for (std::size_t i = 0; i + 1 < values.children.size(); i += 2) {
        entry(*values.children[i], *values.children[i + 1]);
      }
      return;
    }
    // Not a mapping: shown as one value, so that whatever it holds stays hidden.
    const YamlNode* key = nullptr;
    // entry needs the key for its position and column, and Find returns only the value. The
    // address comparison picks the pair that this very value belongs to.
    for (std::size_t i = 0; i + 1 < secret.children.size(); i += 2) {
      const YamlNode* k = secret.children[i];
      if (k->type == YamlNode::Type::Scalar && k->value == name && secret.children[i + 1] == &values) key = k;
    }
    if (key != nullptr) entry(*key, values);
  }

  void entry(const YamlNode& key, const YamlNode& value) {
    if (value.type == YamlNode::Type::Null) return;
    // Recorded before the position is checked, so that an aliased scalar is among the values to
    // mask even though it gets no cut here.
    if (value.type == YamlNode::Type::Scalar) values_.push_back(value.value);
    // An alias stands where its anchor is: the value is hidden there, if anywhere, and by the
    // free-text mask elsewhere.
    if (value.pos < 0 || value.pos <= key.pos || static_cast<std::size_t>(value.pos) >= text_.size()) return;
    const auto begin = static_cast<std::size_t>(value.pos);
    std::size_t end = kNone;
    const char first = text_[begin];
    if (value.type == YamlNode::Type::Scalar && (first == '"' || first == '\'')) {
      end = quotedEnd(text_, begin);
    } else if (value.flow && (first == '{' || first == '[')) {
      end = flowEnd(text_, begin);
    }
    // Plain scalars, block scalars and block collections end by indentation, as does a quoted or
    // flow value whose closing character was not found.
    if (end == kNone) end = blockEnd(text_, begin, key.column);
    cuts_.push_back({begin, end, digestOf(value, text_, begin, end)});
  }

  void flowSection(const YamlNode& values) {
    if (values.pos < 0) return;
    const auto begin = static_cast<std::size_t>(values.pos);
    const std::size_t end = flowEnd(text_, begin);
    if (end == kNone) return;
    std::string shown = "{";
    for (std::size_t i = 0; i + 1 < values.children.size(); i += 2) {
      const YamlNode& key = *values.children[i];
      const YamlNode& value = *values.children[i + 1];
      if (value.type == YamlNode::Type::Scalar) values_.push_back(value.value);
      if (i > 0) shown += ", ";
      shown += keyText(key) + ": ";
      shown += value.type == YamlNode::Type::Null ? std::string("null") : digestOf(value, text_, begin, end);
    }
    shown += "}";
    cuts_.push_back({begin, end, std::move(shown)});
  }

  std::string_view text_;
  std::vector<Cut>& cuts_;
  std::vector<std::string>& values_;
};

// With unreadable set, cuts may cover only part of the text. RedactManifestSecrets then ignores
// them, while ManifestSecretValues still returns the values found.
struct Found {
  std::vector<Cut> cuts;
  std::vector<std::string> values;
  bool unreadable = false;
};

Found findSecrets(std::string_view manifest) {
  Found found;
  SecretFinder finder(manifest, found.cuts, found.values);
  const std::optional<Error> failed = ForEachYamlDocument(manifest, [&](const YamlNode& doc) {
    finder.Document(doc);
    return true;
  });
  found.unreadable = failed.has_value();
  // The walk takes data before stringData whatever their order in the text, but the copying needs
  // ascending offsets.
  std::sort(found.cuts.begin(), found.cuts.end(),
            [](const Cut& a, const Cut& b) { return a.begin < b.begin; });
  return found;
}

}  // namespace

std::string SecretDigest(std::string_view value) {
  return fmt::format("(secret, sha256:{})", sha256Hex(value).substr(0, 12));
}

std::string RedactManifestSecrets(std::string_view manifest) {
  if (manifest.find("Secret") == kNone) return std::string(manifest);
  Found found = findSecrets(manifest);
  if (found.unreadable) {
    return fmt::format("(manifest not shown: it does not read as YAML and may hold secrets, sha256:{})\n",
                       sha256Hex(manifest).substr(0, 12));
  }
  std::string out;
  out.reserve(manifest.size());
  // Everything before this offset is already copied or replaced. Cuts at 10 to 20 and 30 to 35
  // copy bytes 0 to 10 and 20 to 30, and the append after the loop adds the rest from 35.
  std::size_t at = 0;
  for (const Cut& cut : found.cuts) {
    if (cut.begin < at) continue;  // inside one already replaced
    out.append(manifest.substr(at, cut.begin - at));
    out += cut.with;
    at = cut.end;
  }
  out.append(manifest.substr(at));
  return out;
}

std::vector<std::string> ManifestSecretValues(std::string_view manifest) {
  if (manifest.find("Secret") == kNone) return {};
  std::vector<std::string> values = findSecrets(manifest).values;
  std::vector<std::string> unique;
  for (std::string& v : values) {
    if (std::find(unique.begin(), unique.end(), v) == unique.end()) unique.push_back(std::move(v));
  }
  return unique;
}

void SecretMask::Add(std::string_view form, std::string replacement) {
  if (form.size() < kShortest) return;
  std::unique_lock lock(mu_);
  // A form added twice keeps its first replacement.
  for (const Form& f : forms_) {
    if (f.text == form) return;
  }
  forms_.push_back({std::string(form), std::move(replacement)});
  // Mask takes the first form that matches, so the order decides: with abc before abcdef, the text
  // abcdef would keep its def. Forms of equal length keep the order they were added in.
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const Form& a, const Form& b) { return a.text.size() > b.text.size(); });
}

// Each line gets the digest of the whole value, so a quoted line and the full value lead to the
// same secret. The lock is taken for each Add and not for the whole manifest, so a concurrent Mask
// can see some of its forms before the others.
void SecretMask::AddManifest(std::string_view manifest) {
  for (const std::string& value : ManifestSecretValues(manifest)) {
    const std::string digest = SecretDigest(value);
    Add(value, digest);
    if (value.find('\n') == kNone) continue;
    for (std::size_t start = 0; start < value.size();) {
      const std::size_t end = lineEnd(value, start);
      const std::string_view line = std::string_view(value).substr(start, end - start);
      const std::size_t first = line.find_first_not_of(" \t\r");
      const std::size_t last = line.find_last_not_of(" \t\r");
      if (first != kNone) Add(line.substr(first, last - first + 1), digest);
      start = end + 1;
    }
  }
}

bool SecretMask::Empty() const {
  std::shared_lock lock(mu_);
  return forms_.empty();
}

std::string SecretMask::Mask(std::string_view text) const {
  // Held to the end, because hit points into forms_, which Add reorders.
  std::shared_lock lock(mu_);
  if (forms_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Form* hit = nullptr;
    for (const Form& f : forms_) {
      if (text.compare(i, f.text.size(), f.text) == 0) {
        hit = &f;
        break;
      }
    }
    if (hit == nullptr) {
      out += text[i++];
      continue;
    }
    out += hit->replacement;
    i += hit->text.size();
  }
  return out;
}

}  // namespace ulvane::config
