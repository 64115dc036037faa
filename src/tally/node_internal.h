// What the tree (node.cpp) and its parser (parse.cpp) share inside package
// tally.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tally::internal {

// One element of a parsed tree. Children are linked as a list and every
// element knows its parent, so walking the tree needs neither recursion nor
// a stack.
struct Element {
  const std::string* name = nullptr;  // held once per tree, in Document
  std::string text;
  std::unique_ptr<std::map<std::string, std::string>> attrs;  // null when none
  Element* parent = nullptr;
  Element* firstChild = nullptr;
  Element* next = nullptr;
};

// base::ToUpper, quicker for the ASCII names that Tally writes.
std::string upper(std::string_view s);

}  // namespace tally::internal
