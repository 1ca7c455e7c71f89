// Text forms of JSON scalars: escaped strings and shortest-form numbers, written the way the
// platform's own encoder writes them, plus the float form of the detailed record form.
#include <charconv>
#include <cmath>

#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/codec/utf8.hpp"

namespace ulvane::sdk {

namespace detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are: printable ASCII (and DEL) except the quote,
// the backslash and the three HTML-sensitive characters.
constexpr bool plainASCII(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The decimal digits and point position of the shortest round-trip form of a finite, non-zero
// value: value = 0.d1d2...dn * 10^dp.
struct Decimal {
  char digits[24];
  int count = 0;
  int point = 0;
  bool negative = false;
};

Decimal shortestDecimal(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    p++;
  }
  for (; p < r.ptr && *p != 'e'; p++) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // p is at 'e'; the exponent is written with its sign.
  const char* e = p + 1;
  if (e < r.ptr && *e == '+') e++;
  int exp = 0;
  std::from_chars(e, r.ptr, exp);
  d.point = exp + 1;
  return d;
}

// d1.d2...dn e±XX; `minExpDigits` is 2 for the record form, 1 for JSON's negative exponents.
void appendExponentForm(std::string& out, const Decimal& d, int minNegExpDigits) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, d.count - 1);
  }
  out += 'e';
  int exp = d.point - 1;
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  int minDigits = exp < 0 ? minNegExpDigits : 2;
  if (a < 10 && minDigits == 2) out += '0';
  out += std::to_string(a);
}

void appendPlainForm(std::string& out, const Decimal& d) {
  if (d.negative) out += '-';
  if (d.point > 0) {
    for (int i = 0; i < d.point; i++) out += i < d.count ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  if (d.count > d.point) {
    out += '.';
    for (int i = d.point; i < d.count; i++) out += i < 0 ? '0' : d.digits[i];
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (plainASCII(c)) {
        i++;
        continue;
      }
      out.append(text.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    std::size_t len = ValidRuneLength(s + i, n - i);
    if (len == 0) {
      out.append(text.data() + start, i - start);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out.append(text.data() + start, i - start);
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(text.data() + start, n - start);
  out += '"';
}

bool AppendJSONFloat(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return true;
  }
  Decimal d = shortestDecimal(value);
  double a = std::fabs(value);
  if (a < 1e-6 || a >= 1e21) {
    appendExponentForm(out, d, 1);
  } else {
    appendPlainForm(out, d);
  }
  return true;
}

::ulvane::Error UnsupportedValueError(double value) {
  std::string text;
  AppendFloatText(text, value);
  return Errorf("json: unsupported value: {}", text);
}

void AppendFloatText(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  Decimal d = shortestDecimal(value);
  int exp = d.point - 1;
  // Shortest form: exponent notation below 1e-4 and from 1e+06 on (six significant places).
  if (exp < -4 || exp >= 6) {
    appendExponentForm(out, d, 2);
  } else {
    appendPlainForm(out, d);
  }
}

}  // namespace detail

std::string EncodeJSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  detail::AppendJSONString(out, text);
  return out;
}

}  // namespace ulvane::sdk
