#pragma once
// Jobs done on worker threads and taken back in the order they were given: how a long answer is
// read on several processors while its records still come out in stream order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ulvane {

// `Job` has `void Run(Local&)`; every thread has a `Local` of its own (a parser whose buffers are
// reused from job to job, say), built on that thread.
template <typename Job, typename Local>
class OrderedWork {
 public:
  explicit OrderedWork(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~OrderedWork() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins; a job being done is finished first
  }
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  void Add(std::unique_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      queued_.emplace_back().job = std::move(job);
      waiting_.push_back(&queued_.back());
    }
    wake_.notify_one();
  }

  // The oldest job once it is done (waiting for that when `wait`), or null. What its Run threw
  // is thrown here, on the caller's thread, where it would have been thrown working alone;
  // unless `dropThrown`, for a job whose outcome no longer counts.
  std::unique_ptr<Job> TakeOldest(bool wait, bool dropThrown = false) {
    std::unique_lock lock(mutex_);
    if (queued_.empty()) return nullptr;
    if (!queued_.front().finished) {
      if (!wait) return nullptr;
      finished_.wait(lock, [&] { return queued_.front().finished; });
    }
    Entry entry = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    if (entry.thrown && !dropThrown) std::rethrow_exception(entry.thrown);
    return std::move(entry.job);
  }

  // Jobs given and not taken back yet.
  std::size_t Queued() {
    std::lock_guard lock(mutex_);
    return queued_.size();
  }

 private:
  struct Entry {
    std::unique_ptr<Job> job;
    std::exception_ptr thrown;
    bool finished = false;  // guarded by mutex_
  };

  void run() {
    auto local = Local();  // value-initialised: a plain Local starts at zero
    for (;;) {
      Entry* entry = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        entry = waiting_.front();
        waiting_.pop_front();
      }
      try {
        entry->job->Run(local);
      } catch (...) {
        entry->thrown = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        entry->finished = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;      // a job was given, or the threads stop
  std::condition_variable finished_;  // a job is done
  std::deque<Entry> queued_;          // in the order given, until taken back (a deque: entries stay put)
  std::deque<Entry*> waiting_;        // not started yet
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: stopped before the queues go
};

// The buffers of batches cut from a growing text for worker threads: a batch leaves in the buffer
// it lies in, the rest goes on in a buffer of a batch already read, whose memory is touched already.
class BatchBuffers {
 public:
  // Cuts the first `cut` bytes of `text` off and returns them (in `text`'s buffer, bytes after
  // them still readable there); `text` keeps the rest, with room for `extra` bytes more at once:
  // a fixed room, since a buffer reserved as large as the last would grow by doubling.
  std::string Cut(std::string& text, std::size_t cut, std::size_t extra) {
    std::string rest;
    if (!spare_.empty()) {
      rest = std::move(spare_.back());
      spare_.pop_back();
    }
    const std::size_t room = text.size() - cut + extra;
    if (rest.capacity() < room) rest.reserve(room);
    rest.assign(text, cut);
    return std::exchange(text, std::move(rest));
  }
  // A batch's buffer, read, for the next cut.
  void GiveBack(std::string&& bytes) {
    bytes.clear();
    spare_.push_back(std::move(bytes));
  }
  void Clear() { spare_.clear(); }

 private:
  std::vector<std::string> spare_;
};

}  // namespace ulvane
