// The one JSON writer every record uses (settings file, API answers, server
// protocol), and field-by-field decoding helpers over nlohmann::json.
//
// Writing: keys come out in the order the code writes them; strings escape
// <, > and & as \u003c, \u003e, \u0026 (and U+2028, U+2029), invalid UTF-8
// becomes \ufffd; omitted-when-empty fields are simply not written. A record
// type joins in by having a member `void ToJSON(base::json::Writer&) const`.
//
// Reading: object members match field keys without regard to case, a later
// member wins over an earlier one, null leaves a field as it was, unknown
// members are ignored, and a value of the wrong type fails the whole decode.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

class Writer {
 public:
  // An empty indent writes compact JSON; "  " writes one member per line
  // indented by two blanks per level, with ": " after each key.
  explicit Writer(std::string indent = {}) : indent_(std::move(indent)) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // An already encoded JSON value, written as it is.
  Writer& Raw(std::string_view json);

  template <class T>
  Writer& Field(std::string_view key, const T& value);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);

  struct Level {
    bool object;
    int count;
  };
  std::string indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal (with the escapes above).
void AppendQuoted(std::string& out, std::string_view s);

// Value writers; records provide ToJSON.
inline void WriteValue(Writer& w, std::string_view v) { w.String(v); }
inline void WriteValue(Writer& w, const std::string& v) { w.String(v); }
inline void WriteValue(Writer& w, const char* v) { w.String(v); }
inline void WriteValue(Writer& w, bool v) { w.Bool(v); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void WriteValue(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Uint(static_cast<uint64_t>(v));
  }
}
template <class T>
requires requires(const T& t, Writer& w) { t.ToJSON(w); }
void WriteValue(Writer& w, const T& v) { v.ToJSON(w); }
template <class T>
void WriteValue(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& item : v) WriteValue(w, item);
  w.EndArray();
}
// Maps are written with their keys in sorted order.
template <class T>
void WriteValue(Writer& w, const std::map<std::string, T>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteValue(w, v);
  }
  w.EndObject();
}
// Absent values are written as null.
template <class T>
void WriteValue(Writer& w, const std::optional<T>& v) {
  if (v) {
    WriteValue(w, *v);
  } else {
    w.Null();
  }
}
template <class T>
void WriteValue(Writer& w, const std::shared_ptr<T>& v) {
  if (v) {
    WriteValue(w, *v);
  } else {
    w.Null();
  }
}

template <class T>
Writer& Writer::Field(std::string_view key, const T& value) {
  Key(key);
  WriteValue(*this, value);
  return *this;
}

// Encodes a value the compact way (API answers, protocol bodies).
template <class T>
std::string Encode(const T& value) {
  Writer w;
  WriteValue(w, value);
  return w.Take();
}
// Encodes with two-blank indentation (the settings file).
template <class T>
std::string EncodeIndented(const T& value) {
  Writer w("  ");
  WriteValue(w, value);
  return w.Take();
}

// ---- Reading ----

using Value = nlohmann::ordered_json;

// One JSON text and nothing else but white space. Bytes that are not UTF-8
// inside strings read as U+FFFD. Errors read like "unexpected end of JSON
// input" or "invalid JSON: <where and why>".
Result<Value> Parse(std::string_view text);
// The first JSON value of text; whatever follows it is ignored.
Result<Value> ParseFirst(std::string_view text);

// Decodes one JSON value into a field. path names the field in messages
// ("tally.port").
using FieldDecoder = std::function<Error(const Value& v, const std::string& path)>;
struct Field {
  std::string_view key;
  FieldDecoder decode;
};

// Decodes an object member by member into fields (rules at the top). A null
// value decodes nothing; a value that is not an object fails.
Error DecodeObject(const Value& v, const std::string& path, std::initializer_list<Field> fields);

FieldDecoder Into(std::string& out);
FieldDecoder Into(int64_t& out);
FieldDecoder Into(int& out);
FieldDecoder Into(bool& out);
FieldDecoder Into(std::map<std::string, std::string>& out);
// Present and not null: sets the optional; absent or null: leaves it.
FieldDecoder Into(std::optional<std::string>& out);
FieldDecoder Into(std::optional<int64_t>& out);

// The error for a JSON value of the wrong type at path.
Error TypeError(const Value& v, const std::string& path, std::string_view wanted);

}  // namespace base::json
