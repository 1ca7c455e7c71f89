#pragma once
// Printing a list of records: a heading, then each record's detailed form on a line of its own;
// or, with --output json, the records' wire form as one JSON array.
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/core/command.hpp"
#include "cli/render/output_format.hpp"
#include "sdk/codec/api_version.hpp"
#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/codec/record_sink.hpp"

namespace ulvane::cli {

// Hands `records` to the process's exit instead of freeing them one by one: the command ends
// right after printing them, and for tens of thousands of records the frees (touching every
// record again) cost about a tenth of the listing. They stay reachable, so leak checkers do not
// count them.
template <typename T>
void ReleaseAtExit(std::vector<T>&& records) {
  static auto* kept = new std::vector<std::vector<T>>();
  kept->push_back(std::move(records));
}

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
      : HeldListing(form, heading, version, false) {}

  void Restart() override {
    blocks_.clear();
    blocks_.emplace_back();
    // A part's block is made by the thread that fills it, on its first record.
    if (!part_) {
      blocks_.back().reserve(kBlock + kBlock / 4);
      blocks_.back() += form_ == Form::Text ? heading_ : "[";
    }
    failure_.reset();
    count_ = 0;
  }

  std::unique_ptr<sdk::RecordSink<T>> Fork() override {
    return std::unique_ptr<HeldListing>(new HeldListing(form_, "", version_, true));
  }

  void Join(std::unique_ptr<sdk::RecordSink<T>> part) override {
    auto& later = static_cast<HeldListing&>(*part);
    if (form_ == Form::JSON) {
      if (failure_) return;
      failure_ = std::move(later.failure_);
      if (count_ > 0 && later.count_ > 0) blocks_.back() += ',';
    }
    for (std::string& block : later.blocks_) blocks_.push_back(std::move(block));
    count_ += later.count_;
  }

  void Add(T& record) override {
    std::string* block = &blocks_.back();
    if (block->capacity() < kBlock) block->reserve(kBlock + kBlock / 4);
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

  // Writes the whole list to `out`. The command ends right after: its memory is left to the
  // process's exit, which gives it back at once instead of block by block.
  void WriteTo(std::ostream& out) {
    if (form_ == Form::JSON) blocks_.back() += "]\n";
    for (const std::string& block : blocks_)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    ReleaseAtExit(std::move(blocks_));
  }

 private:
  HeldListing(Form form, std::string_view heading, sdk::ApiVersion version, bool part)
      : form_(form), heading_(heading), version_(version), part_(part) {
    Restart();
  }

  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  Form form_;
  std::string heading_;
  sdk::ApiVersion version_;
  bool part_;  // a part of a list read on several threads: no heading of its own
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

}  // namespace ulvane::cli
