// Parse of any text: an error with a message, or a tree whose every node
// can be walked; names are never empty and texts come out trimmed and valid
// UTF-8. Deep nesting must not exhaust the stack.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "check.h"
#include "tally/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto root = tally::Parse(in);
  if (!root.has_value()) {
    FUZZ_CHECK(!root.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(*root);
  (void)tally::ExtractError(*root);
  (void)root->Unwrap({"ENVELOPE", "BODY", "DATA", "IMPORTDATA", "REQUESTDATA", "COLLECTION"});
  (void)root->Descend("COMPANY").Str("NAME");
  size_t visited = 0;
  std::vector<tally::Node> todo{*root};
  while (!todo.empty()) {
    tally::Node n = std::move(todo.back());
    todo.pop_back();
    ++visited;
    FUZZ_CHECK(!n.Name().empty());
    FUZZ_CHECK(base::TrimSpace(n.Text()).size() == n.Text().size());
    FUZZ_CHECK(base::ToValidUTF8(n.Text()) == n.Text());
    for (const auto& [key, value] : n.Attrs()) FUZZ_CHECK(n.Attr(key) == value);
    for (tally::Node& c : n.Children()) todo.push_back(std::move(c));
  }
  FUZZ_CHECK(visited <= size);
  return 0;
}
