# Shared by the layout tests: runs a checker (scripts/check-*) over the
# tree as it is, then over one fixture file per case.
#   check_tree <checker> <src>: fails when the tree itself breaks the rules
#   check_cases <checker>: reads cases "file|code|message" from standard
#     input (code: printf %b escapes, \n for a line break; message empty:
#     the file passes) and fails when the checker's verdict or message
#     differs; the code lands on the file's second line
# Both set failed=1 on a failure; the fixtures go to a folder of their own,
# removed on exit.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

check_tree() {
  local out
  if ! out=$("$1" "$2" 2>&1); then
    echo "the tree breaks the rules of $1:"
    echo "$out"
    failed=1
  fi
}

check_cases() {
  local file code want out status
  while IFS='|' read -r file code want; do
    rm -rf "$tmp/src"
    mkdir -p "$tmp/src/$(dirname "$file")"
    printf '// a fixture\n%b\n' "$code" >"$tmp/src/$file"
    out=$("$1" "$tmp/src" 2>&1)
    status=$?
    if [ -z "$want" ]; then
      if [ $status -ne 0 ]; then
        echo "FAIL: $file with $code: refused: $out"
        failed=1
      fi
    elif [ $status -eq 0 ] || [[ "$out" != *"$file:2: $want"* ]]; then
      echo "FAIL: $file with $code: want \"$want\", got (status $status): $out"
      failed=1
    fi
  done
}
