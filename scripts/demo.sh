#!/usr/bin/env bash
# Installs what is needed, builds, and runs the module's main road against the
# vSphere simulator through the real processes (scripts/demo_run.sh): a full
# and an incremental backup job, the sets in the catalogue, a restore of the
# incremental to a new machine compared byte for byte with the source, an
# instant recovery of a merge backup run from its NFS export, its disks
# compared with the source, then unmounted.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
bash "$top/scripts/setup.sh"
BUILD_DIR=$build bash "$top/scripts/build.sh"
exec bash "$top/scripts/demo_run.sh" "$build"
