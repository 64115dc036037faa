#!/usr/bin/env bash
# scripts/check-names passes the tree as it is, and fails an error sentinel
# named against its reach and a struct whose fields mix the two styles,
# naming the file, the line and why.
set -uo pipefail
repo="$1"
check="$repo/scripts/check-names"
# shellcheck source=tests/layout/cases.sh
source "$(dirname "$0")/cases.sh"

check_tree "$check" "$repo/src"

# case: a file, its code (\n for a line break), and the message expected
# (empty: passes)
check_cases "$check" <<'CASES'
tally/node.h|const base::Error& ErrEmpty();|
tally/node.h|const base::Error& errEmpty();|error sentinel errEmpty() declared in a header is named ErrName()
base/error.h|const Error& Canceled();|error sentinel Canceled() declared in a header is named ErrName()
base/flag.cpp|const Error& errParse() {|
base/flag.cpp|const Error& ParseError() {|error sentinel ParseError() private to its file is named errName()
relay/status.h|struct Counts {\n  int64_t Answered = 0;\n  int64_t NotSent = 0;\n};|
net/http.h|struct Request {\n  std::string method;\n  std::vector<Header> headers;\n  void Set(int x);\n};|
net/http.h|struct Request {\n  std::string method;\n  std::string URL;\n};|struct Request mixes field styles: method (lowerCamel), URL (PascalCase)
ui/view.cpp|struct Shown {\n  std::string text;\n  bool dirty_ = false;\n};|struct Shown mixes field styles: text (lowerCamel), dirty_ (neither)
CASES

exit $failed
