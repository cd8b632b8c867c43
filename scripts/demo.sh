#!/usr/bin/env bash
# Installs what is needed, builds, starts the vSphere simulator on a free
# loopback port over TLS and runs the module's main job against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
bash "$top/scripts/setup.sh"
BUILD_DIR=$build bash "$top/scripts/build.sh"

work=$(mktemp -d "$build/demo.XXXXXX")
out=$work/vcsim.out
"$build/bin/kestrum-vcsim" -tls -username demo -password demo-secret -exit-on-eof=false \
  -datastore-dir "$work/datastores" </dev/null >"$out" 2>"$work/vcsim.err" &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -rf "$work"' EXIT

for _ in $(seq 300); do
  grep -q '^READY' "$out" 2>/dev/null && break
  kill -0 $sim 2>/dev/null || { cat "$work/vcsim.err" >&2; exit 1; }
  sleep 0.1
done
listen=$(awk '$1 == "LISTEN" {print $2}' "$out")
thumbprint=$(awk '$1 == "THUMBPRINT" {print $2}' "$out")
host=${listen%:*}
port=${listen##*:}
echo "vSphere simulator (vCenter model) at https://$host:$port/sdk"
# Give the machines' disks some data, as their guests would have written it.
dsdir=$(awk '$1 == "DATASTORE" {print $3; exit}' "$out")
for disk in "$dsdir"/*/disk1-flat.vmdk; do
  [ -f "$disk" ] && head -c 65536 /dev/urandom | dd of="$disk" bs=65536 seek=2 conv=notrunc status=none
done
# The password goes in a file only this user can read, not on a command line
# that every user sees in the process list.
(umask 077 && printf '%s\n' demo-secret >"$work/password")
KESTRUM_DEMO_PASSWORD_FILE=$work/password "$build/bin/vmware-demo" "$host" "$port" demo "$thumbprint"
