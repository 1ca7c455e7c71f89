// Injected faults and pacing: failing statuses, dropped and cut answers, the per-target rules
// (refused and failed creations, lost answers, answers dropped before their status line) counted down, and
// creations and deletions that take their time with progress lines.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/emulator/emulator.hpp"
#include "tools/emulator/replies.hpp"

namespace ulvane::emulator {

Reply::Cut Emulator::drawCut(std::string_view op) {
  Reply::Cut cut = Reply::Cut::None;
  std::lock_guard lock(mu_);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  if (options_.dropRate > 0 && u(random_) < options_.dropRate) cut = Reply::Cut::Drop;
  const bool read = op == "ShowApp" || op == "ShowAppInst";
  if (cut == Reply::Cut::None && read && options_.truncateRate > 0 && u(random_) < options_.truncateRate) {
    cut = Reply::Cut::Truncate;
  }
  return cut;
}

std::optional<Reply> Emulator::injectedFault() {
  std::lock_guard lock(mu_);
  const std::int64_t n = operationsSeen_++;
  bool fail = n < options_.failFirst;
  if (!fail && options_.failRate > 0) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    fail = u(random_) < options_.failRate;
  }
  if (!fail) return std::nullopt;
  return text(options_.failStatus, fmt::format("injected fault: status {}", options_.failStatus));
}

bool Emulator::consume(std::vector<FaultRule>& rules, const std::string& target) {
  for (auto& rule : rules) {
    if (rule.target != target || rule.count == 0) continue;
    if (rule.count > 0) rule.count--;
    return true;
  }
  return false;
}

Reply Emulator::carriedOut(Reply reply, Millis duration, std::string_view verb, const std::string& target) {
  if (consume(options_.loseAnswers, target)) {
    reply.streamed = true;
    reply.cut = Reply::Cut::Drop;
    return reply;
  }
  if (consume(options_.dropBeforeStatus, target)) {
    reply.cut = Reply::Cut::BeforeStatus;
    return reply;
  }
  if (duration <= Millis::zero()) return reply;
  reply.streamed = true;
  // The HTTP server compresses only answers typed exactly "application/json", and its compressor
  // would hold the progress lines back until the end.
  reply.contentType = "application/json; charset=utf-8";
  reply.delays.assign(reply.chunks.size(), Millis::zero());
  if (options_.arrayFormat || reply.chunks.empty()) {
    if (!reply.delays.empty()) reply.delays.front() = duration;
    return reply;
  }
  // The first line at once, a progress line every interval, the rest when the work is done.
  std::vector<std::string> chunks{reply.chunks.front()};
  std::vector<Millis> delays{Millis::zero()};
  const Millis step = std::max(options_.progressInterval, Millis(1));
  Millis elapsed{0};
  while (elapsed + step < duration) {
    elapsed += step;
    chunks.push_back(messageLine(
        fmt::format("{}: {}s of about {}s", verb, elapsed.count() / 1000, (duration.count() + 999) / 1000)));
    delays.push_back(step);
  }
  for (std::size_t i = 1; i < reply.chunks.size(); ++i) {
    chunks.push_back(std::move(reply.chunks[i]));
    delays.push_back(i == 1 ? duration - elapsed : Millis::zero());
  }
  if (reply.chunks.size() == 1) {
    // A one-line answer: its line goes last.
    chunks.front() = messageLine(std::string(verb));
    chunks.push_back(std::move(reply.chunks.front()));
    delays.push_back(duration - elapsed);
  }
  reply.chunks = std::move(chunks);
  reply.delays = std::move(delays);
  return reply;
}

}  // namespace ulvane::emulator
