#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package twice from scratch and checks that both builds give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "check_reproducible: $*" >&2; exit 1; }

first=$(mktemp -d)
trap 'rm -rf "$first"' EXIT
rm -rf build-package
./dev package >/dev/null
cp build-package/adda-test_*.deb "$first/"
rm -rf build-package
./dev package >/dev/null
deb=$(ls build-package/adda-test_*.deb)
cmp "$first/$(basename "$deb")" "$deb" ||
    fail "two builds of one commit gave different packages"
epoch=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
newest=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | awk '{print $4 "T" $5}' | sort | tail -n 1)
[ "$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%S)" = "$newest" ] ||
    fail "the files' times are not the changelog's date: $newest"
echo "check_reproducible: $(basename "$deb") is the same in two builds"
