#pragma once
// A stream of YAML documents read one at a time into a light node tree. An alias refers to the
// node its anchor names (shared, never copied), so a document full of nested aliases costs only
// its size. Reading is bounded: it stops at the end of the stream, at the first document that
// does not parse, and at a document that consumes no input (some malformed streams would
// otherwise yield the same empty document forever). Not thread-safe per document; separate
// calls are independent.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ulvane::config {

struct YamlNode {
  enum class Type { Null, Scalar, Sequence, Mapping };

  Type type = Type::Null;
  // Scalars: the text and the tag as read ("?" for a plain scalar, "!" for a quoted or block one,
  // the full tag when one is written).
  std::string value;
  std::string tag;
  // Sequences: the items in order. Mappings: keys and values alternating.
  std::vector<const YamlNode*> children;
  // Where the node starts in the stream (byte offset, line and column from 0; -1 when unknown)
  // and, for collections, whether it is written in flow style ("{...}", "[...]"). An alias
  // node is the anchored node, so its place is the anchor's.
  int pos = -1;
  int line = -1;
  int column = -1;
  bool flow = false;

  bool IsMapping() const { return type == Type::Mapping; }
  bool IsSequence() const { return type == Type::Sequence; }
  // A scalar that YAML resolves to text: quoted or block scalars, "!!str", and plain scalars
  // other than null ("", "~", "null"), booleans ("true", "False", ...) and numbers.
  bool IsText() const;
  // The value of the first key whose text is `key`, or nullptr (also for non-mappings).
  const YamlNode* Find(std::string_view key) const;
};

// Calls `visit` with the root of each document in order (never nullptr; an empty document has a
// Null root) until it returns false. The nodes live only during the call. Returns the reader's
// error that ended the stream early, if any.
std::optional<Error> ForEachYamlDocument(std::string_view text,
                                         const std::function<bool(const YamlNode& root)>& visit);

}  // namespace ulvane::config
