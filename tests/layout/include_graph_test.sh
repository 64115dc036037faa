#!/usr/bin/env bash
# scripts/check-includes passes the tree as it is, and fails each kind of
# include against the map of packages, naming the file, the line and why.
set -uo pipefail
repo="$1"
check="$repo/scripts/check-includes"
# shellcheck source=tests/layout/cases.sh
source "$(dirname "$0")/cases.sh"

check_tree "$check" "$repo/src"

# case: a file, the line it holds, and the message expected (empty: passes)
check_cases "$check" <<'CASES'
relay/loop.cpp|#include "tally/client.h"|
relay/loop.cpp|#include "base/text.h"|
tally/client.cpp|#include "relay/relay.h"|tally includes "relay/relay.h", but relay is not below tally
quillmere/client.cpp|#include "tally/raw.h"|quillmere includes "tally/raw.h", but tally is not below quillmere
net/http.cpp|#include "config/config.h"|net includes "config/config.h", but config is not below net
relay/loop.cpp|#include "tally/client_internal.h"|relay includes "tally/client_internal.h", a header private to tally
ui/api.cpp|#include "relay/internal.h"|ui includes "relay/internal.h", a header private to relay
relay/internal.h|#include "relay/internal.h"|
ui/socket.cpp|#include "base/platform_windows.h"|a file for every platform includes "base/platform_windows.h", a windows header
ui/socket_windows.cpp|#include "base/platform_windows.h"|
CASES

# A folder the map does not know is a fault, not a free pass.
rm -rf "$tmp/src" && mkdir -p "$tmp/src/extra" && echo '#include "cmd/agent/commands.h"' >"$tmp/src/extra/x.cpp"
if out=$("$check" "$tmp/src" 2>&1) || [[ "$out" != *"extra: a package the map of packages does not know"* ]]; then
  echo "FAIL: an unknown package passed: $out"
  failed=1
fi
exit $failed
