#!/usr/bin/env bash
# The module's main road on an already-built tree, through the real
# processes: the vSphere simulator, the backup server stand-in and the agent
# program running backup and restore jobs whose servants load the module.
#
#   bash scripts/demo_run.sh [<build dir>]
#
# A full and an incremental backup of a machine's two disks, the sets listed
# from the catalogue, a restore of the incremental to a new machine compared
# byte for byte with the source, then an instant recovery: a merge backup
# mounted by a mount job as a new powered-on machine whose disks, read through
# the NFS datastore, equal the source, unmounted through the agent. Exits
# non-zero when a step fails. Every
# process it starts and every file it writes goes when it ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$top/build}}" && pwd)
bin=$build/bin

# KESTRUM_DEMO_WORK_PARENT: where the demo makes its work directory (the build
# directory by default); a test gives each run a parent of its own.
work=$(mktemp -d "${KESTRUM_DEMO_WORK_PARENT:-$build}/demo.XXXXXX")
pids=()
job=
cleanup() {
  for pid in $job "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $job "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }

# Waits until file holds a line matching pattern, while pid runs.
wait_for() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 300); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

step "vSphere simulator"
"$bin/kestrum-vcsim" -tls -username demo -password demo-secret -exit-on-eof=false \
  -datastore-dir "$work/datastores" </dev/null >"$work/vcsim.out" 2>"$work/vcsim.err" &
sim=$!
pids+=("$sim")
wait_for "$work/vcsim.out" '^READY' "$sim" || { cat "$work/vcsim.err" >&2; fail "the simulator did not start"; }
listen=$(awk '$1 == "LISTEN" {print $2}' "$work/vcsim.out")
thumbprint=$(awk '$1 == "THUMBPRINT" {print $2}' "$work/vcsim.out")
host=${listen%:*}
port=${listen##*:}
echo "vCenter model at https://$host:$port/sdk, certificate $thumbprint"
# Where the VDDK stand-in finds each datastore's files.
awk '$1 == "DATASTORE" {print $2 "\t" $3}' "$work/vcsim.out" >"$work/datastores.map"
export KESTRUM_VDDK_DATASTORE_MAP=$work/datastores.map
: >"$work/vddk-knobs.conf"
export KESTRUM_VDDK_KNOBS=$work/vddk-knobs.conf
# The password goes in a file only this user can read, not on a command line
# that every user sees in the process list.
(umask 077 && printf '%s\n' demo-secret >"$work/password")
export KESTRUM_DEMO_PASSWORD_FILE=$work/password
demo() { "$bin/vmware-demo" "$@" "$host" "$port" demo "$thumbprint"; }
demo || fail "cannot log in to the simulator"

step "install root, backup server stand-in"
root=$work/root
etc=$root/etc/opt/quorvan/kestrum3
mkdir -p "$etc/backupd" "$etc/vmware" "$root/opt/quorvan/kestrum3/bin"
export KESTRUM_INSTALL_ROOT=$root
random_text() { head -c 256 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c "$1"; }
(
  umask 077
  printf '%s\n' "$(random_text 32)" >"$etc/backupd/access_keys"
  random_text 18 >"$etc/password.key"
  printf 'X-Access-Key: %s\n' "$(head -n 1 "$etc/backupd/access_keys")" >"$work/headers"
)
# The servants find the VDDK releases and the servant host (the product's
# "starter") in the installation, and trust the simulator by its thumbprint.
ln -s "$build/root/opt/quorvan/kestrum3/vddk" "$root/opt/quorvan/kestrum3/vddk"
ln -s "$bin/servant_host" "$root/opt/quorvan/kestrum3/bin/starter"
echo "thumbprint $host:$port $thumbprint" >"$etc/vmware/tls_trust.conf"
"$bin/kestrum-backup-server" --port 0 >"$work/server.out" 2>"$work/server.err" &
pids+=("$!")
wait_for "$work/server.out" '^listening on' "$!" || { cat "$work/server.err" >&2; fail "the backup server did not start"; }
server=http://$(awk '/^listening on/ {print $3; exit}' "$work/server.out")
echo "backup server at $server"
api() { curl -sS --fail-with-body -H @"$work/headers" -H 'Content-Type: application/json' "$@"; }

# The endpoint's credentials: the server keeps the password enciphered with
# the installation's key; the body goes from an owner-only file.
(umask 077 && jq -n --arg host "$host" --argjson port "$port" --rawfile password "$work/password" \
  '{uuid: "vc-demo", address: $host, port: $port, username: "demo", password: ($password | rtrimstr("\n")),
    ssl: true, flags: []}' >"$work/resource.json")
resource=$(api -X POST -d @"$work/resource.json" "$server/q4/r/v2/resources" | jq -r .uuid)
rm -f "$work/resource.json"
api -X POST -d '{"uuid": "pool-demo", "name": "demo pool"}' "$server/q4/r/v2/pools" >/dev/null
echo "resource $resource (vCenter, password enciphered), pool pool-demo"

# The agent: its identity, its job services and its servants' services.
agent_etc=$etc/agent
mkdir -p "$agent_etc/servant/vmware"
# The agent's key is bound to its host uuid at the server: it keeps that
# host's channel and no other.
agent_key=$(random_text 32)
agent_uuid=$(cat /proc/sys/kernel/random/uuid)
(
  umask 077
  printf '%s %s\n' "$agent_key" "$agent_uuid" >>"$etc/backupd/access_keys"
  printf 'uuid=%s\naccess_key=%s\n' "$agent_uuid" "$agent_key" >"$agent_etc/host.conf"
)
lib=$build/src/libvmware_protect.so
{
  echo "dynamic VMware_Job_Creator Job_Creator * $lib:_make_VMware_Job_Creator() active"
  for kind in Backup_Options Backup_Source Restore_Options Restore_Source; do
    echo "dynamic VMware_${kind}_Parser_Creator Object_Creator_T<YAJL_Handler> * $lib:_make_VMware_${kind}_Parser_Creator() active"
  done
} >"$agent_etc/agent.conf"
{
  echo "dynamic vmware.backup JSON_RPC_Handler * $lib:_make_VMware_Backup_Servant_Handler() \"\""
  echo "dynamic vmware.restore JSON_RPC_Handler * $lib:_make_VMware_Restore_Servant_Handler() \"\""
} >"$agent_etc/servant/vmware/svc.conf"
export COMPONENT=agent
run_job() {
  "$bin/kestrum-agent" -f "$agent_etc/agent.conf" -s "$server" -p 2 -n kestrum-agent --run-job "$1" \
    2>"$work/agent.err" &
  job=$!
  local code=0
  wait "$job" || code=$?
  job=
  [ "$code" = 0 ] || { tail -20 "$work/agent.err" >&2; fail "job $(jq -r .name "$1") failed"; }
}

step "the machine and its disks"
vm=DC0_H0_VM0
demo prepare "$vm" >"$work/disks" || fail "cannot give $vm its disks"
read -r _ _ vm_moid vm_uuid instance <"$work/disks"
sed -i '/^MACHINE/d' "$work/disks"
echo "machine $vm ($vm_moid), two new thin disks:"
while read -r _ key size flat _; do
  echo "  disk $key: $size bytes, patterned data with holes ($(du -k "$flat" | cut -f1) KiB allocated)"
done <"$work/disks"
backup_uid=$(cat /proc/sys/kernel/random/uuid)
backup_job() {
  jq -n --arg uid "$backup_uid" --arg resource "$resource" --arg vm "$vm" --arg moid "$vm_moid" --arg uuid "$vm_uuid" --argjson subtype "$1" \
    '{uid: $uid, type: 1, subtype: $subtype, name: "demo backup",
      host_id: $resource, retry_count: 0, retry_interval: 1,
      target: {uuid: "pool-demo", name: "demo pool"},
      options: {vddk: "8.0", channels: 1, transport_mode: "nbd"},
      source: {id: $resource, name: "simulated vCenter",
               entries: [{type: "VirtualMachine", moid: $moid, name: $vm, uuid: $uuid}]}}' >"$2"
}

step "FULL backup job"
backup_job 1 "$work/full.json"
run_job "$work/full.json"

step "a guest writes: blocks changed in both disks"
while read -r _ key _ flat _; do
  head -c 8192 /dev/urandom | dd of="$flat" bs=4096 seek=5 conv=notrunc status=none
  head -c 4096 /dev/urandom | dd of="$flat" bs=4096 seek=700 conv=notrunc status=none
  echo "  disk $key: 12 KiB rewritten at 20 KiB and 2800 KiB"
done <"$work/disks"

step "INCREMENTAL backup job"
backup_job 2 "$work/incremental.json"
run_job "$work/incremental.json"

step "the catalogue"
api -X POST -d "{\"instance_uuid\": \"$instance\"}" "$server/q4/r/catalog/views/vmware/catalogs" >"$work/sets.json"
jq -r '.[] | "set \(.uuid) \(.backup_type | ascii_upcase)\(if .parent_uuid == "" or .parent_uuid == .uuid then "" else " on \(.parent_uuid)" end)",
  (.pieces[] | "  \(.path)  \(.size) bytes")' "$work/sets.json"
incremental=$(jq -r '[.[] | select(.backup_type | ascii_downcase == "incremental")][0].uuid' "$work/sets.json")
[ "$incremental" != null ] || fail "no incremental set in the catalogue"

step "VM restore job of the incremental to a new machine"
jq -n --arg uid "$(cat /proc/sys/kernel/random/uuid)" --arg resource "$resource" --arg set "$incremental" --arg vm "$vm" \
  '{uid: $uid, type: 2, subtype: 24, name: "demo restore",
    host_id: $resource, target: {uuid: $resource, name: "simulated vCenter"},
    options: {vddk: "8.0", transport_mode: "nbd", channels: 1, original_restore: true,
              duplicate_vm: "timestamp", restore_nics: false},
    source: {id: $resource, name: "simulated vCenter", pool_uuid: "pool-demo",
             entries: [{catalog_uuid: $set, target_vm_name: $vm}]}}' >"$work/restore.json"
run_job "$work/restore.json"

step "restored disks against the source at the incremental's snapshot"
demo restored "$vm" >"$work/restored" || fail "no restored machine beside $vm"
echo "new machine $(awk '$1 == "MACHINE" {print $2}' "$work/restored")"
status=0
while read -r _ key size flat uuid; do
  restored=$(awk -v uuid="$uuid" '$1 == "DISK" && $5 == uuid {print $4}' "$work/restored")
  if [ -z "$restored" ]; then
    echo "disk $key: FAILED, not restored"
    status=1
  elif cmp -s "$flat" "$restored"; then
    echo "disk $key: identical, $(stat -c %s "$restored") bytes"
  else
    echo "disk $key: FAILED, differs from the source ($(cmp "$flat" "$restored" 2>&1 | head -1))"
    status=1
  fi
done <"$work/disks"
[ "$status" = 0 ] || fail "a restored disk differs"

step "MERGE backup job: the machine's disks kept whole in a pool filesystem snapshot"
backup_job 6 "$work/merge.json"
run_job "$work/merge.json"
api -X POST -d "{\"instance_uuid\": \"$instance\"}" "$server/q4/r/catalog/views/vmware/catalogs" >"$work/sets.json"
merge=$(jq -r '[.[] | select(.backup_type | ascii_downcase == "merge")][0].uuid' "$work/sets.json")
[ "$merge" != null ] || fail "no merge set in the catalogue"
echo "set $merge MERGE"

step "instant recovery: mount job of the merge set, the machine run from the NFS-exported backup"
# The simulator's hosts mount exports of the backup server's own NFS service
# (ganesha, started by the server), checking over NFS that they answer.
api "$server/q4/r/v2/nfs/server" >"$work/nfs.json"
control=$(awk '$1 == "CONTROL" {print $2}' "$work/vcsim.out")
curl -sS --fail-with-body -X POST \
  "http://$control/kestrum-test/nfs-server?nfs_port=$(jq -r .nfs_port "$work/nfs.json")&mount_port=$(jq -r .mount_port "$work/nfs.json")" \
  >/dev/null || fail "the simulator cannot reach the NFS service"
demo placement "$vm" >"$work/placement" || fail "no placement for the recovered machine"
read -r _ host_moid pool_moid folder_moid <"$work/placement"
grep '^DATASTORE' "$work/placement" >"$work/datastores.before"
recovered=${vm}_instant
jq -n --arg uid "$(cat /proc/sys/kernel/random/uuid)" --arg resource "$resource" --arg set "$merge" \
  --arg name "$recovered" --arg host_moid "$host_moid" --arg pool_moid "$pool_moid" --arg folder_moid "$folder_moid" \
  '{uid: $uid, type: 2, subtype: 15, name: "demo instant recovery",
    host_id: $resource, target: {uuid: $resource, name: "simulated vCenter"},
    options: {channels: 1, start_vm: true, original_restore: false, duplicate_vm: "ignore", restore_nics: false},
    source: {id: $resource, name: "simulated vCenter", pool_uuid: "pool-demo",
             entries: [{catalog_uuid: $set, target_vm_name: $name, host_moid: $host_moid, host_name: "127.0.0.1",
                        resource_pool_moid: $pool_moid, vm_folder_moid: $folder_moid, redirect_snapshot: false}]}}' \
  >"$work/mount.json"
started=$(date +%s%N)
run_job "$work/mount.json"
elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
printf 'mounted and powered on in %d.%03d s\n' $((elapsed / 1000)) $((elapsed % 1000))
api "$server/q4/r/instant_recovery/catalogs?resource_uuid=$resource" >"$work/records.json"
jq -e '.rows | length == 1' "$work/records.json" >/dev/null || fail "no instant-recovery record"
record_id=$(jq -r '.rows[0].id' "$work/records.json")
jq -r '.rows[0] | "record \(.id) \(.state): snapshot filesystem \(.extended_attrs.filesystem_name) exported over NFS, a NAS datastore on host \(.extended_attrs.esxi_moid)"' "$work/records.json"

step "recovered disks read through the NAS datastore against the backed-up disks"
mkdir -p "$work/mounted"
KESTRUM_DEMO_DOWNLOAD_DIR=$work/mounted demo mounted "$recovered" >"$work/mounted.txt" 2>"$work/mounted.err" ||
  { cat "$work/mounted.err" >&2; fail "cannot read the recovered machine $recovered"; }
echo "machine $(awk '$1 == "MACHINE" {print $2}' "$work/mounted.txt"), powered $(awk '$1 == "POWER" {print $2}' "$work/mounted.txt")"
grep -q '^POWER on' "$work/mounted.txt" || fail "the recovered machine is not powered on"
status=0
while read -r _ key _ flat _; do
  mounted=$(awk -v key="$key" '$1 == "DISK" && $2 == key {print $4}' "$work/mounted.txt")
  if [ -z "$mounted" ]; then
    echo "disk $key: FAILED, not in the recovered machine"
    status=1
  elif cmp -s "$flat" "$mounted"; then
    echo "disk $key: identical through the export, $(stat -c %s "$mounted") bytes"
  else
    echo "disk $key: FAILED, differs from the backup ($(cmp "$flat" "$mounted" 2>&1 | head -1))"
    status=1
  fi
  rm -f "$mounted"
done <"$work/disks"
[ "$status" = 0 ] || fail "a recovered disk differs"

step "unmount through the agent: machine, datastore, export and record removed"
# The management unmount is a task of the agent's task manager, reached
# through the backup server like every management request: this host's
# agent serves it on the channel the job runs' agents kept until they ended.
agent_uuid=$(sed -n 's/^uuid=//p' "$agent_etc/host.conf")
echo "dynamic vmware.unmount JSON_RPC_Handler * $lib:_make_JSON_RPC_VMware_Drop_Handler() active \"\"" \
  >"$agent_etc/mgmt.conf"
"$bin/kestrum-agent" -f "$agent_etc/mgmt.conf" -s "$server" -p 2 -w 4 -n kestrum-agent \
  >"$work/serving-agent.out" 2>"$work/serving-agent.err" &
pids+=("$!")
wait_for "$work/serving-agent.out" '^agent ready' "$!" || { cat "$work/serving-agent.err" >&2; fail "the agent did not start"; }
user=$(jq -r '.rows[0].user_uuid' "$work/records.json")
"$bin/kestrum-mgmt" -s "$server" -a "$agent_uuid" -m vmware.unmount -K "$etc/backupd/access_keys" \
  "$(jq -cn --argjson id "$record_id" --arg uid "$user" '{catalog_id: $id, uid: $uid}')" >/dev/null ||
  fail "the agent refused the unmount"
for _ in $(seq 600); do
  api "$server/q4/r/instant_recovery/catalogs?resource_uuid=$resource" >"$work/records.json"
  jq -e '.rows | length == 0' "$work/records.json" >/dev/null && break
  sleep 0.1
done
jq -e '.rows | length == 0' "$work/records.json" >/dev/null || { tail -20 "$work/serving-agent.err" >&2; fail "the unmount did not end"; }
left=$(api "$server/q4/r/v2/nfs/exports" | jq '.rows | length')
[ "$left" = 0 ] || fail "$left exports left"
left=$(api "$server/q4/r/v2/cdm/exportations" | jq '.rows | length')
[ "$left" = 0 ] || fail "$left exportations left"
! demo mounted "$recovered" >/dev/null 2>&1 || fail "the recovered machine $recovered is left"
demo placement "$vm" | grep '^DATASTORE' | cmp -s - "$work/datastores.before" || fail "a datastore is left on the host"
echo "unmounted: no record, export, datastore or machine $recovered left"

cat <<'TEXT'

The module can so far:
  - log in to vCenter or ESXi over verified TLS, walk and search the inventory, take snapshots,
    track changed blocks, create, register, power and remove machines
  - look endpoint credentials up on the backup server (passwords enciphered with the installation's key)
  - run backup jobs: full and incremental, each machine's disks read through VDDK into compressed
    backup images in a pool, the sets committed to the catalogue
  - run restore jobs: whole machines, disks into machines, quick rollbacks and files, every disk
    written back from the chain of images
  - serve the management interface's inventory, credential and plug-in requests through the agent
  - mount NFS datastores for the "nas" transport through the host's agent
  - recover a machine instantly: run it from its merge backup exported over NFS as a datastore,
    and unmount it through the agent without leaving anything behind
TEXT
