/*
 * Writes JSON text through a small state machine and decodes parsed JSON into C++ variables. On
 * the writing side every key and value passes through beforeValue, which places commas and line
 * breaks from the stack of open containers, so each Begin call needs its matching End call and,
 * inside an object, each value follows a Key. On the reading side text is repaired to valid UTF-8,
 * parsed by nlohmann::json, and its exceptions become Error values. DecodeObject then routes
 * members to decoders that Into builds around references to the caller's variables.
 */
#include "base/json.h"

#include <sstream>

#include "base/text.h"

namespace base::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Steps over ASCII bytes directly and calls DecodeRune only from 0x80 up. An error rune of width 1
// marks a bad byte; a genuine U+FFFD in the text is three bytes wide and passes.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
}

// Writes what must stand before the next key or value. In an object the key takes the comma and
// the count, and afterKey_ makes its value skip both: with no indent, Key a, Int 1, Key b, Int 2
// yields "a":1,"b":2. At the top level nothing is written.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.count++ > 0) out_.push_back(',');
  if (!indent_.empty()) {
    out_.push_back('\n');
    for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
  }
}

void Writer::open(char c) {
  // Runs before the push, so the container counts as an element of its parent, not of itself.
  beforeValue();
  out_.push_back(c);
  stack_.push_back(Level{c == '{', 0});
}

// Whether the container held anything is read before the pop, and the indent is written after it,
// so the bracket lines up with the parent's level. An empty container stays on one line as {} or
// [].
void Writer::close(char c) {
  bool any = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  if (any && !indent_.empty()) {
    out_.push_back('\n');
    for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
  }
  out_.push_back(c);
}

Writer& Writer::BeginObject() {
  open('{');
  return *this;
}
Writer& Writer::EndObject() {
  close('}');
  return *this;
}
Writer& Writer::BeginArray() {
  open('[');
  return *this;
}
Writer& Writer::EndArray() {
  close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  beforeValue();
  AppendQuoted(out_, v);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}
// Takes part in comma placement like other values, but the text is neither checked nor
// re-indented.
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

namespace {

// The longest parse error message, in bytes.
constexpr size_t kMaxParseMessage = 200;

// Removes the library's "; last read: '<input>'" from a parse message,
// keeping the "; expected <token>" that may follow it.
void dropLastRead(std::string& what) {
  size_t at = what.find("; last read: '");
  if (at == std::string::npos) return;
  // When no known token ends the message, everything from the marker on is cut.
  size_t end = what.size();
  for (std::string_view token : {"<uninitialized>", "true literal", "false literal", "null literal", "string literal",
                                 "number literal", "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>",
                                 "end of input", "'[', '{', or a literal", "unknown token"}) {
    // Matched at the end of the message only, since the quoted input could itself contain such
    // words. "x; last read: '[1 2'; expected ']'" becomes "x; expected ']'"; the + 1 below also
    // drops the closing quote.
    std::string expected = "'; expected " + std::string(token);
    if (what.ends_with(expected) && what.size() - expected.size() >= at) {
      end = what.size() - expected.size() + 1;
      break;
    }
  }
  what.erase(at, end - at);
}

Error parseError(const nlohmann::json::exception& e, std::string_view text) {
  if (TrimSpace(text).empty()) return New("unexpected end of JSON input");
  // Input that stops inside a value (a cut answer, say) reads as Go words it.
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e); pe && pe->byte > text.size()) {
    return New("unexpected end of JSON input");
  }
  std::string what = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    what = what.substr(close + 2);
  }
  // The library quotes the token it last read, which may be a secret (an
  // access token with a stray control character in it) or most of the
  // input; the message goes to the log and the console, so it names the
  // place and the fault but quotes nothing of the input.
  dropLastRead(what);
  if (what.size() > kMaxParseMessage) {
    // Backs up over UTF-8 continuation bytes so that no character is split: if one fills bytes 199
    // to 201, the cut moves from 200 to 199.
    size_t cut = kMaxParseMessage;
    while (cut > 0 && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) cut--;
    what = what.substr(0, cut) + "\u2026";
  }
  return New("invalid JSON: " + what);
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  // Declared outside the branch because text may view it until the parse and parseError are done.
  std::string fixed;
  if (!validUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parseError(e, text));
  }
}

Result<Value> ParseFirst(std::string_view text) {
  // The stream reads this copy, so parseError gets it too: the error's byte position must be
  // compared with the length of what was actually parsed.
  std::string copy = validUTF8(text) ? std::string(text) : ToValidUTF8(text);
  std::istringstream in(copy);
  Value v;
  try {
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parseError(e, copy));
  }
  return v;
}

namespace {

std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    // Only floats show their value, so a message can tell why 1.5 did not fit an integer field.
    case Value::value_t::number_float:
      return "number " + v.dump();
    default:
      return "number";
  }
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

}  // namespace

Error TypeError(const Value& v, const std::string& path, std::string_view wanted) {
  if (path.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", typeName(v), wanted);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", typeName(v), path, wanted);
}

// Members are visited in turn and the first field whose key matches takes the value. The error
// path uses the field's own spelling, not the input's. A failure stops at once, and fields decoded
// earlier keep their new values.
Error DecodeObject(const Value& v, const std::string& path, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, path, "object");
  for (const auto& [key, member] : v.items()) {
    if (member.is_null()) continue;
    for (const Field& f : fields) {
      if (EqualFold(key, f.key)) {
        if (Error err = f.decode(member, join(path, f.key))) return err;
        break;
      }
    }
  }
  return {};
}

// The decoder holds a reference, so out must outlive it; this goes for each Into below. Called
// directly on null it fails, since the null rule is applied by DecodeObject.
FieldDecoder Into(std::string& out) {
  return [&out](const Value& v, const std::string& path) -> Error {
    if (!v.is_string()) return TypeError(v, path, "string");
    out = v.get<std::string>();
    return {};
  };
}

FieldDecoder Into(int64_t& out) {
  return [&out](const Value& v, const std::string& path) -> Error {
    // is_number_integer is true for unsigned values too, and the parser stores non-negative
    // integers as unsigned. 9223372036854775808 is therefore refused here instead of wrapping to a
    // negative number; 1.0 is a float and also refused.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      out = v.get<int64_t>();
      return {};
    }
    return TypeError(v, path, "int64");
  };
}

FieldDecoder Into(int& out) {
  return [&out](const Value& v, const std::string& path) -> Error {
    // Signed storage, which the parser uses for negative numbers; a parsed 5 goes to the unsigned
    // branch below. 2147483648 fails both and gives the type error.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= INT32_MIN &&
        v.get<int64_t>() <= INT32_MAX) {
      out = static_cast<int>(v.get<int64_t>());
      return {};
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= INT32_MAX) {
      out = static_cast<int>(v.get<uint64_t>());
      return {};
    }
    return TypeError(v, path, "int");
  };
}

FieldDecoder Into(bool& out) {
  return [&out](const Value& v, const std::string& path) -> Error {
    if (!v.is_boolean()) return TypeError(v, path, "bool");
    out = v.get<bool>();
    return {};
  };
}

// Merges into out without clearing it: existing keys stay unless the input names them. A null item
// stores an empty string, unlike a null member in DecodeObject, and entries stored before a
// failure remain.
FieldDecoder Into(std::map<std::string, std::string>& out) {
  return [&out](const Value& v, const std::string& path) -> Error {
    if (!v.is_object()) return TypeError(v, path, "map[string]string");
    for (const auto& [k, item] : v.items()) {
      if (item.is_null()) {
        out[k] = "";
        continue;
      }
      if (!item.is_string()) return TypeError(item, join(path, k), "string");
      out[k] = item.get<std::string>();
    }
    return {};
  };
}

FieldDecoder Into(std::optional<std::string>& out) {
  return [&out](const Value& v, const std::string& path) -> Error {
    // Decoded into a local first, so a wrong type leaves the optional as it was.
    std::string s;
    if (Error err = Into(s)(v, path)) return err;
    out = std::move(s);
    return {};
  };
}

FieldDecoder Into(std::optional<int64_t>& out) {
  return [&out](const Value& v, const std::string& path) -> Error {
    int64_t n = 0;
    if (Error err = Into(n)(v, path)) return err;
    out = n;
    return {};
  };
}

}  // namespace base::json
