#pragma once
// A RecordReader over an answer made of concatenated JSON values, read as the body arrives.
#include <optional>
#include <string_view>
#include <utility>

#include "sdk/client/dialect.hpp"
#include "sdk/http/transport.hpp"

namespace ulvane::sdk {

// `Lines` is built from the status of each answer and a function that hands a record on
// (`void(T&)`), takes each value (`Result<void> Take(const http::JSONLineValue&)`) and judges
// what it read, with the result of the reading (`Result<void> End(Result<void>) &&`).
template <typename T, typename Lines>
class LinesReader final : public RecordReader<T> {
 public:
  void Write(std::string_view bytes) override { reader_->Write(bytes); }

 protected:
  void start(int status) override {
    reader_.reset();
    lines_.emplace(status, [this](T& record) { this->add(record); });
    reader_.emplace([this](const http::JSONLineValue& value) { return lines_->Take(value); });
  }
  Result<void> finish() override {
    Result<void> read = reader_->Finish();
    return std::move(*lines_).End(std::move(read));
  }

 private:
  std::optional<Lines> lines_;
  std::optional<http::JSONValueReader> reader_;
};

}  // namespace ulvane::sdk
