#pragma once
// A RecordReader over an answer made of concatenated JSON values, read as the body arrives, in
// parts on several threads when it is long.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "sdk/client/dialect.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk {

// How a `Lines` (below) hands each record of its lines on.
template <typename T>
using AddRecord = std::function<void(T&)>;

// The parts of one answer's lines (see http::JSONValueParts): each part judges its lines into a
// `Lines` of its own and hands its records to a part of the sink; the parts are merged into the
// answer's own `Lines` and sink in stream order.
//
// `Lines` is built from the status of the answer and an AddRecord<T>, takes each value (`Result<void>
// Take(const http::JSONLineValue&)`), takes in what a later part judged (`void Merge(Lines&&)`) and judges
// the whole answer with the result of the reading (`Result<void> End(Result<void>) &&`).
template <typename T, typename Lines>
class LineParts final : public http::JSONValueParts {
 public:
  LineParts(int status, RecordSink<T>& sink) : status_(status), sink_(sink), lines_(status, nullptr) {}

  std::unique_ptr<Part> NewPart() override { return std::make_unique<OnePart>(status_, sink_.Fork()); }
  void Join(std::unique_ptr<Part> part) override {
    auto& one = static_cast<OnePart&>(*part);
    lines_.Merge(std::move(one.lines));
    sink_.Join(std::move(one.sink));
  }
  Result<void> End(Result<void> read) && { return std::move(lines_).End(std::move(read)); }

 private:
  struct OnePart final : Part {
    OnePart(int status, std::unique_ptr<RecordSink<T>> records)
        : sink(std::move(records)), lines(status, [s = sink.get()](T& record) { s->Add(record); }) {}
    Result<void> Take(const http::JSONLineValue& value) override { return lines.Take(value); }
    std::unique_ptr<RecordSink<T>> sink;
    Lines lines;
  };

  int status_;
  RecordSink<T>& sink_;
  Lines lines_;
};

template <typename T, typename Lines>
class LinesReader final : public RecordReader<T> {
 public:
  void Write(std::string_view bytes) override { reader_->Write(bytes); }

 protected:
  void start(int status) override {
    reader_.reset();
    parts_.emplace(status, this->sink());
    reader_.emplace(*parts_, http::JSONReadThreads());
  }
  Result<void> finish() override {
    Result<void> read = reader_->Finish();
    return std::move(*parts_).End(std::move(read));
  }

 private:
  std::optional<LineParts<T, Lines>> parts_;
  std::optional<http::JSONValueReader> reader_;  // after parts_: stopped before they go
};

}  // namespace ulvane::sdk
