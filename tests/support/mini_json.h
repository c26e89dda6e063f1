/*
 * Parses a JSON text into a tree of values that tests then query by index or key. loadJsonFile
 * reads a whole file and parseJson hands its text to a JsonParser, which descends recursively,
 * fills each JsonValue's private fields and insists on reaching the end of the text. Wrong types
 * and bad syntax surface as std::runtime_error, so a test need not check each step. sharedTables
 * keeps parsed files for the life of the program, so the pointers it gives out remain usable.
 */
#pragma once
// A small JSON reader for tests that compare the project's tables with data files.
// Header only, so that a test program needs nothing else to use it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.h"

namespace h264test {

// One class serves all types: type_ says which field counts, and the accessors check it first, so
// reading a number from a string throws instead of giving 0.
class JsonValue {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isArray() const { return type_ == Type::Array; }
  bool isObject() const { return type_ == Type::Object; }

  double number() const {
    expect(Type::Number, "a number");
    return number_;
  }
  // The value as an integer; fails when it is not a whole number.
  int64_t asInt() const {
    // 3.0 passes and 3.5 throws. Numbers are kept as double, so integers beyond 2^53 may already
    // have been rounded by the parser.
    double value = number();
    if (std::floor(value) != value) throw std::runtime_error("JSON: not an integer");
    return static_cast<int64_t>(value);
  }
  bool boolean() const {
    expect(Type::Bool, "a boolean");
    return boolean_;
  }
  const std::string& string() const {
    expect(Type::String, "a string");
    return string_;
  }

  // Arrays.
  size_t size() const {
    // Counts members for an object, though indexing by position is for arrays only.
    if (type_ == Type::Object) return members_.size();
    expect(Type::Array, "an array");
    return items_.size();
  }
  const JsonValue& operator[](size_t i) const {
    expect(Type::Array, "an array");
    if (i >= items_.size()) throw std::runtime_error("JSON: index " + std::to_string(i) + " out of range");
    return items_[i];
  }
  const std::vector<JsonValue>& items() const {
    expect(Type::Array, "an array");
    return items_;
  }

  // Objects: members in file order.
  const std::vector<std::pair<std::string, JsonValue>>& members() const {
    expect(Type::Object, "an object");
    return members_;
  }
  const JsonValue* find(std::string_view key) const {
    // Duplicate keys are kept by the parser, and the first in file order wins here. The pointer
    // refers into this value and lives no longer than it.
    for (const auto& [name, value] : members())
      if (name == key) return &value;
    return nullptr;
  }
  // The member whose key is exactly `key`, or else the only one that starts with it.
  const JsonValue& at(std::string_view key) const {
    // The exact match must be tried first: with keys "qp" and "qp_delta", asking for "qp" is then
    // clear, whereas as a prefix it would match both. A lone key "levels (4x4)" can be reached as
    // "levels".
    if (const JsonValue* exact = find(key)) return *exact;
    const JsonValue* found = nullptr;
    for (const auto& [name, value] : members()) {
      if (name.compare(0, key.size(), key) != 0) continue;
      if (found != nullptr) throw std::runtime_error("JSON: several keys start with \"" + std::string(key) + "\"");
      found = &value;
    }
    if (found == nullptr) throw std::runtime_error("JSON: no key \"" + std::string(key) + "\"");
    return *found;
  }
  const JsonValue& operator[](std::string_view key) const { return at(key); }

 private:
  friend class JsonParser;
  void expect(Type type, const char* what) const {
    if (type_ != type) throw std::runtime_error(std::string("JSON: value is not ") + what);
  }

  Type type_ = Type::Null;
  bool boolean_ = false;
  double number_ = 0;
  std::string string_;
  // A vector may be declared with the still incomplete JsonValue, which is what lets the type
  // contain itself.
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

class JsonParser {
 public:
  // Only a view is kept, so the text must outlive the parser; the resulting tree holds its own
  // strings and does not depend on the text.
  explicit JsonParser(std::string_view text) : text_(text) {}

  JsonValue parseDocument() {
    JsonValue value = parseValue(0);
    skipSpace();
    if (pos_ != text_.size()) fail("text after the value");
    return value;
  }

 private:
  // Bounds the recursion: the outermost value has depth 0, so one at depth 64 is still read and a
  // value nested inside that one throws.
  static constexpr int kMaxDepth = 64;

  // The offset may already be one past the character complained of, as several callers step over
  // it before checking.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
  }
  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  char peekChar() {
    skipSpace();
    if (pos_ >= text_.size()) fail("unexpected end");
    return text_[pos_];
  }
  void expectChar(char c) {
    if (peekChar() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  // substr shortens at the end of the text, so a truncated word simply fails to match. Nothing is
  // checked after the word: in "nullx" the x is left for the caller to reject.
  bool consumeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  JsonValue parseValue(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    JsonValue value;
    char c = peekChar();
    if (c == '{') {
      value.type_ = JsonValue::Type::Object;
      ++pos_;
      if (peekChar() == '}') {
        ++pos_;
        return value;
      }
      for (;;) {
        // Checked after a comma as well, so a trailing comma before '}' is refused. In arrays the
        // same slip ends in parseNumber, which finds no number at ']'.
        if (peekChar() != '"') fail("expected a key");
        std::string key = parseString();
        expectChar(':');
        value.members_.emplace_back(std::move(key), parseValue(depth + 1));
        char next = peekChar();
        ++pos_;
        if (next == '}') return value;
        if (next != ',') fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      value.type_ = JsonValue::Type::Array;
      ++pos_;
      if (peekChar() == ']') {
        ++pos_;
        return value;
      }
      for (;;) {
        value.items_.push_back(parseValue(depth + 1));
        char next = peekChar();
        ++pos_;
        if (next == ']') return value;
        if (next != ',') fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      value.type_ = JsonValue::Type::String;
      value.string_ = parseString();
      return value;
    }
    // A new JsonValue already has type Null.
    if (consumeWord("null")) return value;
    bool isTrue = consumeWord("true");
    if (isTrue || consumeWord("false")) {
      value.type_ = JsonValue::Type::Bool;
      value.boolean_ = isTrue;
      return value;
    }
    value.type_ = JsonValue::Type::Number;
    value.number_ = parseNumber();
    return value;
  }

  double parseNumber() {
    size_t start = pos_;
    auto isNumberChar = [](char ch) {
      return (ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' || ch == 'e' || ch == 'E';
    };
    while (pos_ < text_.size() && isNumberChar(text_[pos_])) ++pos_;
    if (pos_ == start) fail("unexpected character");
    // strtod needs a terminated string, which a view does not promise. It must use up everything
    // collected: for 1-2 it stops after the 1 and the number is rejected.
    std::string digits(text_.substr(start, pos_ - start));
    char* end = nullptr;
    double number = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size()) fail("malformed number");
    return number;
  }

  // Six bits go into each continuation byte and the rest into the lead byte: U+00E9 becomes C3 A9,
  // U+20AC becomes E2 82 AC.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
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

  uint32_t parseHex4() {
    if (pos_ + 4 > text_.size()) fail("short \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') value |= static_cast<uint32_t>(h - 'A' + 10);
      else fail("bad \\u escape");
    }
    return value;
  }

  std::string parseString() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("unterminated escape");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = parseHex4();
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            uint32_t low = parseHex4();
            // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

inline JsonValue parseJson(std::string_view text) { return JsonParser(text).parseDocument(); }

// Reads and parses a JSON file; throws std::runtime_error when it cannot be read or parsed.
inline JsonValue loadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  // The extra parentheses keep this from being read as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseJson(text);
}

// One file of the shared H.264 tables (h264-tables/<name>.json beside the project), read once per
// test program; nullptr when the folder is not there. A file that is there but broken throws.
inline const JsonValue* sharedTables(const std::string& name) {
  // Values sit behind unique_ptr so that pointers returned earlier stay good when the vector grows
  // and moves its entries.
  static std::vector<std::pair<std::string, std::unique_ptr<JsonValue>>> cache;
  for (const auto& [cached, value] : cache)
    if (cached == name) return value.get();
  std::string path = sharedPath("h264-tables/" + name + ".json");
  std::unique_ptr<JsonValue> value;
  if (fileExists(path)) value = std::make_unique<JsonValue>(loadJsonFile(path));
  // A missing file is stored as a null pointer, so it is looked for only once; a broken one throws
  // before this line and is tried again on the next call.
  cache.emplace_back(name, std::move(value));
  return cache.back().second.get();
}

}  // namespace h264test

// Skips the current test, with a message, when the shared tables are absent (fails it when CI
// is set).
#define H264_LOAD_TABLES_OR_SKIP(var, name)                                                          \
  const ::h264test::JsonValue* var = ::h264test::sharedTables(name);                                 \
  if (var == nullptr)                                                                                \
    H264_SKIP_WITHOUT_SHARED_DATA("shared tables not found: " << ::h264test::sharedPath("h264-tables"))
