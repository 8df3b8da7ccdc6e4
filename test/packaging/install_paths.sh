#!/usr/bin/env bash
# test/packaging/install_paths.sh <build-dir> <packaging-dir>: the install rules put each
# unit's ExecStart binary and its Documentation file where the unit names them, and the unit
# where systemd reads an administrator's units. Installs into a scratch DESTDIR only.
set -euo pipefail
build="$1"
units_dir="$2"
dest="$(mktemp -d "${TMPDIR:-/tmp}/vrek-install.XXXXXX")"
trap 'rm -rf "$dest"' EXIT
for component in node coordinator; do
  DESTDIR="$dest" cmake --install "$build" --component "$component" --prefix /usr/local >/dev/null
done
status=0
for unit in "$units_dir"/*.service; do
  name="$(basename "$unit")"
  installed="$dest/usr/local/lib/systemd/system/$name"
  cmp -s "$unit" "$installed" || { echo "$name: not installed as $installed"; status=1; }
  exe="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
  [ -x "$dest$exe" ] || { echo "$name: runs $exe, which the install does not put there"; status=1; }
  for doc in $(sed -n 's|^Documentation=file://||p' "$unit"); do
    [ -f "$dest$doc" ] || { echo "$name: documents $doc, which the install does not put there"; status=1; }
  done
done
# The binaries installed are the ones just built.
cmp -s "$build/bin/vrek-node" "$dest/usr/local/bin/vrek-node" || { echo "vrek-node: not the built binary"; status=1; }
[ "$status" = 0 ] && echo "every unit's binary and documentation installed where it names them"
exit "$status"
