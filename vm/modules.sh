#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Adds to the bench's cache folder (DIR, as vm/setup.sh printed it) the kernel's modules that a
# guest with a disk loads: the virtio disk and ext4, with what they depend on, taken from the
# same Debian kernel package as DIR/vmlinuz. Kept apart from setup.sh so that a module more
# never rebuilds QEMU. Prints DIR/modules, which holds the .ko files and "order" (one file a
# line, in the order insmod takes them); everything else goes to stderr.
# Exit status: 0 ready; 1 they could not be had (the reason on the last line of stderr).
set -euo pipefail

# What the guest's init loads: crc32c_generic because ext4's checksums ask the crypto API for
# crc32c by name, which a guest without modprobe cannot resolve; it needs no SSE 4.2 either.
wanted=(virtio_pci virtio_blk crc32c_generic ext4)

fail() {
    echo "vm: $*" >&2
    exit 1
}

dir=${1:?usage: modules.sh CACHE_DIR}
out=$dir/modules
stamp="${wanted[*]}"
if [ -s "$out/order" ] && [ "$(cat "$out/wanted" 2>/dev/null)" = "$stamp" ]; then
    echo "$out"
    exit 0
fi
root=$(dirname "$dir")
apt_dir=$root/apt
[ -d "$apt_dir" ] || fail "no private apt configuration in $root (run vm/setup.sh first)"
release=$(cat "$dir/release")
exec 9>"$root/.lock"
flock 9
if [ -s "$out/order" ] && [ "$(cat "$out/wanted" 2>/dev/null)" = "$stamp" ]; then
    echo "$out"
    exit 0
fi

apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list"
    -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o APT::Sandbox::User=root)
work=$(mktemp -d "$root/modules.XXXXXX")
trap 'rm -rf "$work"' EXIT
package=linux-image-$release
echo "vm: fetching $package for its modules" >&2
if ! (cd "$work" && apt-get "${apt_opts[@]}" download "$package") >"$work/log" 2>&1; then
    # Lists older than the archive: read them again once.
    apt-get "${apt_opts[@]}" update >>"$work/log" 2>&1 || true
    (cd "$work" && apt-get "${apt_opts[@]}" download "$package") >>"$work/log" 2>&1 || {
        tail -n 5 "$work/log" >&2
        fail "could not fetch $package"
    }
fi
dpkg-deb -x "$work"/*.deb "$work/x" || fail "could not unpack $package"
tree=$work/x/lib/modules/$release
[ -d "$tree/kernel" ] || fail "$package holds no modules"

# Each module by its name (a file's dashes are underscores in a name), and each wanted module
# after those it depends on, as its .modinfo section names them ("depends=a,b"), each once.
declare -A file_of=() placed=()
while IFS= read -r path; do
    name=$(basename "$path" .ko)
    file_of[${name//-/_}]=$path
done < <(cd "$tree" && find kernel -name '*.ko*')
order=()
place() {
    local name=${1//-/_} path deps dep
    path=${file_of[$name]:-}
    [ -n "$path" ] || fail "$package has no module $name"
    [ -z "${placed[$name]:-}" ] || return 0
    case "$path" in *.ko) ;; *) fail "$path is compressed: the guest's insmod takes plain .ko" ;; esac
    deps=$(tr '\0' '\n' <"$tree/$path" | sed -n 's/^depends=//p' | head -n 1)
    for dep in ${deps//,/ }; do
        place "$dep"
    done
    placed[$name]=1
    order+=("$path")
}
for name in "${wanted[@]}"; do
    place "$name"
done

rm -rf "$out.new"
mkdir -p "$out.new"
for path in "${order[@]}"; do
    cp "$tree/$path" "$out.new/"
    basename "$path" >>"$out.new/order"
done
echo "$stamp" >"$out.new/wanted"
rm -rf "$out"
mv "$out.new" "$out"
echo "vm: the disk's modules are in $out" >&2
echo "$out"
