// The codec and the detailed record form checked against the reference outputs in vectors/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "sdk/codec/describe.hpp"
#include "sdk/codec/json.hpp"
#include "sdk/records.hpp"

namespace ulvane::sdk {
namespace {

// ASSERT cannot be used in a function that returns a value, so a missing file is recorded as a
// failure and gives an empty vector. The tests' minimum counts then fail too.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "missing " << path;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The number of bytes depends on the code point: one below 0x80, two below 0x800, three below
// 0x10000, else four. The first byte holds the highest bits, and each later byte holds six more.
// For 0xE9 the result is C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three-byte example: 0x20AC gives E2 82 AC, from the bit groups 2, 2 and 0x2C.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The bytes of a double-quoted literal as the vectors write it: \" \\ \t \n \r, \xHH for a raw
// byte, \uHHHH for a code point, everything else as it stands.
std::string unquoteLiteral(const std::string& lit) {
  // These checks report a malformed literal but do not stop the function.
  EXPECT_GE(lit.size(), 2u);
  EXPECT_EQ(lit.front(), '"');
  EXPECT_EQ(lit.back(), '"');
  std::string out;
  // Starts behind the opening quote and stops before the closing one. The escape cases move i
  // forward themselves, past the characters they use up.
  for (size_t i = 1; i + 1 < lit.size(); i++) {
    char c = lit[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = lit[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(lit.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      case 'u':
        appendUTF8(out, static_cast<uint32_t>(std::stoul(lit.substr(i + 1, 4), nullptr, 16)));
        i += 4;
        break;
      default:
        // Covers the escaped quote and backslash: the leading backslash is dropped and the
        // character itself kept.
        out += e;
    }
  }
  return out;
}

TEST(CodecVectors, EveryJSONStringRow) {
  int rows = 0;
  for (const auto& line : readLines(ULVANE_TEST_DATA_DIR "/vectors/json-strings.tsv")) {
    if (line.empty() || line[0] == '#') continue;
    // The first tab separates the columns, so a tab inside the input has to be written as \t in
    // the vector file.
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string input = unquoteLiteral(line.substr(0, tab));
    // The expected text includes its surrounding quotes, which is why it can be placed directly
    // after "name": below.
    std::string want = line.substr(tab + 1);
    EXPECT_EQ(EncodeJSONString(input), want) << line;

    // The text also travels inside records, and what is valid UTF-8 reads back unchanged.
    Flavor f{input};
    auto encoded = EncodeJSON(f, ApiVersion::V2);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, "{\"name\":" + want + "}");
    auto back = DecodeJSON<Flavor>(*encoded, ApiVersion::V2);
    ASSERT_TRUE(back) << back.error().Message();
    // This looks for the six characters of the escape, not for the code point. Where the expected
    // output holds a replacement, the original bytes are lost and the text cannot be compared with
    // the input.
    if (want.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(back->Name, input) << line;
    }
    rows++;
  }
  // Guards against a missing or shortened file, with which the loop would check little or nothing
  // and still pass.
  EXPECT_GT(rows, 8);
}

TEST(CodecVectors, EveryFloatRow) {
  int rows = 0;
  for (const auto& line : readLines(ULVANE_TEST_DATA_DIR "/vectors/floats.tsv")) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string bits, text, json;
    // Columns are the bit pattern in hexadecimal, the described text and the JSON form. The last
    // read has no delimiter and takes the rest of the line.
    ASSERT_TRUE(std::getline(row, bits, '\t') && std::getline(row, text, '\t') && std::getline(row, json))
        << line;
    // The value is given by its 64 bits, so no decimal conversion can alter it before the test:
    // 3ff0000000000000 is exactly 1.
    double value = std::bit_cast<double>(static_cast<uint64_t>(std::stoull(bits, nullptr, 16)));

    EXPECT_EQ(Describe(value, ApiVersion::V2), text) << line;
    auto encoded = EncodeJSON(value, ApiVersion::V2);
    ASSERT_TRUE(encoded) << line;
    EXPECT_EQ(*encoded, json) << line;

    // The second field takes the negated value, so each row also tests the opposite sign within a
    // record.
    CloudletLoc loc{value, -value};
    EXPECT_EQ(Describe(loc, ApiVersion::V2),
              "{Latitude:" + text + " Longitude:" + Describe(-value, ApiVersion::V2) + "}");
    auto back = DecodeJSON<CloudletLoc>(*EncodeJSON(loc, ApiVersion::V2), ApiVersion::V2);
    ASSERT_TRUE(back) << back.error().Message();
    // Shortest form must read back to the very same value (-0 compares equal to 0).
    EXPECT_EQ(back->Latitude, value) << line;
    EXPECT_EQ(back->Longitude, -value) << line;
    rows++;
  }
  EXPECT_GT(rows, 15);
}

// One block of records.txt: a record decoded from JSON, its detailed form and encoding per version.
struct RecordCase {
  std::string type;
  std::string json;
  // All four are filled by readRecordCases from separate lines. One left empty means an incomplete
  // block, which EveryRecordCase rejects.
  std::string describedV2, encodedV2, describedV1, encodedV1;
};

// A block starts at an "App from" or "AppInstance from" line, and the lines after it fill the last
// case added. Lines that belong to no block and are not comments go to others, which must not be
// null.
std::vector<RecordCase> readRecordCases(std::vector<std::string>* others) {
  auto lines = readLines(ULVANE_TEST_DATA_DIR "/vectors/records.txt");
  std::vector<RecordCase> cases;
  // A detailed form may hold line breaks: it runs until the "encoded" line of its version.
  std::string* open = nullptr;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    auto starts = [&](const char* p) { return line.rfind(p, 0) == 0; };
    // The order of these branches matters: "v2 encoded " also begins with "v2 ", so it must be
    // tried first, or the encoding would be stored as the described form. The same holds for v1.
    if (starts("App from ") || starts("AppInstance from ")) {
      auto sp = line.find(" from ");
      // " from " is six characters long, so the JSON begins at sp + 6.
      cases.push_back({line.substr(0, sp), line.substr(sp + 6), {}, {}, {}, {}});
      // Adding a case may move the vector's elements and leave open pointing at freed memory, so
      // it is cleared before any later line can use it.
      open = nullptr;
    } else if (!cases.empty() && starts("v2 encoded ")) {
      cases.back().encodedV2 = line.substr(11);
      open = nullptr;
    } else if (!cases.empty() && starts("v1 encoded ")) {
      cases.back().encodedV1 = line.substr(11);
      open = nullptr;
    } else if (!cases.empty() && starts("v2 ")) {
      cases.back().describedV2 = line.substr(3);
      open = &cases.back().describedV2;
    } else if (!cases.empty() && starts("v1 ")) {
      cases.back().describedV1 = line.substr(3);
      open = &cases.back().describedV1;
    } else if (open != nullptr && !line.empty()) {
      *open += "\n" + line;
    } else {
      // An empty line ends a described form. A line starting with # is skipped only outside such a
      // form; inside one it is appended like other text.
      open = nullptr;
      if (!line.empty() && line[0] != '#') others->push_back(line);
    }
  }
  return cases;
}

template <typename T>
void checkRecordCase(const RecordCase& c) {
  // Holds references into the case passed in, which outlives the loop, so nothing is copied.
  struct Want {
    ApiVersion version;
    const std::string& described;
    const std::string& encoded;
  };
  for (const Want& w :
       {Want{ApiVersion::V2, c.describedV2, c.encodedV2}, Want{ApiVersion::V1, c.describedV1, c.encodedV1}}) {
    SCOPED_TRACE(w.version == ApiVersion::V2 ? "v2" : "v1");
    auto decoded = DecodeJSON<T>(c.json, w.version);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(Describe(*decoded, w.version), w.described);
    auto encoded = EncodeJSON(*decoded, w.version);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    EXPECT_EQ(*encoded, w.encoded);
    // What is sent reads back as the same record.
    auto again = DecodeJSON<T>(*encoded, w.version);
    ASSERT_TRUE(again);
    EXPECT_EQ(Describe(*again, w.version), w.described);
  }
}

TEST(CodecVectors, EveryRecordCase) {
  std::vector<std::string> others;
  auto cases = readRecordCases(&others);
  ASSERT_GE(cases.size(), 8u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " from " + c.json);
    // The type and JSON are shown in the trace above, so a failure here points to the incomplete
    // block in the file.
    ASSERT_FALSE(c.describedV2.empty() || c.encodedV2.empty() || c.describedV1.empty() ||
                 c.encodedV1.empty());
    if (c.type == "App") {
      checkRecordCase<App>(c);
    } else {
      // readRecordCases accepts only two type names, so whatever is not App is AppInstance. A
      // third type would need a branch here as well as there.
      checkRecordCase<AppInstance>(c);
    }
  }

  // The remaining statements of the file: the NewAppInput encoding and the list forms.
  bool sawInput = false;
  // Counts by index because the NewAppInput statement also uses the line after it.
  for (size_t i = 0; i < others.size(); i++) {
    const std::string& line = others[i];
    if (line.rfind("NewAppInput with an empty rule list and an empty serverless config", 0) == 0) {
      ASSERT_LT(i + 1, others.size());
      NewAppInput in;
      in.Region = "EU";
      in.App.Key = {"acme", "web", "1"};
      // Makes the list present but empty, which is the state the vector's heading asks for, as
      // opposed to a list that was never set.
      in.App.RequiredOutboundConnections.emplace();
      in.App.ServerlessConfig = RawJSON::EmptyObject();
      // Both versions are compared with the same line: this input must encode identically in each.
      EXPECT_EQ(EncodeJSON(in, ApiVersion::V2).value(), others[i + 1]);
      EXPECT_EQ(EncodeJSON(in, ApiVersion::V1).value(), others[i + 1]);
      sawInput = true;
      i++;
    } else if (line.rfind("list of texts: ", 0) == 0) {
      // The substr offsets are the lengths of the labels: 15 for "list of texts: ", 12 for "empty
      // list: " and 16 for "list of errors: ".
      EXPECT_EQ(FormatList({"a", "b", "c"}), line.substr(15));
    } else if (line.rfind("empty list: ", 0) == 0) {
      EXPECT_EQ(FormatList({}), line.substr(12));
    } else if (line.rfind("list of errors: ", 0) == 0) {
      EXPECT_EQ(FormatErrors({Error("x: file does not exist"), Error("y")}), line.substr(16));
    }
  }
  EXPECT_TRUE(sawInput);
}

}  // namespace
}  // namespace ulvane::sdk
