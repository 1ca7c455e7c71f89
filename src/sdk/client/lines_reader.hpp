#pragma once
// A RecordReader over an answer made of concatenated JSON values, read as the body arrives.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/client/dialect.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk {

// `Lines` is built from the status of each answer, takes each value
// (`Result<void> Take(const http::JSONLineValue&)`) and turns what it gathered, with the
// result of the reading, into the records (`Result<std::vector<T>> End(Result<void>) &&`).
template <typename T, typename Lines>
class LinesReader final : public RecordReader<T> {
 public:
  void Write(std::string_view bytes) override { reader_->Write(bytes); }

 protected:
  void start(int status) override {
    reader_.reset();
    lines_.emplace(status);
    reader_.emplace([this](const http::JSONLineValue& value) { return lines_->Take(value); });
  }
  Result<std::vector<T>> finish() override {
    Result<void> read = reader_->Finish();
    return std::move(*lines_).End(std::move(read));
  }

 private:
  std::optional<Lines> lines_;
  std::optional<http::JSONValueReader> reader_;
};

// Memory straight from the system, given back whole when freed: the heap would keep a freed
// block for reuse, still counted against the process.
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

// Records gathered one at a time without knowing how many will come: in blocks, so that growing
// never moves the records already read nor holds them twice, then moved once into one vector,
// block by block, each given back to the system as soon as it is emptied.
template <typename T>
class RecordList {
 public:
  void Add(T&& record) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      const std::size_t last = blocks_.empty() ? 0 : blocks_.back().capacity();
      blocks_.emplace_back();
      blocks_.back().reserve(std::clamp<std::size_t>(2 * last, kFirstBlock, kLargestBlock));
    }
    blocks_.back().push_back(std::move(record));
    ++size_;
  }

  std::vector<T> Take() && {
    std::vector<T> all;
    all.reserve(size_);
    for (auto& block : blocks_) {
      std::move(block.begin(), block.end(), std::back_inserter(all));
      Block().swap(block);
    }
    return all;
  }

 private:
  using Block = std::vector<T, PageAllocator<T>>;
  static constexpr std::size_t kFirstBlock = 8;
  static constexpr std::size_t kLargestBlock = 1024;
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

}  // namespace ulvane::sdk
