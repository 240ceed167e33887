#!/usr/bin/env bash
# Release check: builds a minimal root of Debian 12 or 13 with debootstrap from the archive this
# machine's apt uses, clones the committed tree into it and runs the README's test command there
# with that release's own Python, as a new user on a stock machine would. Prints the summary
# lines and the time taken. Needs root; takes about 25 minutes. Not part of CI.
#
#   bash scripts/check-debian.sh 12|13 [--keep] [--build-only | --install-only]
#
# --build-only runs the set-up and the warnings-as-errors build of the dev preset instead of the
# whole test command (about 15 minutes): the quick check that the release's compiler is content.
# --install-only runs the set-up and then installs the package as a user does, with the
# release's own Python and pip's defaults (scripts/check-install.sh).
# The root lives in build/debian-<release>/ and is removed afterwards unless --keep is given.
# All mounts are made in a private mount namespace, so none outlives the script.
# The body is one block, so bash reads it whole before running: editing the file mid-run is safe.
{
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

case "${1:-}" in
  12) suite=bookworm ;;
  13) suite=trixie ;;
  *)
    echo "usage: $0 12|13 [--keep]" >&2
    exit 2
    ;;
esac
release=$1
keep=
command='bash scripts/test.sh'
for option in "${@:2}"; do
  case "$option" in
    --keep) keep=--keep ;;
    --build-only) command='bash scripts/setup.sh && cmake --preset dev && cmake --build --preset dev -j 2 -- -k 0' ;;
    --install-only) command='bash scripts/setup.sh && CMAKE_BUILD_PARALLEL_LEVEL=4 bash scripts/check-install.sh' ;;
    *)
      echo "check-debian: unknown option $option" >&2
      exit 2
      ;;
  esac
done
[ "$(id -u)" -eq 0 ] || {
  echo "check-debian: needs root (debootstrap, chroot, mounts)" >&2
  exit 1
}

# The Debian archive named by this machine's apt sources (deb822 or one-line form).
archive_url() {
  local url
  url=$(grep -hsE '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' |
    grep -E '/debian/?$' | head -n 1 || true)
  [ -n "$url" ] || url=$(grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
    awk '{print $2}' | grep -E '/debian/?$' | head -n 1 || true)
  echo "${url:-http://deb.debian.org/debian}"
}

work="$repo/build/debian-$release"
root="$work/root"
log="$work/test.log"
mirror=$(archive_url)

if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "check-debian: uncommitted changes are not part of the check (it clones HEAD)" >&2
fi
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null

# Never remove a root that still has something mounted in it (a bind of /dev, say).
if grep -qF " $work/" /proc/self/mounts; then
  echo "check-debian: something is still mounted under $work; unmount it first" >&2
  exit 1
fi
start=$(date +%s)
rm -rf "$work"
mkdir -p "$work"
echo "check-debian: debootstrap $suite (minbase) from $mirror"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2
  exit 1
}
git clone -q "$repo" "$root/src"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The machine's own certificate authorities (a local proxy's, say), taken into the root's bundle
# when the set-up installs ca-certificates, and the variables that point clients at that bundle.
mkdir -p "$root/usr/local/share/ca-certificates"
cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
passed_env=()
for name in PIP_CERT REQUESTS_CA_BUNDLE SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE \
  http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  if [ -n "${!name:-}" ]; then passed_env+=("$name=${!name}"); fi
done

# Inside a private mount namespace: the kernel file systems the build and the tests need, then
# the README's test command with a clean environment and the release's own PATH.
set +e
unshare --mount --propagation private bash -s "$root" "$command" "${passed_env[@]}" >"$log" 2>&1 <<'INNER'
set -eu
root=$1
command=$2
shift 2
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/dev/shm"
exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb "$@" \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c "cd /src && $command"
INNER
status=$?
set -e
elapsed=$(($(date +%s) - start))

python_version=$(chroot "$root" /usr/bin/python3 --version 2>/dev/null || echo "python3 missing")
gxx_version=$(chroot "$root" /usr/bin/g++ --version 2>/dev/null | head -n 1 || echo "g++ missing")
echo "check-debian: Debian $release ($suite), $python_version, $gxx_version"
grep -E '^setup: using Boost|error:|tests passed|tests failed|^format: |warning:|[0-9]+ (passed|failed)|^install check: ' "$log" || true
echo "check-debian: exit $status after $((elapsed / 60)) min $((elapsed % 60)) s (log: $log)"

if [ -z "$keep" ]; then
  rm -rf "$root"
fi
exit "$status"
}
