#pragma once
// The values of a manifest's Kubernetes Secrets, kept out of what ulvane shows: the manifest as
// shown (diffs, traces, saved plans) has each of them replaced by a digest, and free texts
// (error messages, documents) can have them masked where they occur.
#include <optional>  // before base/error.hpp, which uses it without including it
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ulvane::config {

// "(secret, sha256:" + the first 12 hex digits of the SHA-256 of `value` + ")": shows that a
// value changed without showing it.
std::string SecretDigest(std::string_view value);

// The manifest text as ulvane shows it: in every YAML document whose `kind` is `Secret` (also
// one among the `items` of a list document), each value under `data` and `stringData` is
// replaced by its SecretDigest (of the value as YAML reads it; for `data`, the base64 text); the
// keys and every other byte stay as they are. A `data` or `stringData` written in flow style
// ("{...}") is shown as a flow mapping of keys and digests. A manifest that does not read as
// YAML and mentions "Secret" is shown as one line with the digest of the whole text, as its
// values cannot be found. Thread-safe.
std::string RedactManifestSecrets(std::string_view manifest);

// The values RedactManifestSecrets replaces, in the order of the manifest, each once.
std::vector<std::string> ManifestSecretValues(std::string_view manifest);

// Texts to mask wherever they occur in a free text, each with its replacement. Safe for
// concurrent use.
class SecretMask {
 public:
  // Forms shorter than kShortest are ignored: they would match inside ordinary words.
  static constexpr std::size_t kShortest = 3;

  // Masks `form` as `replacement` from now on.
  void Add(std::string_view form, std::string replacement);
  // Adds every value of ManifestSecretValues(manifest) as its SecretDigest, and each line of a
  // value of several lines by itself (a text may quote one line of a key).
  void AddManifest(std::string_view manifest);
  // `text` with every occurrence of a form replaced, the longest form first where several
  // start at the same place; replacements are never searched again.
  std::string Mask(std::string_view text) const;
  bool Empty() const;

 private:
  struct Form {
    std::string text;
    std::string replacement;
  };
  mutable std::shared_mutex mu_;
  std::vector<Form> forms_;  // longest first
};

}  // namespace ulvane::config
