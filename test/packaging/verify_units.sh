#!/usr/bin/env bash
# test/packaging/verify_units.sh: systemd-analyze verify on the units of packaging/, in a
# scratch root that holds systemd's own units and stand-ins for the installed binaries, so
# that nothing of this machine is read or changed. Any message fails the test, since verify
# reports unknown or misspelt settings with status 0. Exit 77 (skipped) without
# systemd-analyze.
set -euo pipefail
units_dir="$1"
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
[ -d /usr/lib/systemd/system ] || { echo "no systemd units on this machine: skipped"; exit 77; }
root="$(mktemp -d "${TMPDIR:-/tmp}/vrek-units.XXXXXX")"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/local/bin" "$root/etc/systemd/system" "$root/usr/lib/systemd"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
status=0
for unit in "$units_dir"/*.service; do
  name="$(basename "$unit")"
  cp "$unit" "$root/etc/systemd/system/"
  exe="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
  install -D -m 0755 /bin/true "$root$exe"
  out="$(systemd-analyze verify --root="$root" "$name" 2>&1)" || { echo "$name: verify failed"; status=1; }
  if [ -n "$out" ]; then
    printf '%s\n' "$out"
    status=1
  fi
  # The hardening every unit of ours keeps.
  for setting in 'ProtectSystem=strict' 'NoNewPrivileges=yes' 'PrivateTmp=yes' 'Restart=on-failure' 'LoadCredential='; do
    grep -q "^$setting" "$unit" || { echo "$name: no $setting"; status=1; }
  done
  grep -qE '^(DynamicUser=yes|User=)' "$unit" || { echo "$name: runs as root"; status=1; }
  [ "$status" = 0 ] && echo "$name: ok"
done
exit "$status"
