#!/usr/bin/env bash
# The Debian packages, built from this build tree and unpacked into a
# scratch root as dpkg would lay them out: the installed kolvar runs from
# there with its own host library and layers, serves previous versions on
# the local emulation, and a layer built against the development package
# alone loads into a chain.
#
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
scratch=$(mktemp -d /tmp/kolvar-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
	echo "package test: $*" >&2
	exit 1
}

(cd "$build" && cpack -G DEB -B "$scratch/debs" >"$scratch/cpack.log" 2>&1) ||
	{ cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/debs/*.deb)
[ ${#debs[@]} -eq 5 ] || fail "expected 5 packages, got ${#debs[@]}: ${debs[*]}"
root=$scratch/root
for deb in "${debs[@]}"; do
	dpkg-deb -x "$deb" "$root"
done
# Every package names what it needs; the tools need the layers and the host.
# (Outputs are taken whole before they are searched: grep -q leaving early
# would fail the pipe.)
has() { [[ $1 == *"$2"* ]]; }
has "$(dpkg-deb -f "$scratch"/debs/kolvar_*.deb Depends)" kolvar-modules || fail "kolvar does not depend on kolvar-modules"
has "$(dpkg-deb -f "$scratch"/debs/kolvar_*.deb Depends)" libedit2 || fail "kolvar does not depend on the line editor its shell loads"
has "$(dpkg-deb -f "$scratch"/debs/kolvar-module-cephfs_*.deb Depends)" libcephfs || fail "the cephfs layer does not depend on libcephfs"
[[ $(objdump -p "$root"/usr/lib/libkolvar_host.so.0) =~ SONAME\ +libkolvar_host\.so\.0 ]] || fail "no versioned SONAME"
for f in usr/share/man/man1/kolvar.1 usr/share/man/man5/kolvar.conf.5 \
	usr/share/doc/kolvar/examples/smb.conf usr/share/bash-completion/completions/kolvar \
	usr/include/kolvar/vfs.h usr/lib/pkgconfig/kolvar-host.pc lib/systemd/system/kolvard.service; do
	[ -e "$root/$f" ] || [ -e "$root/usr/$f" ] || fail "missing $f"
done

kolvar=$root/usr/bin/kolvar
[[ $("$kolvar" --version) =~ ^kolvar\ [0-9] ]] || fail "kolvar --version"

# The installed programs find their own library and layers, not the build tree's.
share=$scratch/share
mkdir -p "$share"
echo "first" >"$share/report.txt"
conf=$scratch/smb.conf
cat >"$conf" <<CONF
[trial]
path = $share
vfs objects = orvane posix
posix:emulate snapshots = yes
CONF
"$kolvar" -s "$conf" trial snapshot create . one >/dev/null
echo "second" >"$share/report.txt"
versions=$("$kolvar" -s "$conf" trial versions report.txt)
[[ $versions =~ @GMT-[0-9.-]+ ]] && label=${BASH_REMATCH[0]} || label=
[ -n "$label" ] || fail "no previous version listed"
[ "$("$kolvar" -s "$conf" trial cat "$label/report.txt")" = first ] || fail "the previous version reads wrong"
loaded=$(LD_DEBUG=libs "$kolvar" -s "$conf" trial ls . 2>&1 >/dev/null | grep 'calling init')
has "$loaded" "$build" && fail "the installed kolvar loaded something from the build tree"
# kolvar user runs the installed kolvar-user, a program of its own.
creds=$scratch/credentials
(umask 077 && : >"$creds")
user_loaded=$(LD_DEBUG=libs "$kolvar" user -f "$creds" list 2>&1 >/dev/null | grep 'calling init')
has "$user_loaded" libcrypto || fail "kolvar user did not run kolvar-user"
has "$user_loaded" "$build" && fail "kolvar user ran the build tree's kolvar-user"

# A third-party layer, built with the development package only.
mods=$scratch/mods
mkdir -p "$mods"
export PKG_CONFIG_PATH=$root/usr/lib/pkgconfig
cc -shared -fPIC -o "$mods/fixed.so" "$src/tests/package/third_party_layer.c" \
	$(pkg-config --cflags --libs kolvar-host) || fail "a layer does not build against the package"
cat >>"$conf" <<CONF
[global]
modules dir = $mods
[layered]
path = $share
vfs objects = fixed posix
CONF
has "$("$kolvar" -s "$conf" layered df)" "total: 43008 bytes" || fail "the third-party layer was not used"
echo "package test: 5 packages built, installed into a scratch root and used"
