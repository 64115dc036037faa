#!/usr/bin/env bash
# Builds the .deb from this build, installs it into a throwaway root with
# dpkg (its maintainer scripts run there, with a stand-in systemctl that
# records every call), and checks what lands where through install,
# upgrade, remove and purge; and that the packaged unit is the text the
# agent's own `install` word writes.
# Usage: deb_test.sh <build dir>
set -euo pipefail

build=$(realpath "$1")
work=$(mktemp -d)
# The install word runs only an executable the service's user can reach.
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
root="$work/root"
unit=QuillmereTallyAgent.service
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_mode() {  # path mode
  local got
  if ! got=$(stat -c %a "$1" 2>/dev/null); then
    fail "$1 is missing"
  elif [ "$got" != "$2" ]; then
    fail "$1 has mode $got, want $2"
  fi
}
expect_owner() {  # path uid:gid
  local got
  got=$(stat -c %u:%g "$1" 2>/dev/null) || got=missing
  [ "$got" = "$2" ] || fail "$1 is owned by $got, want $2"
}
expect_gone() {
  if [ -e "$1" ]; then fail "$1 is still there"; fi
}
expect_call() {  # the systemctl call, whole line
  if ! grep -qxF -- "$1" "$work/calls"; then
    fail "systemctl was not called as: $1"$'\n'"calls:"$'\n'"$(cat "$work/calls")"
  fi
}

# The package, built by CPack from this build.
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(ls "$work"/out/quillmere-tally-agent_*.deb)
info=$(dpkg-deb --field "$deb" Package Version Architecture Depends)
echo "$info"
grep -qx 'Package: quillmere-tally-agent' <<<"$info" || fail "package name: $info"
grep -q '^Version: 0\.2\.0' <<<"$info" || fail "version: $info"
for lib in libcurl4 libssl3 zlib1g libstdc++6; do
  grep -q "^Depends:.*\b$lib\b" <<<"$info" || fail "Depends lacks $lib"
done

# A stand-in systemctl first on PATH: it records its calls.
mkdir -p "$work/bin" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/calls"\n' "$work" >"$work/bin/systemctl"
chmod 0755 "$work/bin/systemctl"
# A stand-in useradd too: it records its call and adds the user to the
# root's passwd file, under an id that is not the test's own when the test
# runs as root, so that handing the data over shows.
svc_uid=$(id -u)
if [ "$svc_uid" = 0 ]; then svc_uid=64999; fi
mkdir -p "$root/etc"
touch "$root/etc/passwd"
cat >"$work/bin/useradd" <<END
#!/bin/sh
printf "useradd %s\\n" "\$*" >>"$work/calls"
if [ "\$1" = --prefix ]; then
  echo "quillmere-tally-agent:x:$svc_uid:$svc_uid::/var/lib/quillmere-tally-agent:/usr/sbin/nologin" >>"\$2/etc/passwd"
fi
END
chmod 0755 "$work/bin/useradd"
: >"$work/calls"
export PATH="$work/bin:$PATH"
dpkg_root() {
  dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends --log=/dev/null "$@" \
    >>"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log" >&2
    fail "dpkg $*"
  }
}

# Install: the executable, the unit, the docs, the data directory; enabled.
dpkg_root --install "$deb"
expect_mode "$root/usr/bin/quillmere-tally-agent" 755
expect_mode "$root/usr/lib/systemd/system/$unit" 644
expect_mode "$root/usr/share/doc/quillmere-tally-agent/OPERATIONS.md" 644
expect_mode "$root/var/lib/quillmere-tally-agent" 700
expect_owner "$root/var/lib/quillmere-tally-agent" "$svc_uid:$svc_uid"
expect_call "--root=$root enable $unit"
expect_call "useradd --prefix $root --system --user-group --no-create-home --home-dir /var/lib/quillmere-tally-agent --shell /usr/sbin/nologin quillmere-tally-agent"
"$root/usr/bin/quillmere-tally-agent" version | grep -q '0\.2\.0' || fail "the installed agent does not run"

# The packaged unit is what `install` writes for the same executable.
mkdir -p "$work/units" "$work/booted"
QUILLMERE_TALLY_AGENT_SYSTEMD_UNIT_DIR="$work/units" QUILLMERE_TALLY_AGENT_SYSTEMD_BOOTED_DIR="$work/booted" \
  QUILLMERE_TALLY_AGENT_SYSTEMD_AS_ROOT=1 QUILLMERE_TALLY_AGENT_DIR="$work/data" \
  "$root/usr/bin/quillmere-tally-agent" install >/dev/null || fail "the install word failed"
if ! diff <(sed "s|$root/usr/bin/|/usr/bin/|" "$work/units/$unit") "$root/usr/lib/systemd/system/$unit"; then
  fail "the packaged unit differs from the one the install word writes"
fi
# systemd reads every line of it (verify only warns about a line it skips).
verified=$(systemd-analyze verify "$work/units/$unit" 2>&1) || fail "systemd-analyze verify failed: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify: $verified"
grep -qx 'ExecStart=/usr/bin/quillmere-tally-agent service' "$root/usr/lib/systemd/system/$unit" ||
  fail "the unit does not start the installed executable"

# The unit's exposure as systemd rates it: the service runs as its own user
# without capabilities, confined to what it needs.
exposure=$(systemd-analyze security --offline=true "$work/units/$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
echo "exposure: ${exposure:-unknown}"
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure is ${exposure:-unknown}, want 2.0 or lower"

# Upgrade (the same package again) over data that a version running as root
# left: the settings stay and pass to the service's user, nothing is enabled
# again behind the operator's back, the user is not made twice.
echo '{"server_url":"https://erp.example"}' >"$root/var/lib/quillmere-tally-agent/config.json"
chown 0:0 "$root/var/lib/quillmere-tally-agent" "$root/var/lib/quillmere-tally-agent/config.json" 2>/dev/null || true
: >"$work/calls"
dpkg_root --install "$deb"
grep -q erp.example "$root/var/lib/quillmere-tally-agent/config.json" || fail "an upgrade lost the settings"
expect_owner "$root/var/lib/quillmere-tally-agent/config.json" "$svc_uid:$svc_uid"
if grep -q enable "$work/calls"; then fail "an upgrade enabled the service again: $(cat "$work/calls")"; fi
if grep -q useradd "$work/calls"; then fail "an upgrade made the user again: $(cat "$work/calls")"; fi

# Remove: the files go, the settings stay, the service is disabled.
dpkg_root --remove quillmere-tally-agent
expect_gone "$root/usr/bin/quillmere-tally-agent"
expect_gone "$root/usr/lib/systemd/system/$unit"
expect_call "--root=$root disable $unit"
[ -f "$root/var/lib/quillmere-tally-agent/config.json" ] || fail "remove deleted the settings"

# Purge: the data directory goes too.
dpkg_root --purge quillmere-tally-agent
expect_gone "$root/var/lib/quillmere-tally-agent"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the package installs, upgrades, removes and purges as it should"
