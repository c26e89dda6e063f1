/*
 * Turns a whole JSON text into a tree of JsonValue nodes by recursive descent. The parser picks a
 * branch from the next character and calls itself for each member and element, with one shared
 * read position moving forward. Results go straight into the caller's value, so a failed parse can
 * leave it partly filled. Lookups on the finished tree don't report absence: a missing key reads
 * as a Null value with empty text, number 0 and false.
 */
#pragma once
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace h264test {

// Just enough JSON for the stream manifests: objects, arrays, strings, numbers, true/false/null.
struct JsonValue {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  const JsonValue& operator[](const std::string& key) const {
    // Static, so the returned reference stays valid and lookups can be chained: with no
    // "reference" member, root["reference"]["per_frame_md5"].text is just empty.
    static const JsonValue none;
    auto it = members.find(key);
    return it == members.end() ? none : it->second;
  }
  bool isTrue() const { return kind == Bool && boolean; }
  bool has(const std::string& key) const { return members.count(key) != 0; }
  int asInt() const { return static_cast<int>(number); }
};

class JsonParser {
 public:
  // Keeps a reference only, so the text must outlive the parser.
  explicit JsonParser(const std::string& text) : s_(text) {}
  // Only whitespace may follow the top-level value: "{} x" fails.
  bool parse(JsonValue& out) { return value(out) && (skip(), pos_ == s_.size()); }

 private:
  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    // Near the end of the text compare() sees fewer characters, so "tru" doesn't match; the
    // position then stays put for the next alternative.
    if (s_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }
  bool string(std::string& out) {
    if (s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\' && pos_ < s_.size()) {
        char e = s_[pos_++];
        if (e == 'u') {
          pos_ += 4;  // not needed by the manifests
          out += '?';
          continue;
        }
        c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      out += c;
    }
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  bool value(JsonValue& out) {
    skip();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      out.kind = JsonValue::Object;
      ++pos_;
      skip();
      if (s_[pos_] == '}') return ++pos_, true;
      for (;;) {
        // After a comma a key is required, so "{"a":1,}" fails.
        skip();
        std::string key;
        if (!string(key)) return false;
        skip();
        if (s_[pos_++] != ':') return false;
        if (!value(out.members[key])) return false;
        skip();
        // At the end of the text this index reads a null character, so an unclosed object fails
        // here.
        if (s_[pos_] == ',') { ++pos_; continue; }
        if (s_[pos_] == '}') return ++pos_, true;
        return false;
      }
    }
    if (c == '[') {
      out.kind = JsonValue::Array;
      ++pos_;
      skip();
      if (s_[pos_] == ']') return ++pos_, true;
      for (;;) {
        out.items.emplace_back();
        if (!value(out.items.back())) return false;
        skip();
        if (s_[pos_] == ',') { ++pos_; continue; }
        if (s_[pos_] == ']') return ++pos_, true;
        return false;
      }
    }
    if (c == '"') {
      out.kind = JsonValue::String;
      return string(out.text);
    }
    if (literal("true")) { out.kind = JsonValue::Bool; out.boolean = true; return true; }
    if (literal("false")) { out.kind = JsonValue::Bool; return true; }
    if (literal("null")) return true;
    char* end = nullptr;
    out.number = std::strtod(s_.c_str() + pos_, &end);
    // Nothing consumed means no number starts here, which also rejects every unknown character.
    if (end == s_.c_str() + pos_) return false;
    out.kind = JsonValue::Number;
    pos_ = static_cast<size_t>(end - s_.c_str());
    return true;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace h264test
