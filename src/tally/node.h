// The small XML tree the agent reads Tally's answers into, and the error
// texts Tally reports inside an otherwise good answer.
//
// A Node is a cheap handle to one element of a parsed tree; copies share the
// tree, which is built once by Parse and only read afterwards, so handles may
// be passed between threads freely. A default Node is absent: every method
// accepts it and answers with an absent node, an empty list or an empty
// string, so navigation chains need no checks on the way.
//
// Names are compared ignoring case by Unicode simple case folding: Find of
// "body" finds BODY.
#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tally {

namespace internal {
struct Element;
}

class Node {
 public:
  Node() = default;

  explicit operator bool() const noexcept { return el_ != nullptr; }

  // The element's local name as written; a namespace prefix is not part of it.
  const std::string& Name() const noexcept;
  // Each attribute's local name upper-cased, mapped to its value with
  // references resolved; empty when the element has none. Of two attributes
  // with the same upper-cased name the later one wins.
  const std::map<std::string, std::string>& Attrs() const noexcept;
  // The element's own character data: each piece trimmed, empty pieces
  // dropped, the rest joined by single spaces. Child elements' text is not
  // part of it.
  const std::string& Text() const noexcept;
  // The child elements in document order.
  std::vector<Node> Children() const;

  // The first child with this name, or absent.
  Node Find(std::string_view name) const;
  // Every child with this name, in document order.
  std::vector<Node> FindAll(std::string_view name) const;
  // The first child matching the first of names that any child matches: the
  // order of names decides, not the order of the children.
  Node FindAny(std::span<const std::string_view> names) const;
  Node FindAny(std::initializer_list<std::string_view> names) const { return FindAny(asSpan(names)); }

  // Find for each name in turn, starting below this node; absent as soon as
  // a step finds nothing; this node itself for an empty path.
  template <class... Names>
  Node Get(const Names&... names) const {
    const std::array<std::string_view, sizeof...(Names)> path{std::string_view(names)...};
    return getPath(path);
  }
  // Text, or "" for an absent node.
  const std::string& Value() const noexcept { return Text(); }
  // Get(names...).Value(), as an owned string.
  template <class... Names>
  std::string Str(const Names&... names) const {
    return Get(names...).Value();
  }
  // The value of the attribute with this name (any letter case), or "".
  std::string Attr(std::string_view name) const;

  // The first descendant with this name, breadth first: the shallowest
  // match, and within one depth the first in document order. The node itself
  // is not a candidate.
  Node Descend(std::string_view name) const;
  // Every descendant with this name in document order, parents before
  // children; the inside of a match is not searched, so a match nested in
  // another is not returned. The node itself is not a candidate.
  std::vector<Node> DescendAll(std::string_view name) const;
  // Steps to FindAny(names) for as long as it finds a child and returns the
  // last node reached; this node itself when no child matches.
  Node Unwrap(std::span<const std::string_view> names) const;
  Node Unwrap(std::initializer_list<std::string_view> names) const { return Unwrap(asSpan(names)); }

 private:
  friend base::Result<Node> Parse(std::string_view text);
  explicit Node(std::shared_ptr<const internal::Element> el) : el_(std::move(el)) {}
  Node at(const internal::Element* el) const;
  Node getPath(std::span<const std::string_view> path) const;
  static std::span<const std::string_view> asSpan(std::initializer_list<std::string_view> l) {
    return {l.begin(), l.size()};
  }

  // Points into a tree that the handle keeps alive (an aliasing pointer).
  std::shared_ptr<const internal::Element> el_;
};

// The error Parse gives for a text that holds no element, and the cause of
// Post's "tally returned an empty response". One shared value: test for it
// with base::Is.
const base::Error& ErrEmpty();

// Reads text as XML leniently, the way Tally writes it, into a tree:
//   - an end tag whose name (compared exactly, prefix included) differs from
//     the innermost open element's closes that element and is tried against
//     the next one out; an end tag that matches no open element is an error;
//   - an undefined or malformed entity reference stays literally in text and
//     attribute values;
//   - an attribute value may be unquoted (letters, digits, "_", ":", "-"),
//     and an attribute without a value takes its own name as value;
//   - the XML declaration is skipped whatever encoding it names: the text is
//     already UTF-8.
// The five standard entities and numeric references are resolved, CDATA is
// character data, and comments, processing instructions and declarations are
// skipped. A second top-level element is read but attached nowhere; text
// outside the root is ignored. Errors read "XML syntax error on line N: ...".
// A text without any element gives ErrEmpty(). Linear time; nesting depth
// costs heap, never stack.
base::Result<Node> Parse(std::string_view text);

// Tally's own error texts: the trimmed text of every LINEERROR and then every
// EXCEPTION element of the tree (DescendAll of each), empty ones dropped,
// repeats dropped keeping the first, joined by "; ". Empty for an absent
// root or an answer without errors.
std::string ExtractError(const Node& root);

}  // namespace tally
