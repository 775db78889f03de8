# SPDX-License-Identifier: GPL-2.0-or-later
"""The virtual bench: QEMU with our model of the card, booting Debian's kernel into an initramfs
of this machine's own binaries and the program as built.

    python3 vm/bench.py shell BUILD_DIR [CARD_OPTION...]   the guest's console in this terminal

A card option samples=FILE (with sensor=file) names a file of the card's samples, 0 to 4095, one
a line, to which the model adds its status bits; adda_test_sim's --sample-file takes whole 16-bit
register words instead. FILE is taken from the current folder (./dev vm makes it absolute).

The tests use Guest (a booted guest with a control line) and CardLog (what the card saw).
"""

import base64
import json
import lzma
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIRMWARE = ["/usr/share/qemu", "/usr/share/seabios"]
GROUP_GID = 990
USERS = [  # name, uid, gid, groups beyond its own
    ("root", 0, 0, []),
    ("tech", 1000, 1000, ["adda"]),
    ("other", 1001, 1001, []),
]


class QmpError(Exception):
    """QEMU refused a QMP command."""


class Unavailable(Exception):
    """QEMU or the guest's kernel cannot be made or started on this machine."""


def setup():
    """The cache folder with qemu-system-x86_64, vmlinuz and config, made if need be."""
    done = subprocess.run(["bash", os.path.join(HERE, "setup.sh")], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        raise Unavailable(lines[-1] if lines else "vm/setup.sh failed")
    return done.stdout.strip().splitlines()[-1]


def kernel_image(cache):
    """The kernel QEMU boots: vmlinux, the ELF image inside Debian's vmlinuz, unpacked once into
    the cache folder, which QEMU starts at its PVH entry with no decompression in the guest (half
    of a boot under TCG); vmlinuz itself where it holds no XZ image."""
    vmlinux = os.path.join(cache, "vmlinux")
    if os.path.exists(vmlinux):
        return vmlinux
    vmlinuz = os.path.join(cache, "vmlinuz")
    with open(vmlinuz, "rb") as f:
        data = f.read()
    start = data.find(b"\xfd7zXZ\x00")
    try:
        image = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:])
    except lzma.LZMAError:
        image = b""
    if start < 0 or not image.startswith(b"\x7fELF"):
        return vmlinuz
    # Written beside it and renamed: a guest booting meanwhile sees the whole file or none.
    fd, temp = tempfile.mkstemp(dir=cache, prefix=".vmlinux.")
    with os.fdopen(fd, "wb") as f:
        f.write(image)
    os.chmod(temp, 0o644)
    os.replace(temp, vmlinux)
    return vmlinux


def disk_modules(cache):
    """The folder of the kernel modules a guest with a disk loads (vm/modules.sh), made if need
    be: the .ko files and "order", the order insmod takes them in."""
    done = subprocess.run(["bash", os.path.join(HERE, "modules.sh"), cache],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        raise Unavailable(lines[-1] if lines else "vm/modules.sh failed")
    return done.stdout.strip().splitlines()[-1]


def make_disk(path, megabytes=64):
    """A raw disk image holding an empty ext4 file system (the station's disk), made on the
    host with e2fsprogs' mkfs.ext4: nothing is mounted here."""
    mkfs = shutil.which("mkfs.ext4") or "/sbin/mkfs.ext4"
    if not os.path.exists(mkfs):
        raise Unavailable("the station's disk needs mkfs.ext4 (e2fsprogs)")
    done = subprocess.run([mkfs, "-q", "-F", "-L", "station", path, f"{megabytes}M"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Unavailable("mkfs.ext4 failed: " + done.stdout.strip())


# --- the initramfs -------------------------------------------------------------------------------

class Cpio:
    """A newc archive with every entry owned by root, whoever builds it."""

    def __init__(self, path):
        self.out = open(path, "wb")
        self.ino = 1
        self.seen = set()

    def _entry(self, name, mode, data=b""):
        name = name.lstrip("/")
        if name in self.seen:
            return
        self.seen.add(name)
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        self.ino += 1
        head = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.out.write(head + name.encode() + b"\0")
        self.out.write(b"\0" * ((4 - (len(head) + len(name) + 1) % 4) % 4))
        self.out.write(data)
        self.out.write(b"\0" * ((4 - len(data) % 4) % 4))

    def folder(self, name, mode=0o755):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            self._entry("/".join(parts[:i]), stat.S_IFDIR | mode)

    def file(self, name, data, mode=0o644):
        self.folder(os.path.dirname(name))
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self.folder(os.path.dirname(name))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def close(self):
        self._entry("TRAILER!!!", 0)
        self.out.close()


def _libraries(binary):
    """The shared objects a binary loads, as ldd resolves them here."""
    done = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True)
    libs = []
    for line in done.stdout.splitlines():
        words = line.split()
        if "=>" in words and len(words) >= 3 and words[2].startswith("/"):
            libs.append(words[2])
        elif words and words[0].startswith("/"):
            libs.append(words[0])
    return libs


def _loaded_when_used(sonames):
    """The files ldconfig resolves for libraries a binary loads with dlopen, which ldd does not
    list."""
    cache = subprocess.run(["ldconfig", "-p"], stdout=subprocess.PIPE, text=True).stdout
    found = []
    for soname in sonames:
        for line in cache.splitlines():
            words = line.split()
            if words and words[0] == soname and "x86-64" in line and words[-1].startswith("/"):
                found.append(words[-1])
                break
    return found


def _rule_helper(rule_text):
    """The path of the helper the udev rule runs."""
    start = rule_text.index('RUN+="') + len('RUN+="')
    return rule_text[start:].split()[0].rstrip('"')


def make_initramfs(build_dir, cache, path, extra=None, modules=None, tools=(),
                   lab_client=False):
    """Writes the guest's initramfs: busybox, the program, setpci, setpriv, udevd and the rule;
    with modules (disk_modules' folder) the disk's kernel modules, which init loads when the
    guest has a disk; tools: more of this machine's programs, by path, with their libraries;
    lab_client: libpq too, as on a station that forwards its runs to a lab's server."""
    archive = Cpio(path)
    for folder in ["dev", "proc", "sys", "run", "tmp", "var/tmp", "root", "home/tech",
                   "home/other", "etc", "boot", "usr/sbin", "sbin"]:
        archive.folder(folder)

    def host_binary(source, target, mode=0o755, strip=False):
        real = os.path.realpath(source)
        data = None
        objcopy = shutil.which("objcopy")
        if strip and objcopy:
            # The same code without its debugging sections: a smaller archive boots sooner.
            with tempfile.TemporaryDirectory() as folder:
                stripped = os.path.join(folder, "stripped")
                if subprocess.run([objcopy, "--strip-debug", real, stripped],
                                  stderr=subprocess.DEVNULL).returncode == 0:
                    with open(stripped, "rb") as f:
                        data = f.read()
        if data is None:
            with open(real, "rb") as f:
                data = f.read()
        archive.file(target, data, mode)
        for lib in _libraries(real):
            with open(os.path.realpath(lib), "rb") as f:
                archive.file(lib, f.read(), 0o755)

    with open("/bin/busybox", "rb") as f:
        archive.file("bin/busybox", f.read(), 0o755)
    with open(os.path.join(HERE, "guest", "init"), "rb") as f:
        archive.file("init", f.read(), 0o755)
    with open(os.path.join(HERE, "guest", "control"), "rb") as f:
        archive.file("usr/libexec/adda-bench/control", f.read(), 0o755)
    host_binary(os.path.join(build_dir, "adda_test"), "usr/bin/adda_test", strip=True)
    # What the program loads when a command first needs it: SQLite for a store, libcrypto for
    # a limit set. libpq is left out, as on a station without a lab server, unless asked for.
    loaded = ["libsqlite3.so.0", "libcrypto.so.3"] + (["libpq.so.5"] if lab_client else [])
    for lib in _loaded_when_used(loaded):
        host_binary(lib, lib)
    host_binary(shutil.which("setpci") or "/usr/bin/setpci", "usr/bin/setpci")
    host_binary(shutil.which("setpriv") or "/usr/bin/setpriv", "usr/bin/setpriv")
    host_binary("/bin/udevadm", "usr/bin/udevadm")
    for tool in tools:
        host_binary(tool, "usr/bin/" + os.path.basename(tool))
    if modules:
        with open(os.path.join(modules, "order"), "rb") as f:
            order = f.read()
        archive.file("lib/modules/adda-bench/order", order)
        for name in order.decode().split():
            with open(os.path.join(modules, name), "rb") as f:
                archive.file("lib/modules/adda-bench/" + name, f.read())
    archive.symlink("lib/systemd/systemd-udevd", "/usr/bin/udevadm")
    with open(os.path.join(build_dir, "udev", "60-adda-test.rules"), "rb") as f:
        rule = f.read()
    archive.file("usr/lib/udev/rules.d/60-adda-test.rules", rule)
    with open(os.path.join(build_dir, "udev", "adda-card-access"), "rb") as f:
        archive.file(_rule_helper(rule.decode()), f.read(), 0o755)
    with open(os.path.join(cache, "config"), "rb") as f:
        config = f.read()
    with open(os.path.join(cache, "release")) as f:
        archive.file("boot/config-" + f.read().strip(), config)

    passwd = "".join(f"{n}:x:{u}:{g}::/{'root' if u == 0 else 'home/' + n}:/bin/sh\n"
                     for n, u, g, _ in USERS)
    group = "".join(f"{n}:x:{g}:\n" for n, _, g, _ in USERS)
    group += "adda:x:%d:%s\n" % (GROUP_GID, ",".join(n for n, _, _, gs in USERS if "adda" in gs))
    archive.file("etc/passwd", passwd.encode())
    archive.file("etc/group", group.encode())
    archive.file("etc/nsswitch.conf", b"passwd: files\ngroup: files\nshadow: files\n")
    archive.file("etc/motd", MOTD.encode())
    # busybox's shell runs its own applets before any program of the same name on PATH; and
    # the first process is a script, which busybox's poweroff cannot signal to end.
    archive.file("etc/profile", b"export PS1='adda-bench# ' TERM=vt100 HOME=/root\n"
                                b"setpriv() { /usr/bin/setpriv \"$@\"; }\n"
                                b"poweroff() { sync; /bin/busybox poweroff -f; }\n")
    for name, data in (extra or {}).items():
        archive.file(name, data, 0o755)
    archive.close()


# Shown on the guest's 80-column console: every line fits in it.
MOTD = """
The virtual bench: Debian's kernel on QEMU, a model of the card on its PCI bus.
  adda_test                  the menu (1 runs the loopback test, ESC ends)
  adda_test --list           the card as the kernel shows it
  adda_test --samples 10     an unattended run
As tech, a member of adda:
  setpriv --reuid=tech --regid=tech --init-groups adda_test --list
Leave with: poweroff, or Ctrl-A X.
"""


# --- the guest -----------------------------------------------------------------------------------

def card_device(index, log=None, **props):
    """The -device argument of one card, in slot 00:0N.0 (N = 4 + index)."""
    args = [f"adda-card,addr={4 + index:x}.0"]
    if log:
        args.append(f"log={log}")
    for key, value in props.items():
        args.append(f"{key.replace('_', '-')}={value}")
    return ",".join(args)


def qemu_command(cache, initramfs, cards, console, control=None, kernel_args="", disk=None,
                 serials=()):
    cmd = [os.path.join(cache, "qemu-system-x86_64"), "-machine", "pc,accel=tcg", "-m", "256",
           "-nodefaults", "-no-user-config", "-display", "none", "-vga", "none", "-no-reboot"]
    for folder in FIRMWARE:
        cmd += ["-L", folder]
    append = "console=ttyS0 loglevel=1 panic=-1"
    if control:
        append += " adda.control"
    if disk:
        append += " adda.disk"
    if kernel_args:
        append += " " + kernel_args
    cmd += ["-kernel", kernel_image(cache), "-initrd", initramfs, "-append", append,
            "-serial", console]
    if control:
        cmd += ["-chardev", f"socket,id=control,path={control},server=on,wait=on",
                "-serial", "chardev:control"]
    for serial in serials:  # more serial lines, ttyS2 on (QEMU's -serial DEV)
        cmd += ["-serial", serial]
    for card in cards:
        cmd += ["-device", card]
    if disk:
        # The station's disk, in a slot of its own past the cards'. QEMU writes what the guest
        # gives it to the image as it comes and honours its flushes; killing QEMU loses only what
        # the guest's kernel had not yet written (its page cache), as a power cut does.
        cmd += ["-drive", f"file={disk},format=raw,if=none,id=station,cache=writeback",
                "-device", "virtio-blk-pci,drive=station,addr=10.0"]
    return cmd


class Guest:
    """A booted guest whose control line (its second serial port) runs scripts as root."""

    def __init__(self, build_dir, cards, workdir, terminal=None, kernel_args="",
                 boot_timeout=180, disk=None, initramfs=None, console_log=None, serials=()):
        """With terminal (a function that starts a command in a terminal emulator), QEMU runs
        there, with the guest's console as that terminal; otherwise the console goes to a file
        (console_log, else console.log in workdir). With disk (an image of make_disk's), the
        guest mounts it on /station. initramfs: one made already, for a guest booted again.
        serials: more serial lines after the control line (QEMU's -serial DEV each)."""
        self.cache = setup()
        self.workdir = workdir
        if initramfs:
            self.initramfs = initramfs
        else:
            self.initramfs = os.path.join(workdir, "initramfs.cpio")
            make_initramfs(build_dir, self.cache, self.initramfs,
                           modules=disk_modules(self.cache) if disk else None)
        self.control_path = os.path.join(workdir, "control.sock")
        self.console_log = console_log or os.path.join(workdir, "console.log")
        console = "stdio" if terminal else f"file:{self.console_log}"
        cmd = qemu_command(self.cache, self.initramfs, cards, console, self.control_path,
                           kernel_args, disk, serials)
        # QEMU's machine protocol, for cards plugged in and pulled out while the guest runs.
        self.qmp_path = os.path.join(workdir, "qmp.sock")
        cmd += ["-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        self.started = time.monotonic()
        self.proc = None
        if terminal:
            terminal(["sh", "-c", 'exec "$@" 2>"$0"', os.path.join(workdir, "qemu.err")] + cmd)
        else:
            with open(os.path.join(workdir, "qemu.err"), "w") as err:
                self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=err)
        self.sock = None
        try:
            self.sock = self._connect(30)
            self.buffer = b""
            self._expect(b"@@READY", boot_timeout)
        except BaseException:
            self._stop()
            raise
        self.boot_seconds = time.monotonic() - self.started

    def _qemu_error(self):
        try:
            with open(os.path.join(self.workdir, "qemu.err")) as f:
                text = f.read().strip()
        except OSError:
            text = ""
        return text or "no message"

    def _connect(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc and self.proc.poll() is not None:
                raise Unavailable("QEMU did not start: " + self._qemu_error())
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.control_path)
                return s
            except OSError:
                s.close()
                time.sleep(0.05)
        raise Unavailable("QEMU did not start: " + self._qemu_error())

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the guest's control line")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise ConnectionError("the guest's control line closed: " + self.console())
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r")

    def _expect(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        while True:
            line = self._line(max(0.1, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def run(self, script, timeout=120):
        """Runs a shell script in the guest as root: (status, stdout and stderr)."""
        self.sock.sendall(b"RUN " + base64.b64encode(script.encode()) + b"\n")
        out = base64.b64decode(self._expect(b"@@OUT", timeout))
        rc = int(self._expect(b"@@RC", timeout))
        return rc, out.decode(errors="replace")

    def qmp(self, command, **arguments):
        """One QMP command to QEMU: its "return", or QmpError with QEMU's description."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.qmp_path)
            reader = s.makefile("rb")

            def answer():
                while True:
                    message = json.loads(reader.readline())
                    if "event" not in message:
                        return message

            answer()  # the greeting
            for name, args in (("qmp_capabilities", {}), (command, arguments)):
                s.sendall(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
                reply = answer()
                if "error" in reply:
                    raise QmpError(reply["error"].get("desc", str(reply["error"])))
            return reply.get("return")

    def console(self):
        try:
            with open(self.console_log, errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def cut(self):
        """The power cut: QEMU killed at once (SIGKILL), the guest given no moment to write."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        self._stop()

    def close(self):
        try:
            self.sock.sendall(b"RUN " + base64.b64encode(b"poweroff -f") + b"\n")
        except OSError:
            pass
        if self.proc:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self._stop()

    def _stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.sock:
            self.sock.close()


class CardLog:
    """What one card saw, from its protocol log: every access with the guest's clock."""

    def __init__(self, path):
        self.path = path
        self.start = 0

    def lines(self):
        with open(self.path) as f:
            return f.read().splitlines()[self.start:]

    def mark(self):
        """Later calls see only what happens from now on."""
        with open(self.path) as f:
            self.start = len(f.read().splitlines())

    def events(self, kind):
        return [line.split(" ", 1)[1] for line in self.lines() if line.split(" ")[1] == kind]

    def samples(self):
        return [int(e.split()[-1]) for e in self.events("read") if " sample " in e]

    def writes(self):
        return [int(e.split()[1], 16) for e in self.events("write")]

    def violations(self):
        return self.events("violation")

    def accesses(self):
        return [line for line in self.lines() if line.split(" ")[1] in ("read", "write")]


CARD_PROPERTIES = ("humidity", "sensor", "seed", "samples", "io-bar")


def banner(log):
    """The lines before the guest's console, each within 80 columns (the log's path aside, on a
    line of its own, named from the current folder where that is shorter)."""
    shown = min(log, os.path.relpath(log), key=len)
    return ("vm: booting Debian's kernel with the card in 00:04.0; Ctrl-A X ends it\n"
            f"vm: the card's log: {shown}")


def shell(build_dir, card_options):
    props = {}
    for option in card_options:
        key, _, value = option.partition("=")
        # QEMU reads the device's options split at commas: a value must not add one of its own.
        if key not in CARD_PROPERTIES or not value or "," in value:
            print(f"vm: '{option}' is not one of "
                  f"{', '.join(p + '=VALUE' for p in CARD_PROPERTIES)} (a value without commas)",
                  file=sys.stderr)
            return 2
        props[key] = value
    props.setdefault("sensor", "noise")
    cache = setup()
    work = tempfile.mkdtemp(prefix="adda-bench.")
    try:
        initramfs = os.path.join(work, "initramfs.cpio")
        make_initramfs(build_dir, cache, initramfs)
        log = os.path.join(build_dir, "vm-card.log")
        cmd = qemu_command(cache, initramfs, [card_device(0, log=log, **props)], "mon:stdio")
        print(banner(log), file=sys.stderr)
        return subprocess.call(cmd)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "shell":
        try:
            sys.exit(shell(sys.argv[2], sys.argv[3:]))
        except Unavailable as e:
            print(f"vm: {e}", file=sys.stderr)
            sys.exit(1)
    print(__doc__.strip(), file=sys.stderr)
    sys.exit(2)
