#pragma once
// Where the records of an answer go while it is read, and gathering them when their number is
// known only once the answer ends.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ulvane::sdk {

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

  // The records of `later` after these, without moving any record.
  void Append(RecordList&& later) {
    for (auto& block : later.blocks_) blocks_.push_back(std::move(block));
    size_ += later.size_;
    later = RecordList();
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

// Where a reader puts the records of an answer, one at a time, in stream order, while the body
// arrives.
template <typename T>
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // A new answer begins (the transport may have retried): forget the records of an earlier one.
  virtual void Restart() = 0;
  // The next record. The sink may move from it; the reader gives it a fresh state before it
  // decodes the next one into the same object, so a sink that only reads it saves every
  // allocation of the texts it holds.
  virtual void Add(T& record) = 0;
  // For an answer read in parts on several threads: a sink of the same kind for one part, which
  // takes its records on one thread, and that part's records placed after those taken so far.
  // `part` is one this sink forked.
  virtual std::unique_ptr<RecordSink> Fork() = 0;
  virtual void Join(std::unique_ptr<RecordSink> part) = 0;
};

// The sink that keeps every record, in order.
template <typename T>
class RecordGatherer final : public RecordSink<T> {
 public:
  void Restart() override { records_ = RecordList<T>(); }
  void Add(T& record) override { records_.Add(std::move(record)); }
  std::unique_ptr<RecordSink<T>> Fork() override { return std::make_unique<RecordGatherer>(); }
  void Join(std::unique_ptr<RecordSink<T>> part) override {
    records_.Append(std::move(static_cast<RecordGatherer&>(*part).records_));
  }
  std::vector<T> Take() && { return std::move(records_).Take(); }

 private:
  RecordList<T> records_;
};

}  // namespace ulvane::sdk
