/*
 * Masks secrets in text on its way to a stream or a log sink. MaskedStream swaps the stream's
 * buffer for its own, which collects characters under a lock until a newline arrives, then masks
 * the finished lines and passes them to the former buffer. That buffer must outlive the
 * MaskedStream, whose destructor puts it back.
 */
#include "cli/dialogue/secret_output.hpp"

#include "sdk/codec/json.hpp"

namespace ulvane::cli {

void AddManifestSecrets(config::SecretMask& mask, std::string_view manifest) {
  mask.AddManifest(manifest);
  for (const std::string& value : config::ManifestSecretValues(manifest)) {
    const std::string quoted = sdk::EncodeJSONString(value);
    // Drops the enclosing quotes: a"b is encoded as "a\"b", leaving a\"b, which differs and is
    // added, while abc stays the same and is skipped.
    const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
    if (inner != value) mask.Add(inner, config::SecretDigest(value));
  }
}

LineSink MaskedSink(std::shared_ptr<const config::SecretMask> mask, LineSink next) {
  return [mask = std::move(mask), next = std::move(next)](std::string_view line) { next(mask->Mask(line)); };
}

MaskedStream::MaskedStream(std::ostream& stream, std::shared_ptr<const config::SecretMask> mask)
    : stream_(stream), former_(stream.rdbuf()), buffer_(former_, std::move(mask)) {
  stream_.rdbuf(&buffer_);
}

MaskedStream::~MaskedStream() {
  // Flushing comes before the swap, or an unfinished last line would be lost.
  buffer_.pubsync();
  stream_.rdbuf(former_);
}

bool MaskedStream::Buffer::handOn(std::string_view text) {
  const std::string masked = mask_->Mask(text);
  return next_->sputn(masked.data(), static_cast<std::streamsize>(masked.size())) ==
         static_cast<std::streamsize>(masked.size());
}

MaskedStream::Buffer::int_type MaskedStream::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  const std::lock_guard lock(mu_);
  return put(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize MaskedStream::Buffer::xsputn(const char* s, std::streamsize n) {
  const std::lock_guard lock(mu_);
  return put(s, n);
}

std::streamsize MaskedStream::Buffer::put(const char* s, std::streamsize n) {
  line_.append(s, static_cast<std::size_t>(n));
  // Given "ab\ncd\nef", this passes on "ab\ncd\n" in one piece and keeps "ef" for later.
  const std::size_t end = line_.rfind('\n');
  if (end != std::string::npos) {
    const bool ok = handOn(std::string_view(line_).substr(0, end + 1));
    line_.erase(0, end + 1);
    if (!ok) return 0;
  }
  return n;
}

int MaskedStream::Buffer::sync() {
  const std::lock_guard lock(mu_);
  if (!line_.empty()) {
    const bool ok = handOn(line_);
    line_.clear();
    if (!ok) return -1;
  }
  return next_->pubsync();
}

}  // namespace ulvane::cli
