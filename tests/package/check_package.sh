#!/usr/bin/env bash
# Checks the built package: its control fields, its files and their modes, its
# maintainer scripts and conffiles, lintian without errors, and systemd-analyze verify
# on the unit. Usage: check_package.sh DEB DBGSYM_DEB
set -euo pipefail
DEB="$1"
DBGSYM="$2"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = tandrel ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is $(field Architecture)"
version="$(field Version)"
[[ "$(basename "$DEB")" == "tandrel_${version}_amd64.deb" ]] || fail "file name does not carry version $version"
depends="$(field Depends)"
# Computed from the binary's libraries: each library it links names its package.
for lib in libssl3 libcurl4 libmariadb3 libprometheus-cpp-core1.0 libsystemd0 libstdc++6 libc6 adduser; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$DBGSYM" Package)" = tandrel-dbgsym ] || fail "debug package is $(dpkg-deb -f "$DBGSYM" Package)"
[[ "$(dpkg-deb -f "$DBGSYM" Depends)" == *"tandrel (= $version)"* ]] || fail "dbgsym does not depend on tandrel (= $version)"
[[ "$(dpkg-deb -c "$DBGSYM")" =~ /usr/lib/debug/.build-id/[^[:space:]]*\.debug ]] || fail "dbgsym has no .debug file"

listing="$(dpkg-deb -c "$DEB")"
expect_file() {  # MODE OWNER PATH
  echo "$listing" | awk -v m="$1" -v o="$2" -v p="./$3" '$1 == m && $2 == o && $6 == p { found = 1 } END { exit !found }' ||
    fail "no $1 $2 $3 in the package"
}
expect_file -rwxr-xr-x root/root usr/sbin/tandrel
expect_file -rw-r--r-- root/root lib/systemd/system/tandrel.service
expect_file -rw-r--r-- root/root etc/default/tandrel
expect_file -rw-r--r-- root/root usr/share/tandrel/templates/layout.html
expect_file -rw-r--r-- root/root usr/share/tandrel/static/console.css
expect_file -rw-r--r-- root/root usr/share/doc/tandrel/copyright
# Nothing else under /etc: the working directory belongs to the installation.
echo "$listing" | awk '{print $6}' | grep '^\./etc/' | grep -v '^\./etc/$\|^\./etc/default/$\|^\./etc/default/tandrel$' &&
  fail "files under /etc besides /etc/default/tandrel"

control="$(mktemp -d)"
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$DEB" "$control"
[ "$(cat "$control/conffiles")" = /etc/default/tandrel ] || fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "no $script"
done
grep -q 'adduser --system --group' "$control/postinst" || fail "postinst creates no system user"
grep -q 'try-restart' "$control/postinst" || fail "postinst does not try-restart on upgrade"
grep -q 'chmod 0600 "$HOME_DIR/config.json"' "$control/postinst" || fail "postinst leaves config.json's mode"

# Every setting of the README's table is in /etc/default/tandrel, commented, with its default.
unpacked="$control/root"
dpkg-deb -x "$DEB" "$unpacked"
readme="$(dirname "$0")/../../README.md"
for name in $(grep -o '^| `TANDREL_[A-Z0-9_]*`' "$readme" | tr -d '|` '); do
  grep -q "^#$name=" "$unpacked/etc/default/tandrel" || fail "/etc/default/tandrel lacks $name"
done
grep -q '^#TANDREL_HTTPS_PORT=8180$' "$unpacked/etc/default/tandrel" || fail "TANDREL_HTTPS_PORT default missing"

if ! lintian_out="$(lintian --fail-on error --suppress-tags no-manual-page "$DEB" "$DBGSYM" 2>&1)"; then
  echo "$lintian_out" >&2
  fail "lintian reports errors"
fi
echo "$lintian_out" | grep -q '^E:' && fail "lintian: $(echo "$lintian_out" | grep '^E:')"

# systemd-analyze verify wants the binary where ExecStart names it: a copy of the unit
# names the unpacked one (the host's units stand for the targets it needs).
unit="$unpacked/lib/systemd/system/tandrel.service"
mkdir "$control/unit"
sed "s|^ExecStart=/usr/sbin/tandrel|ExecStart=$unpacked/usr/sbin/tandrel|" "$unit" >"$control/unit/tandrel.service"
if ! verify_out="$(systemd-analyze verify "$control/unit/tandrel.service" 2>&1)"; then
  echo "$verify_out" >&2
  fail "systemd-analyze verify failed"
fi
[ -z "$(echo "$verify_out" | grep -v '^$')" ] || { echo "$verify_out" >&2; fail "systemd-analyze verify warns"; }
grep -q '^Type=notify$' "$unit" || fail "the unit is not Type=notify"
grep -q '^CapabilityBoundingSet=$' "$unit" || fail "the unit keeps capabilities"

if [ "$failures" -gt 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed: $(basename "$DEB") $(basename "$DBGSYM")"
