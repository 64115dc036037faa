/*
 * Navigates a parsed tree through raw element pointers and turns a pointer into a Node only when
 * it is handed to the caller. Every such Node is made by at, which ties it to the ownership of the
 * whole tree. The walks use the child, sibling and parent links in loops, so depth never costs
 * stack. ExtractError builds on DescendAll to collect the messages found in an answer.
 */
#include "tally/node.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "tally/node_internal.h"

namespace tally {

using internal::Element;
using internal::upper;

namespace internal {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // One non-ASCII byte sends the whole of s to base::ToUpper; the part already converted in out
    // is discarded.
    if (static_cast<unsigned char>(c) >= 0x80) return base::ToUpper(s);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace internal

namespace {

// Name and Text return references, so an absent node needs a string that outlives the call.
const std::string& emptyString() {
  static const std::string s;
  return s;
}

bool matches(const Element* e, std::string_view name) { return base::EqualFold(*e->name, name); }

const Element* findChild(const Element* e, std::string_view name) {
  for (const Element* c = e->firstChild; c; c = c->next) {
    if (matches(c, name)) return c;
  }
  return nullptr;
}

// With names BODY, DATA and children DATA, BODY the result is BODY, since all children are tried
// for one name before the next name.
const Element* findAnyChild(const Element* e, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (const Element* c = findChild(e, name)) return c;
  }
  return nullptr;
}

}  // namespace

const std::string& Node::Name() const noexcept { return el_ ? *el_->name : emptyString(); }

const std::map<std::string, std::string>& Node::Attrs() const noexcept {
  static const std::map<std::string, std::string> none;
  return el_ && el_->attrs ? *el_->attrs : none;
}

const std::string& Node::Text() const noexcept { return el_ ? el_->text : emptyString(); }

// The new pointer shares el_'s reference count but points at el, so a handle to a single leaf
// keeps the entire tree alive. el must therefore belong to the same tree as el_.
Node Node::at(const Element* el) const { return el ? Node(std::shared_ptr<const Element>(el_, el)) : Node(); }

std::vector<Node> Node::Children() const {
  std::vector<Node> out;
  if (!el_) return out;
  for (const Element* c = el_->firstChild; c; c = c->next) out.push_back(at(c));
  return out;
}

Node Node::Find(std::string_view name) const { return el_ ? at(findChild(el_.get(), name)) : Node(); }

std::vector<Node> Node::FindAll(std::string_view name) const {
  std::vector<Node> out;
  if (!el_) return out;
  for (const Element* c = el_->firstChild; c; c = c->next) {
    if (matches(c, name)) out.push_back(at(c));
  }
  return out;
}

Node Node::FindAny(std::span<const std::string_view> names) const {
  return el_ ? at(findAnyChild(el_.get(), names)) : Node();
}

Node Node::getPath(std::span<const std::string_view> path) const {
  const Element* e = el_.get();
  for (std::string_view name : path) {
    if (!e) break;
    e = findChild(e, name);
  }
  return at(e);
}

std::string Node::Attr(std::string_view name) const {
  if (!el_ || !el_->attrs) return {};
  // Parse stores the keys in upper case, so raising the name the same way makes this plain map
  // lookup ignore case.
  auto it = el_->attrs->find(upper(name));
  return it == el_->attrs->end() ? std::string() : it->second;
}

Node Node::Descend(std::string_view name) const {
  if (!el_) return {};
  std::vector<const Element*> queue;
  for (const Element* c = el_->firstChild; c; c = c->next) queue.push_back(c);
  // The queue grows while it is read. An index survives the reallocation that push_back may cause,
  // where an iterator would not.
  for (size_t i = 0; i < queue.size(); ++i) {
    const Element* e = queue[i];
    if (matches(e, name)) return at(e);
    for (const Element* c = e->firstChild; c; c = c->next) queue.push_back(c);
  }
  return {};
}

std::vector<Node> Node::DescendAll(std::string_view name) const {
  std::vector<Node> out;
  if (!el_) return out;
  const Element* self = el_.get();
  const Element* e = self->firstChild;
  // Searching X below a node with children A (holding X) and B: A leads down to X, which is taken;
  // X has no sibling, so e climbs to A and moves on to B; from B it climbs to self and the loop
  // ends. Stopping at self keeps its own siblings out of the result.
  while (e) {
    if (matches(e, name)) {
      out.push_back(at(e));
    } else if (e->firstChild) {
      e = e->firstChild;
      continue;
    }
    // On to the next sibling, climbing as far as needed, but not past self.
    while (e != self && !e->next) e = e->parent;
    e = e == self ? nullptr : e->next;
  }
  return out;
}

Node Node::Unwrap(std::span<const std::string_view> names) const {
  if (!el_) return {};
  const Element* e = el_.get();
  while (const Element* next = findAnyChild(e, names)) e = next;
  // Each step went one level down, so the loop ends at the latest at a leaf. The names may match
  // in any order and repeatedly.
  return at(e);
}

std::string ExtractError(const Node& root) {
  // The views point into element text owned by the tree, which root keeps alive, so they outlast
  // the temporary lists of nodes below.
  std::vector<std::string_view> texts;
  std::unordered_set<std::string_view> seen;
  for (std::string_view tag : {"LINEERROR", "EXCEPTION"}) {
    for (const Node& n : root.DescendAll(tag)) {
      std::string_view text = base::TrimSpace(n.Text());
      // seen covers both tags: LINEERROR texts "A" and "B" followed by an EXCEPTION "A" give "A;
      // B".
      if (!text.empty() && seen.insert(text).second) texts.push_back(text);
    }
  }
  std::string out;
  for (std::string_view t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

}  // namespace tally
