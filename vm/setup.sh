#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes, once per machine, what the virtual bench boots: QEMU 7.2 built from Debian's source with
# the card's model (vm/adda_card.c) in it, and Debian's kernel. Prints the folder that holds
# them (qemu-system-x86_64, vmlinuz, config) on stdout; everything else goes to stderr.
#
# The folder is ADDA_VM_CACHE, else /var/cache/adda-test-vm as root, else
# ${XDG_CACHE_HOME:-~/.cache}/adda-test-vm, with one subfolder per key: a hash of the model and
# of this recipe. A second run, or another clone on the same machine, finds it there.
# The system's apt sources are left alone: the source package and the kernel come through a
# private apt configuration in the cache folder.
# Exit status: 0 ready; 1 it could not be made (the reason on the last line of stderr).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "vm: $*" >&2
    exit 1
}

if [ -n "${ADDA_VM_CACHE:-}" ]; then
    root=$ADDA_VM_CACHE
elif [ "$(id -u)" -eq 0 ]; then
    root=/var/cache/adda-test-vm
else
    root=${XDG_CACHE_HOME:-$HOME/.cache}/adda-test-vm
fi
key=$(cat "$here/adda_card.c" "$here/setup.sh" | sha256sum | cut -c1-16)
dir=$root/$key

ready() {
    [ -x "$dir/qemu-system-x86_64" ] && [ -s "$dir/vmlinuz" ] && [ -s "$dir/config" ]
}
if ready; then
    echo "$dir"
    exit 0
fi

# What building QEMU and the guest need; the firmware comes from Debian's own QEMU package.
packages=(meson ninja-build libglib2.0-dev libpixman-1-dev libfdt-dev flex bison python3-venv
    pkg-config gcc dpkg-dev xz-utils qemu-system-x86 busybox-static pciutils util-linux udev tmux)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
        missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        fail "missing packages; install them with: sudo apt-get install ${missing[*]}"
    fi
    echo "vm: installing ${missing[*]}" >&2
    apt-get update -qq -o DPkg::Lock::Timeout=600 >&2 || fail "apt-get update failed"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
        "${missing[@]}" >&2 || fail "could not install ${missing[*]}"
fi

mkdir -p "$root" || fail "cannot make $root"
# One build at a time per machine; whoever waited finds the result made.
exec 9>"$root/.lock"
flock 9
if ready; then
    echo "$dir"
    exit 0
fi

work=$(mktemp -d "$root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$root/build-$key.log
: >"$log"
step() {
    echo "vm: $1" >&2
    shift
    "$@" >>"$log" 2>&1 || {
        tail -n 20 "$log" >&2
        fail "failed: $* (the whole log: $log)"
    }
}

# A private apt: the system's sources with deb-src added, its own lists and package cache.
apt_dir=$root/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
rm -f "$apt_dir/sources.list.d/"*
for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types: deb$/Types: deb deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
if [ -s /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb \1\ndeb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list"
fi
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list"
    -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o APT::Sandbox::User=root)
step "reading Debian's package lists" apt-get "${apt_opts[@]}" update

# QEMU: Debian's source with its patches, the model added to hw/misc, the x86_64 system
# emulator alone, and no firmware blobs unpacked (the tarball has none).
mkdir -p "$work/src"
step "fetching QEMU's source" sh -c "cd '$work/src' && apt-get ${apt_opts[*]} source --download-only qemu"
step "unpacking QEMU's source" sh -c "cd '$work/src' && dpkg-source -x qemu_*.dsc qemu"
q=$work/src/qemu
case "$(cat "$q/VERSION")" in 7.2.*) ;; *) fail "QEMU's source is $(cat "$q/VERSION"), not 7.2" ;; esac
sed -i 's/unpack_edk2_blobs = bzip2.found()/unpack_edk2_blobs = false/' "$q/meson.build"
cp "$here/adda_card.c" "$q/hw/misc/adda_card.c"
echo "softmmu_ss.add(when: 'CONFIG_PCI', if_true: files('adda_card.c'))" >>"$q/hw/misc/meson.build"
mkdir -p "$work/qemu-build"
step "configuring QEMU (x86_64 system emulator only)" sh -c "cd '$work/qemu-build' && '$q/configure' \
    --target-list=x86_64-softmmu --without-default-features --enable-tcg --enable-fdt=system \
    --disable-docs --disable-tools --disable-user --disable-install-blobs --disable-werror"
step "building QEMU (some minutes on 2 cores)" ninja -C "$work/qemu-build" qemu-system-x86_64

# Debian's kernel, unpacked, not installed.
kernel=$(apt-cache "${apt_opts[@]}" depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
[ -n "$kernel" ] || fail "no kernel package found behind linux-image-amd64"
mkdir -p "$work/kernel"
step "fetching $kernel" sh -c "cd '$work/kernel' && apt-get ${apt_opts[*]} download '$kernel'"
step "unpacking $kernel" sh -c "cd '$work/kernel' && dpkg-deb -x ./*.deb x"

mkdir -p "$dir.new"
cp "$work/qemu-build/qemu-system-x86_64" "$dir.new/"
cp "$work/kernel/x/boot/vmlinuz-"* "$dir.new/vmlinuz"
cp "$work/kernel/x/boot/config-"* "$dir.new/config"
basename "$work/kernel/x/boot/config-"* | sed 's/^config-//' >"$dir.new/release"
rm -rf "$dir"
mv "$dir.new" "$dir"
echo "vm: ready in $dir" >&2
echo "$dir"
