// The lenient XML reader behind Parse: a tokenizer over the text that builds
// the tree of internal::Element (node_internal.h) that a Node points into.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "tally/node.h"
#include "tally/node_internal.h"
#include "tally/sanitize_internal.h"

namespace tally {

using internal::Element;
using internal::upper;

namespace {

// Owns every element of one tree. Elements live in chunks that are freed one
// after the other, so tearing down a deep tree never recurses. Element names
// repeat endlessly in an export, so each is kept once.
class Document {
 public:
  const std::string* Intern(std::string_view name) {
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.emplace(name).first;
    return &*it;
  }

  Element* NewElement() {
    if (used_ == chunkSize_) {
      chunkSize_ = std::min<size_t>(chunkSize_ * 2, 4096);
      chunks_.push_back(std::make_unique<Element[]>(chunkSize_));
      used_ = 0;
    }
    return &chunks_.back()[used_++];
  }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> names_;
  std::vector<std::unique_ptr<Element[]>> chunks_;
  size_t chunkSize_ = 8;
  size_t used_ = 8;
};

// How the text readers treat each byte.
enum Class : unsigned char {
  kPlain,      // copied as it is
  kLess,       // "<"
  kAmp,        // "&": a reference may start here
  kCR,         // carriage return: line ends become "\n"
  kBracket,    // "]": may start "]]>"
  kQuote,      // '"' or "'"
  kControl,    // a character XML forbids
  kMultiByte,  // the lead of a UTF-8 sequence, checked as a whole
};

constexpr std::array<Class, 256> kClass = [] {
  std::array<Class, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = kMultiByte;
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      t[c] = kControl;
    } else {
      t[c] = kPlain;
    }
  }
  t['<'] = kLess;
  t['&'] = kAmp;
  t['\r'] = kCR;
  t[']'] = kBracket;
  t['"'] = kQuote;
  t['\''] = kQuote;
  return t;
}();

// Letters, digits, "_", ":", ".", "-" and every byte of a multi-byte
// character may appear in a name.
constexpr std::array<bool, 256> kNameByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
  }
  return t;
}();

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters that may start an XML name, and those that may follow.
bool isNameStart(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_' || r == ':' || (r >= 0xC0 && r <= 0xD6) ||
         (r >= 0xD8 && r <= 0xF6) || (r >= 0xF8 && r <= 0x2FF) || (r >= 0x370 && r <= 0x37D) ||
         (r >= 0x37F && r <= 0x1FFF) || (r >= 0x200C && r <= 0x200D) || (r >= 0x2070 && r <= 0x218F) ||
         (r >= 0x2C00 && r <= 0x2FEF) || (r >= 0x3001 && r <= 0xD7FF) || (r >= 0xF900 && r <= 0xFDCF) ||
         (r >= 0xFDF0 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0xEFFFF);
}

bool isNameChar(char32_t r) {
  return isNameStart(r) || (r >= '0' && r <= '9') || r == '-' || r == '.' || r == 0xB7 || (r >= 0x300 && r <= 0x36F) ||
         (r >= 0x203F && r <= 0x2040);
}

// Whether a run of name bytes (kNameByte) is an XML name: not empty, a name
// character first that may start one, valid UTF-8 throughout.
bool isXMLName(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char32_t r = static_cast<unsigned char>(name[i]);
    size_t width = 1;
    if (r >= 0x80) {
      base::DecodedRune d = base::DecodeRune(name.substr(i));
      if (d.width == 1) return false;  // not UTF-8
      r = d.rune;
      width = static_cast<size_t>(d.width);
    }
    if (!(i == 0 ? isNameStart(r) : isNameChar(r))) return false;
    i += width;
  }
  return !name.empty();
}

// The keywords of the declarations a document may hold after "<!".
bool startsDeclaration(std::string_view rest) {
  for (std::string_view keyword : {"DOCTYPE", "ELEMENT", "ATTLIST", "ENTITY", "NOTATION"}) {
    if (rest.starts_with(keyword) &&
        (rest.size() == keyword.size() || !kNameByte[static_cast<unsigned char>(rest[keyword.size()])])) {
      return true;
    }
  }
  return false;
}

// base::TrimSpace, quicker for the ASCII white space that indents an export.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isXMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXMLSpace(s.back())) s.remove_suffix(1);
  return base::TrimSpace(s);
}

bool isUnquotedValueByte(unsigned char c) { return isAlphaNum(c) || c == '_' || c == ':' || c == '-'; }

// The local part of a name: what follows the colon of "prefix:local". A
// name with no colon, more than one, or one at either end is all local.
std::string_view localName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size() ||
      name.find(':', colon + 1) != std::string_view::npos) {
    return name;
  }
  return name.substr(colon + 1);
}

std::string_view standardEntity(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return {};
}

// Where a run of character data ends.
enum class Mode {
  kContent,  // at "<"; "]]>" is an error
  kQuoted,   // at the closing quote; "<" is an error
  kCData,    // at "]]>"; no references
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text), doc_(std::make_shared<Document>()) {}

  base::Error Run() {
    while (pos_ < s_.size()) {
      bool ok = s_[pos_] == '<' ? markup() : content();
      if (!ok) return err_;
    }
    if (!open_.empty()) {
      return syntaxError(fmt::format("unexpected end of input: element <{}> is not closed", open_.back().rawName));
    }
    if (!root_) return ErrEmpty();
    return {};
  }

  std::shared_ptr<Document> doc() const { return doc_; }
  const Element* root() const { return root_; }

 private:
  struct Open {
    Element* el;
    std::string_view rawName;  // as written, prefix included
    Element* lastChild = nullptr;
  };

  bool fail(std::string message) {
    err_ = syntaxError(std::move(message));
    return false;
  }

  base::Error syntaxError(std::string message) const {
    size_t line = 1 + std::count(s_.begin(), s_.begin() + std::min(pos_, s_.size()), '\n');
    return base::Errorf("XML syntax error on line {}: {}", line, message);
  }

  bool eof(std::string_view where) { return fail(fmt::format("unexpected end of input in {}", where)); }

  void skipSpace() {
    while (pos_ < s_.size() && isXMLSpace(s_[pos_])) ++pos_;
  }

  std::string_view readName() {
    size_t start = pos_;
    while (pos_ < s_.size() && kNameByte[static_cast<unsigned char>(s_[pos_])]) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // A name read with readName that is no XML name ("1", "-a") fails.
  bool checkName(std::string_view name) {
    if (isXMLName(name)) return true;
    return fail(fmt::format("invalid XML name: {}", name));
  }

  // Reads character data from pos_ up to where mode says it ends, checking
  // every character and resolving references (outside CDATA). The result
  // points into the input when nothing had to change, else into scratch_.
  bool readText(Mode mode, char quote, std::string_view& out) {
    const size_t start = pos_;
    size_t run = pos_;  // start of the bytes not yet copied to scratch_
    bool rewritten = false;
    auto flush = [&] {
      if (!rewritten) scratch_.clear();
      scratch_.append(s_, run, pos_ - run);
      rewritten = true;
    };
    auto finish = [&] {
      if (rewritten) {
        flush();
        out = scratch_;
      } else {
        out = s_.substr(start, pos_ - start);
      }
      return true;
    };
    const size_t n = s_.size();
    while (pos_ < n) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      switch (kClass[c]) {
        case kPlain:
          ++pos_;
          continue;
        case kLess:
          if (mode == Mode::kContent) return finish();
          if (mode == Mode::kQuoted) return fail("unescaped < inside quoted attribute value");
          ++pos_;
          continue;
        case kQuote:
          if (mode == Mode::kQuoted && c == static_cast<unsigned char>(quote)) return finish();
          ++pos_;
          continue;
        case kBracket:
          if (s_.compare(pos_, 3, "]]>") == 0) {
            if (mode == Mode::kCData) return finish();
            return fail("unescaped ]]> not in CDATA section");
          }
          ++pos_;
          continue;
        case kCR:
          flush();
          scratch_.push_back('\n');
          pos_ += (pos_ + 1 < n && s_[pos_ + 1] == '\n') ? 2 : 1;
          run = pos_;
          continue;
        case kAmp:
          if (mode == Mode::kCData) {
            ++pos_;
            continue;
          }
          flush();
          if (!reference()) return false;
          run = pos_;
          continue;
        case kControl:
          return fail(fmt::format("illegal character code U+{:04X}", c));
        case kMultiByte: {
          base::DecodedRune d = base::DecodeRune(s_.substr(pos_));
          if (d.width == 1) return fail("invalid UTF-8");
          if (!legalXMLChar(static_cast<int32_t>(d.rune))) {
            return fail(fmt::format("illegal character code U+{:04X}", static_cast<uint32_t>(d.rune)));
          }
          pos_ += d.width;
          continue;
        }
      }
    }
    if (mode == Mode::kContent) return finish();
    return eof(mode == Mode::kCData ? "a CDATA section" : "an attribute value");
  }

  // At "&": appends what the reference stands for to scratch_ and steps past
  // it. A reference that is malformed or names no standard entity stays as
  // written: only its "&" is taken here, the rest reads as ordinary text.
  bool reference() {
    std::string_view ref = scanReference(s_.substr(pos_));
    if (!ref.empty()) {
      ReferenceValue v = referenceCodePoint(ref);
      if (v.numeric && v.codePoint >= 0 && v.codePoint <= 0x10FFFF) {
        char32_t r = static_cast<char32_t>(v.codePoint);
        if (r >= 0xD800 && r <= 0xDFFF) r = base::kRuneError;
        if (!legalXMLChar(static_cast<int32_t>(r))) {
          return fail(fmt::format("illegal character code U+{:04X}", static_cast<uint32_t>(r)));
        }
        base::AppendRune(scratch_, r);
        pos_ += ref.size();
        return true;
      }
      if (!v.numeric) {
        if (std::string_view value = standardEntity(ref.substr(1, ref.size() - 2)); !value.empty()) {
          scratch_ += value;
          pos_ += ref.size();
          return true;
        }
      }
    }
    scratch_.push_back('&');
    ++pos_;
    return true;
  }

  bool content() {
    std::string_view piece;
    if (!readText(Mode::kContent, 0, piece)) return false;
    addText(piece);
    return true;
  }

  void addText(std::string_view piece) {
    if (open_.empty()) return;  // text outside the root is ignored
    piece = trim(piece);
    if (piece.empty()) return;
    std::string& text = open_.back().el->text;
    if (!text.empty()) text.push_back(' ');
    text += piece;
  }

  bool markup() {
    if (pos_ + 1 >= s_.size()) return eof("a tag");
    switch (s_[pos_ + 1]) {
      case '/':
        return endTag();
      case '?':
        return processingInstruction();
      case '!':
        if (s_.compare(pos_, 4, "<!--") == 0) return skipPast(pos_ + 4, "-->", "a comment");
        if (s_.compare(pos_, 9, "<![CDATA[") == 0) return cdata();
        if (startsDeclaration(s_.substr(pos_ + 2))) return declaration();
        // A damaged comment or CDATA section is no declaration to skip:
        // what it holds would vanish with it.
        return fail("expected a comment, a CDATA section or a declaration after <!");
      default:
        return startTag();
    }
  }

  bool skipPast(size_t from, std::string_view terminator, std::string_view where) {
    size_t end = s_.find(terminator, from);
    if (end == std::string_view::npos) {
      pos_ = s_.size();
      return eof(where);
    }
    pos_ = end + terminator.size();
    return true;
  }

  // <?target ...?>, the XML declaration among them: skipped, but only
  // behind a target name.
  bool processingInstruction() {
    pos_ += 2;
    std::string_view target = readName();
    if (target.empty()) return fail("expected target name after <?");
    if (!checkName(target)) return false;
    return skipPast(pos_, "?>", "a processing instruction");
  }

  bool cdata() {
    pos_ += 9;
    std::string_view piece;
    if (!readText(Mode::kCData, 0, piece)) return false;
    pos_ += 3;
    addText(piece);
    return true;
  }

  // <!DOCTYPE ...> and friends: skipped to the ">" that closes them, minding
  // quoted strings, nested <...> and comments inside.
  bool declaration() {
    pos_ += 2;
    int depth = 1;
    char quote = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (s_.compare(pos_, 4, "<!--") == 0) {
        if (!skipPast(pos_ + 4, "-->", "a comment")) return false;
        continue;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>' && --depth == 0) {
        ++pos_;
        return true;
      }
      ++pos_;
    }
    return eof("a declaration");
  }

  bool startTag() {
    ++pos_;
    std::string_view raw = readName();
    if (raw.empty()) return fail("expected element name after <");
    if (!checkName(raw)) return false;
    Element* el = doc_->NewElement();
    el->name = doc_->Intern(localName(raw));
    bool empty = false;
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return eof("a tag");
      char c = s_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '/') {
        ++pos_;
        if (pos_ >= s_.size()) return eof("a tag");
        if (s_[pos_] != '>') return fail(fmt::format("expected /> in element <{}>", raw));
        ++pos_;
        empty = true;
        break;
      }
      if (!attribute(el, raw)) return false;
    }
    if (!open_.empty()) {
      Open& parent = open_.back();
      el->parent = parent.el;
      (parent.lastChild ? parent.lastChild->next : parent.el->firstChild) = el;
      parent.lastChild = el;
    } else if (!root_) {
      root_ = el;
    }  // else a second top-level element: read, attached nowhere
    if (!empty) open_.push_back({el, raw, nullptr});
    return true;
  }

  bool attribute(Element* el, std::string_view element) {
    std::string_view name = readName();
    if (name.empty()) return fail(fmt::format("expected attribute name in element <{}>", element));
    if (!checkName(name)) return false;
    std::string_view local = localName(name);
    skipSpace();
    if (pos_ >= s_.size()) return eof("a tag");
    std::string_view value;
    if (s_[pos_] != '=') {
      value = local;  // an attribute without value takes its own name
    } else {
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size()) return eof("a tag");
      char quote = s_[pos_];
      if (quote == '"' || quote == '\'') {
        ++pos_;
        if (!readText(Mode::kQuoted, quote, value)) return false;
        ++pos_;
      } else {
        size_t start = pos_;
        while (pos_ < s_.size() && isUnquotedValueByte(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        value = s_.substr(start, pos_ - start);
      }
    }
    if (!el->attrs) el->attrs = std::make_unique<std::map<std::string, std::string>>();
    el->attrs->insert_or_assign(upper(local), std::string(value));
    return true;
  }

  bool endTag() {
    pos_ += 2;
    std::string_view raw = readName();
    if (raw.empty()) return fail("expected element name after </");
    if (!checkName(raw)) return false;
    skipSpace();
    if (pos_ >= s_.size()) return eof("a tag");
    if (s_[pos_] != '>') return fail(fmt::format("invalid characters between </{} and >", raw));
    ++pos_;
    // Tally leaves elements open: an end tag closes every element inside the
    // one it names.
    auto match = std::find_if(open_.rbegin(), open_.rend(), [&](const Open& o) { return o.rawName == raw; });
    if (match == open_.rend()) return fail(fmt::format("unexpected end element </{}>", raw));
    open_.erase(std::prev(match.base()), open_.end());
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::shared_ptr<Document> doc_;
  Element* root_ = nullptr;
  std::vector<Open> open_;
  std::string scratch_;
  base::Error err_;
};

}  // namespace

const base::Error& ErrEmpty() {
  static const base::Error e = base::New("tally returned an empty response");
  return e;
}

base::Result<Node> Parse(std::string_view text) {
  Parser parser(text);
  if (base::Error err = parser.Run()) return std::unexpected(std::move(err));
  return Node(std::shared_ptr<const Element>(parser.doc(), parser.root()));
}

}  // namespace tally
