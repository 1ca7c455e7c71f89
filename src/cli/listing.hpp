#pragma once
// Printing a list of records: a heading, then each record's detailed form on a line of its own;
// or, with --output json, the records' wire form as one JSON array.
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/output_format.hpp"
#include "sdk/api_version.hpp"
#include "sdk/client/record_sink.hpp"
#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {

// The text of a list, made from each record as soon as it is read and written once the answer
// is complete: a failure reported at the end of the answer must leave no part of the list on
// standard output. The records themselves are not kept, only their text, held in blocks of
// about a megabyte so that growing never copies what is held; written block by block.
template <typename T>
class HeldListing final : public sdk::RecordSink<T> {
 public:
  enum class Form { Text, JSON };

  // Text: `heading`, then one line per record. JSON: the records' array and a newline
  // (`heading` unused).
  HeldListing(Form form, std::string_view heading, sdk::ApiVersion version)
      : form_(form), heading_(heading), version_(version) {
    Restart();
  }

  void Restart() override {
    blocks_.clear();
    blocks_.emplace_back().reserve(kBlock + kBlock / 4);
    blocks_.back() += form_ == Form::Text ? heading_ : "[";
    failure_.reset();
    count_ = 0;
  }

  void Add(T& record) override {
    std::string* block = &blocks_.back();
    if (block->size() >= kBlock) {
      block = &blocks_.emplace_back();
      block->reserve(kBlock + kBlock / 4);
    }
    if (form_ == Form::Text) {
      sdk::AppendDescribe(*block, record, version_);
      *block += '\n';
    } else if (!failure_) {
      if (count_ > 0) *block += ',';
      if (auto done = sdk::AppendJSON(*block, record, version_); !done) failure_ = done.error();
    }
    ++count_;
  }

  // The first record the JSON form could not encode (a number JSON cannot hold), if any.
  const std::optional<Error>& Failure() const { return failure_; }

  // Writes the whole list to `out`, then gives its memory straight back.
  void WriteTo(std::ostream& out) {
    if (form_ == Form::JSON) blocks_.back() += "]\n";
    for (std::string& block : blocks_) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      std::string().swap(block);
    }
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  Form form_;
  std::string heading_;
  sdk::ApiVersion version_;
  std::vector<std::string> blocks_;
  std::optional<Error> failure_;
  std::size_t count_ = 0;
};

// The body of `app list` and `instance list` in text and JSON form: `read(sink)` makes the one
// client call, handing the records to the sink (Result<std::size_t>); then the list is printed,
// or the call's failure as "PREFIX: MESSAGE" (on standard output in text form, standard error in
// JSON form). Returns the exit status.
template <typename T, typename Read>
int PrintList(const CommandContext& ctx, OutputFormat format, std::string_view heading,
              std::string_view prefix, sdk::ApiVersion version, Read&& read) {
  const bool json = format == OutputFormat::JSON;
  HeldListing<T> listing(json ? HeldListing<T>::Form::JSON : HeldListing<T>::Form::Text, heading, version);
  if (auto found = read(listing); !found) return ReportFailure(TextSide(ctx, format), prefix, found.error());
  if (listing.Failure()) return ReportFailure(TextSide(ctx, format), prefix, *listing.Failure());
  listing.WriteTo(ctx.out);
  return 0;
}

// Hands `records` to the process's exit instead of freeing them one by one: the command ends
// right after printing them, and for tens of thousands of records the frees (touching every
// record again) cost about a tenth of the listing. They stay reachable, so leak checkers do not
// count them.
template <typename T>
void ReleaseAtExit(std::vector<T>&& records) {
  static auto* kept = new std::vector<std::vector<T>>();
  kept->push_back(std::move(records));
}

}  // namespace ulvane::cli
