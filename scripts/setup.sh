#!/usr/bin/env bash
# Installs what the module, its stand-ins and its tests need, from Debian's packages.
# Does nothing when everything is there already. Runs as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libace-dev libace-ssl-dev libboost-regex-dev libboost-dev
  gsoap libgsoap-dev libssl-dev zlib1g-dev libyajl-dev
  libcurl4-openssl-dev libsqlite3-dev sqlite3
  libcpp-httplib-dev liblz4-dev libzstd-dev libdeflate-dev
  googletest libgtest-dev
  golang-go golang-github-vmware-govmomi-dev
  curl jq util-linux zstd lz4 xfsprogs
  nfs-ganesha nfs-ganesha-vfs rpcbind libnfs-dev libnfs-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
