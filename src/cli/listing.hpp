#pragma once
// Printing a list of records: a heading, then each record's detailed form on a line of its own;
// or, with --output json, the records' wire form as one JSON array.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/output_format.hpp"
#include "sdk/api_version.hpp"
#include "sdk/record_sink.hpp"
#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"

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

// Memory for the text of a list, handed out in spans to the threads that fill them. After a first
// small region, regions are aligned to 2 MB and offered to the system for huge pages: tens of
// megabytes of text then cost a few page faults instead of one per 4 KB (a fifth of the reading
// threads' time), and the exit frees them in a few steps instead of page by page. Never given back
// before the process ends, as the list is written just before it does.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena() {
    for (std::span<char> region : regions_) ::munmap(region.data(), region.size());
  }

  // Room for at least `n` contiguous bytes; safe to call from several threads.
  std::span<char> Take(std::size_t n) {
    const std::size_t size = std::max(n, kSpan);
    std::lock_guard lock(mutex_);
    if (static_cast<std::size_t>(end_ - next_) < size) grow(size);
    std::span<char> span(next_, size);
    next_ += size;
    return span;
  }

  static constexpr std::size_t kSpan = std::size_t{64} << 10;

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // A short list stays on small pages: a huge page would be zeroed whole for a few records.
  static constexpr std::size_t kFirstRegion = kHugePage;
  static constexpr std::size_t kRegion = std::size_t{32} << 20;

  void grow(std::size_t size) {
    const bool first = regions_.empty();
    std::size_t length = std::max(first ? kFirstRegion : kRegion, size);
    length = (length + kHugePage - 1) & ~(kHugePage - 1);
    // Mapped a huge page longer, so that an aligned start can be cut from it.
    const std::size_t mapped = first ? length : length + kHugePage;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* begin = static_cast<char*>(p);
    if (!first) {
      auto address = reinterpret_cast<std::uintptr_t>(p);
      char* aligned = begin + (((address + kHugePage - 1) & ~(kHugePage - 1)) - address);
      if (aligned > begin) ::munmap(begin, static_cast<std::size_t>(aligned - begin));
      const std::size_t tail = kHugePage - static_cast<std::size_t>(aligned - begin);
      if (tail > 0) ::munmap(aligned + length, tail);
      begin = aligned;
      ::madvise(begin, length, MADV_HUGEPAGE);
    }
    regions_.emplace_back(begin, length);
    next_ = begin;
    end_ = begin + length;
  }

  std::mutex mutex_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::vector<std::span<char>> regions_;
};

// The text of a list, made from each record as soon as it is read and written once the answer
// is complete: a failure reported at the end of the answer must leave no part of the list on
// standard output. The records themselves are not kept, only their text: each record's text is
// made in a buffer reused from record to record, then copied into spans of the list's arena, so
// that growing never copies what is held; written span by span, in stream order.
template <typename T>
class HeldListing final : public sdk::RecordSink<T> {
 public:
  enum class Form { Text, JSON };

  // Text: `heading`, then one line per record. JSON: the records' array and a newline
  // (`heading` unused).
  HeldListing(Form form, std::string_view heading, sdk::ApiVersion version)
      : HeldListing(form, heading, version, nullptr) {}

  void Restart() override {
    held_.clear();
    room_ = std::span<char>();
    failure_.reset();
    count_ = 0;
    if (!part_) {
      // The text of an earlier answer goes with its arena (its parts are gone by now).
      arena_ = std::make_shared<TextArena>();
      append(form_ == Form::Text ? std::string_view(heading_) : std::string_view("["));
    }
  }

  std::unique_ptr<sdk::RecordSink<T>> Fork() override {
    return std::unique_ptr<HeldListing>(new HeldListing(form_, "", version_, arena_));
  }

  void Join(std::unique_ptr<sdk::RecordSink<T>> part) override {
    auto& later = static_cast<HeldListing&>(*part);
    if (form_ == Form::JSON) {
      if (failure_) return;
      failure_ = std::move(later.failure_);
      if (count_ > 0 && later.count_ > 0) append(",");
    }
    if (!later.held_.empty()) {
      held_.insert(held_.end(), later.held_.begin(), later.held_.end());
      // What follows goes on in the part's last span.
      room_ = later.room_;
    }
    count_ += later.count_;
  }

  void Add(T& record) override {
    scratch_.clear();
    if (form_ == Form::Text) {
      sdk::AppendDescribe(scratch_, record, version_);
      scratch_ += '\n';
    } else if (!failure_) {
      if (count_ > 0) scratch_ += ',';
      if (auto done = sdk::AppendJSON(scratch_, record, version_); !done) failure_ = done.error();
    }
    if (!failure_) append(scratch_);
    ++count_;
  }

  // The first record the JSON form could not encode (a number JSON cannot hold), if any.
  const std::optional<Error>& Failure() const { return failure_; }

  // Writes the whole list to `out`. The command ends right after: its memory is left to the
  // process's exit, which gives it back at once instead of piece by piece.
  void WriteTo(std::ostream& out) {
    if (form_ == Form::JSON) append("]\n");
    for (std::string_view text : held_) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ReleaseAtExit(std::vector<std::shared_ptr<TextArena>>{std::move(arena_)});
  }

 private:
  HeldListing(Form form, std::string_view heading, sdk::ApiVersion version, std::shared_ptr<TextArena> arena)
      : form_(form), heading_(heading), version_(version), part_(arena != nullptr), arena_(std::move(arena)) {
    Restart();
  }

  // Copies `text` after what is held, in the last span when it has room.
  void append(std::string_view text) {
    if (text.empty()) return;
    if (room_.size() < text.size()) {
      room_ = arena_->Take(text.size());
      held_.emplace_back(room_.data(), 0);
    }
    std::memcpy(room_.data(), text.data(), text.size());
    held_.back() = std::string_view(held_.back().data(), held_.back().size() + text.size());
    room_ = room_.subspan(text.size());
  }

  Form form_;
  std::string heading_;
  sdk::ApiVersion version_;
  bool part_;  // a part of a list read on several threads: no heading of its own
  std::shared_ptr<TextArena> arena_;
  std::vector<std::string_view> held_;  // in order; `room_` is the rest of the last one's span
  std::span<char> room_;
  std::string scratch_;  // the text of the record being added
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
