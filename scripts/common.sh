# Sourced by the other scripts, which then run at the top of the tree.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Installs those of the Debian packages that are missing.
need() {
  local package missing=() root=()
  for package in "$@"; do
    dpkg-query --show --showformat='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "$(id -u)" -eq 0 ] || root=(sudo)
  echo "Installing ${missing[*]}"
  # The tests start nginx and squid themselves: unless the machine has a policy of its own, no service is started.
  "${root[@]}" bash -euc '
    policy=/usr/sbin/policy-rc.d
    if [ ! -e $policy ]; then
      trap "rm $policy" EXIT
      printf "#!/bin/sh\nexit 101\n" >$policy
      chmod +x $policy
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -qq --yes --no-install-recommends "$@" >/dev/null' - "${missing[@]}"
}

# configure PRESET
configure() {
  need g++ cmake ninja-build pkg-config libboost-dev libcurl4-openssl-dev libfmt-dev libsimpleini-dev libssl-dev \
    zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  [ "$1" = release ] || need clang libclang-rt-dev llvm
  cmake --preset "$1" --log-level=WARNING >/dev/null
}

# build PRESET [TARGET...]
build() {
  configure "$1"
  echo "Building $*"
  ninja -C "build/$1" --quiet "${@:2}"
}

# Moves into a folder that goes when the script ends. $top stays the top of the tree.
enter_temporary_folder() {
  top=$PWD
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cd "$scratch"
}

# Clang 14's sanitizers can find their memory taken on kernels that randomise addresses widely.
with_fixed_addresses() {
  if setarch -R true 2>/dev/null; then setarch -R "$@"; else "$@"; fi
}
