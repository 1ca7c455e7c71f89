#include "base/format.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace ulvane {

namespace {

// Writes v / 10^prec with its trailing fractional zeros (and a bare point) removed, right to
// left into buf ending at w; returns the new start and v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Turns true at the first nonzero digit from the right, so only trailing zeros are dropped: 1050
  // with prec 3 writes ".05" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet one hour must read "1h0m0s".
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating INT64_MIN overflows in signed arithmetic; the unsigned form holds it.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);

  if (u < 1000000000ULL) {
    // Under one second: ns, µs or ms with a fraction.
    int prec = 0;
    buf[--w] = 's';
    // Leaves before a prefix is added; zero would otherwise read "0ns".
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w -= 2;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u: 90.5 s writes ".5" and leaves 90, which becomes "30" and then
    // "1m", giving "1m30.5s".
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatErrors(const std::vector<Error>& errors) {
  std::vector<std::string> texts;
  texts.reserve(errors.size());
  for (const auto& e : errors) texts.push_back(e.Message());
  return FormatList(texts);
}

Result<Duration> ParseDuration(std::string_view text) {
  if (text == "0") return Duration(0);
  // One or more parts, each a number and its unit, as FormatDuration writes them ("1h30m0s").
  double ms = 0;
  std::string_view rest = text;
  do {
    std::size_t i = 0;
    while (i < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[i])) != 0 || rest[i] == '.')) i++;
    const std::string_view number = rest.substr(0, i);
    std::size_t u = i;
    while (u < rest.size() && std::isalpha(static_cast<unsigned char>(rest[u])) != 0) u++;
    const std::string_view unit = rest.substr(i, u - i);
    rest.remove_prefix(u);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
      return Fail(fmt::format("invalid duration \"{}\": want a number and a unit, e.g. 20ms or 1.5s", text));
    }
    if (unit == "ms") {
      ms += value;
    } else if (unit == "s") {
      ms += value * 1e3;
    } else if (unit == "m") {
      ms += value * 60e3;
    } else if (unit == "h") {
      ms += value * 3600e3;
    } else {
      return Fail(fmt::format("invalid duration \"{}\": the unit must be ms, s, m or h", text));
    }
  } while (!rest.empty());
  if (!std::isfinite(ms) || ms > 1e12) return Fail(fmt::format("invalid duration \"{}\": too long", text));
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(std::llround(ms)));
}

}  // namespace ulvane
