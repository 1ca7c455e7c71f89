#pragma once
// Keeps the secrets of the deployment file's manifest out of what a declarative command writes:
// its standard output and error (error texts, JSON documents) and the log lines it writes past
// them are masked line by line, while what is sent to the platform is left as it is.
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "config/secrets.hpp"

namespace ulvane::cli {

// Adds the secret values of `manifest` to `mask` in the forms a text may hold them: as the
// manifest writes them and as a JSON string holds them (a platform's answer that quotes a
// request).
void AddManifestSecrets(config::SecretMask& mask, std::string_view manifest);

// Writes each line through `mask` to `next`.
LineSink MaskedSink(std::shared_ptr<const config::SecretMask> mask, LineSink next);

// While it lives, what `stream` is given goes to its former buffer masked, a line at a time (a
// flush hands on the part of a line written so far). The stream itself stays the same object,
// so that what asks whether it is the terminal's still gets its answer.
class MaskedStream {
 public:
  MaskedStream(std::ostream& stream, std::shared_ptr<const config::SecretMask> mask);
  ~MaskedStream();
  MaskedStream(const MaskedStream&) = delete;
  MaskedStream& operator=(const MaskedStream&) = delete;

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(std::streambuf* next, std::shared_ptr<const config::SecretMask> mask)
        : next_(next), mask_(std::move(mask)) {}
    int sync() override;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    bool handOn(std::string_view text);
    std::streamsize put(const char* s, std::streamsize n);
    std::streambuf* next_;
    std::shared_ptr<const config::SecretMask> mask_;
    // Lines come from several threads at once (the engine's workers, the transport's retries).
    std::mutex mu_;
    std::string line_;
  };
  std::ostream& stream_;
  std::streambuf* former_;
  Buffer buffer_;
};

}  // namespace ulvane::cli
