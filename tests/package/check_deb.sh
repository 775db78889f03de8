#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian package on this machine, checks what it put there and that both programs
# run, then removes it. Needs root; CI runs it on a throwaway machine.
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "check_deb: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "must run as root"
dpkg-deb -f "$deb" Depends | grep -q 'libpci3' || fail "the package does not depend on libpci3"
# The results store loads SQLite, a limit set libcrypto: both needed; libpq only for a server.
dpkg-deb -f "$deb" Depends | grep -q 'libsqlite3-0' && dpkg-deb -f "$deb" Depends | grep -q 'libssl3' ||
    fail "the package does not depend on libsqlite3-0 and libssl3"
[ "$(dpkg-deb -f "$deb" Recommends)" = libpq5 ] && ! dpkg-deb -f "$deb" Depends | grep -q 'libpq5' ||
    fail "the package does not recommend libpq5 alone"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx '/etc/adda-test/store.conf' ||
    fail "the store's configuration file is not a conffile"
apt-get install -y -qq "$deb" >/dev/null

trap 'apt-get remove -y -qq adda-test >/dev/null' EXIT
[ -x /usr/bin/adda_test ] && [ -x /usr/bin/adda_test_sim ] || fail "programs not installed"
[ -f /usr/share/man/man1/adda_test.1.gz ] && [ -f /usr/share/man/man1/adda_test_sim.1.gz ] ||
    fail "man pages not installed"
# The files the programs read, in section 5: the station's configuration and the limit sets.
[ -f /usr/share/man/man5/adda-test.conf.5.gz ] && [ -f /usr/share/man/man5/adda-test-limits.5.gz ] ||
    fail "the section 5 pages are not installed"
zcat /usr/share/man/man5/adda-test.conf.5.gz | grep -x >/dev/null '\.I /etc/adda-test/store.conf' ||
    fail "adda-test.conf(5) does not name /etc/adda-test/store.conf"
[ -f /usr/lib/udev/rules.d/60-adda-test.rules ] && [ -x /usr/libexec/adda-test/adda-card-access ] ||
    fail "udev rule or its script not installed"
grep -q 'ATTR{vendor}=="0x6666", ATTR{device}=="0x0200"' /usr/lib/udev/rules.d/60-adda-test.rules ||
    fail "the udev rule does not match the card alone"
grep -q 'RUN+="/usr/libexec/adda-test/adda-card-access %p"' /usr/lib/udev/rules.d/60-adda-test.rules ||
    fail "the udev rule does not run the installed script"
grep -qx "sysfs='/sys'" /usr/libexec/adda-test/adda-card-access &&
    grep -qx "group='adda'" /usr/libexec/adda-test/adda-card-access ||
    fail "the installed script does not work on /sys and the group adda"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postrm' || fail "the package has no postrm"
# The station's configuration names no store until the station does.
[ -f /etc/adda-test/store.conf ] && ! grep -v '^#' /etc/adda-test/store.conf | grep -q . ||
    fail "the store's configuration file is missing or not all commented out"
[ -f /usr/share/doc/adda-test/STORE.md.gz ] || fail "the store's tables are not described"
[ -f /usr/share/doc/adda-test/copyright ] && [ -f /usr/share/doc/adda-test/changelog.gz ] ||
    fail "copyright or changelog missing"
[ -f /usr/share/doc/adda-test/README.md.gz ] && zcat /usr/share/doc/adda-test/README.md.gz |
    grep "^# adda_test" >/dev/null || fail "the README is not installed compressed"
# The administrator's document (card access, the group adda, the package) sits beside it.
[ -f /usr/share/doc/adda-test/ADMINISTRATION.md.gz ] &&
    zcat /usr/share/doc/adda-test/ADMINISTRATION.md.gz | grep "^## Access for a technician" >/dev/null ||
    fail "the administrator's document is not installed compressed"
# Documentation over 4 kB is compressed (the copyright file never is), with gzip -9n: no name and
# no time in the header.
for doc in /usr/share/doc/adda-test/*; do
    case "$doc" in
        */copyright) ;;
        *.gz)
            gzip -t "$doc" || fail "$doc is no good gzip file"
            [ "$(od -An -tx1 -j3 -N5 "$doc" | tr -d ' ')" = 0000000000 ] ||
                fail "$doc keeps a name or a time (gzip -n)"
            ;;
        *) [ "$(stat -c %s "$doc")" -le 4096 ] || fail "$doc is over 4 kB and not compressed" ;;
    esac
done
getent group adda >/dev/null || fail "the group adda was not created"
dpkg-deb -f "$deb" Depends | grep -q 'adduser' || fail "the package does not depend on adduser"
[ "$(dpkg-deb -f "$deb" Suggests)" = pciutils ] || fail "the package does not suggest pciutils"
grep -qx 'License: GPL-2+' /usr/share/doc/adda-test/copyright &&
    grep -q '/usr/share/common-licenses/GPL-2' /usr/share/doc/adda-test/copyright ||
    fail "the copyright file does not give the GPL-2+ and point at common-licenses"
[ "$(/usr/bin/adda_test --help | tail -n 1)" = "The manual: man adda_test" ] ||
    fail "adda_test --help does not name the installed page"
/usr/bin/adda_test --help | grep -x >/dev/null "The station's configuration file: /etc/adda-test/store.conf" ||
    fail "adda_test --help does not name /etc/adda-test/store.conf"
version=$(dpkg-deb -f "$deb" Version)
for page in man1/adda_test.1 man1/adda_test_sim.1 man5/adda-test.conf.5 man5/adda-test-limits.5; do
    zcat "/usr/share/man/$page.gz" | grep >/dev/null "^\.TH .* \"adda_test $version\" " ||
        fail "the footer of $page does not give the version $version"
done
if command -v getcap >/dev/null && [ -n "$(getcap /usr/bin/adda_test)" ]; then
    fail "the package must grant no capability by itself"
fi
status=0
out=$(/usr/bin/adda_test < /dev/null) || status=$?
[[ "$out" == *"PCI-12 bit AD/DA Test Program: Can not find card!"* ]] && [ "$status" -eq 3 ] ||
    fail "adda_test did not report the missing card with status 3: $status $out"
out=$(printf '\033' | /usr/bin/adda_test_sim)
[[ "$out" == *"I/O Address: E000   IRQ: 11"* ]] || fail "adda_test_sim did not show the menu"
/usr/bin/adda_test_sim --help | grep -q -- '--trace' || fail "adda_test_sim --help"
[ "$(/usr/bin/adda_test --version | head -n 1)" = "adda_test $version" ] ||
    fail "adda_test --version does not give the package's version"
trap - EXIT
apt-get remove -y -qq adda-test >/dev/null
[ ! -e /usr/lib/udev/rules.d/60-adda-test.rules ] || fail "the udev rule stays after removal"
getent group adda >/dev/null || fail "the group adda went with the package"
echo "check_deb: $(basename "$deb") installs, runs and is removed"
