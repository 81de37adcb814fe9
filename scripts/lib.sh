# Shared by scripts/run and scripts/test.
VR_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# vr_install_deps [LIST]: install whatever is missing from a package list
# (default scripts/packages.txt); apt-get update only when something must be
# installed.
vr_install_deps() {
  local list=${1:-$VR_TOP/scripts/packages.txt} missing=() p
  while read -r p; do
    case "$p" in ''|'#'*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$p")
  done < "$list"
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# vr_build LANE [TARGET...]: configure and build one lane into build/LANE
# (only the targets named, when there are any).
#   native: host compiler; asan: host with sanitizers; mips: big-endian MIPS32
#   tsan: host with ThreadSanitizer (on demand only, not a lane of scripts/test)
# VR_MAIN_JOB=1: a build of the main job alone, quiet about packages only the
# tests need (liberfa-dev, python3-erfa); unset, a missing one is a warning.
vr_build() {
  local lane=$1 dir="$VR_TOP/build/$1" extra=() targets=()
  shift
  [ $# -eq 0 ] || targets=(--target "$@")
  case "$lane" in
    native) ;;
    asan) extra=(-DVR_SANITIZE=ON) ;;
    tsan) extra=(-DVR_TSAN=ON) ;;
    mips) extra=(-DCMAKE_TOOLCHAIN_FILE="$VR_TOP/cmake/mips-linux-gnu.cmake") ;;
    *) echo "unknown lane $lane" >&2; return 2 ;;
  esac
  [ "${VR_MAIN_JOB:-0}" = 1 ] && extra+=(-DVR_TEST_PACKAGE_WARNINGS=OFF) || extra+=(-DVR_TEST_PACKAGE_WARNINGS=ON)
  cmake -S "$VR_TOP" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}
