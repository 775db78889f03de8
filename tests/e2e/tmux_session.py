# SPDX-License-Identifier: GPL-2.0-or-later
"""A program running in a real terminal emulator (tmux), driven by keys and read off the screen."""

import os
import shlex
import shutil
import subprocess
import tempfile
import time
import uuid


class TmuxSession:
    """One tmux server of its own, one pane of the given size, running one command.

    The command runs under sh, which records `stty -g` before and after it and its exit status,
    then sleeps, so the pane (screen and cursor) stays exactly as the program left it.
    """

    def __init__(self, argv, columns=80, rows=25, env=None, interactive_shell=None):
        """With interactive_shell ("bash" or "dash"), the pane runs that shell, interactive
        (job control on), instead, and argv is ignored: type into it with line()."""
        self.dir = tempfile.mkdtemp(prefix="adda-e2e-")
        self.socket = "adda-e2e-" + uuid.uuid4().hex[:12]
        self.target = "e2e"
        command = " ".join(shlex.quote(a) for a in argv)
        # The trap keeps sh alive through a Ctrl-C meant for the program; the program itself
        # starts with the default disposition, as from any shell.
        script = (
            "trap : INT QUIT; "
            f"stty -g > {self.dir}/stty_before; "
            f"{command}; echo $? > {self.dir}/status.tmp; "
            f"stty -g > {self.dir}/stty_after; mv {self.dir}/status.tmp {self.dir}/status; "
            "exec sleep 3600"
        )
        if interactive_shell == "bash":
            script = "PS1='$ ' exec bash --norc --noprofile -i"
        elif interactive_shell == "dash":
            # ENV names the start-up file an interactive dash reads: none.
            script = "PS1='$ ' ENV= exec dash -i"
        elif interactive_shell:
            raise ValueError(f"no such shell: {interactive_shell}")
        environment = dict(os.environ)
        environment.update(env or {})
        environment.pop("TMUX", None)
        self._tmux(
            "new-session", "-d", "-s", self.target, "-x", str(columns), "-y", str(rows),
            "sh", "-c", script, env=environment,
        )
        # The pane must keep its size whatever client attaches.
        self._tmux("set-option", "-t", self.target, "window-size", "manual")
        self._tmux("set-option", "-t", self.target, "status", "off")

    def _tmux(self, *args, env=None):
        return subprocess.run(
            ["tmux", "-L", self.socket, "-f", "/dev/null", *args],
            check=True, capture_output=True, text=True, env=env,
        ).stdout

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- reading

    def screen(self):
        """The pane's rows, each with trailing blanks removed."""
        text = self._tmux("capture-pane", "-p", "-t", self.target)
        rows = text.split("\n")
        height = int(self._tmux("display-message", "-p", "-t", self.target, "#{pane_height}"))
        rows = (rows + [""] * height)[:height]
        return [r.rstrip() for r in rows]

    def cursor(self):
        """The cursor as 1-based (column, row)."""
        x, y = self._tmux("display-message", "-p", "-t", self.target,
                          "#{cursor_x} #{cursor_y}").split()
        return int(x) + 1, int(y) + 1

    def pid(self):
        """The program's process: the child of the pane's shell."""
        shell = self._tmux("display-message", "-p", "-t", self.target, "#{pane_pid}").strip()
        out = subprocess.run(["pgrep", "-P", shell], capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None

    def bytes_taken(self, pid=None):
        """How many bytes the program (or process pid) has read so far (its rchar): a key
        sent has reached the program once this grows past its count before the key."""
        with open(f"/proc/{pid or self.pid()}/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))

    def status(self):
        """The exit status once the program has ended, else None."""
        try:
            with open(os.path.join(self.dir, "status")) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def stty(self, which):
        with open(os.path.join(self.dir, "stty_" + which)) as f:
            return f.read().strip()

    # -- waiting

    def wait_for(self, predicate, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            result = predicate()
            if result:
                return result
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}; screen:\n" +
                                     "\n".join(self.screen()))
            time.sleep(0.02)

    def wait_for_text(self, text, timeout=10.0):
        return self.wait_for(lambda: any(text in r for r in self.screen()), repr(text), timeout)

    def wait_for_end(self, timeout=10.0):
        return self.wait_for(lambda: self.status() is not None, "the program to end", timeout)

    def settle(self, seconds=0.3):
        time.sleep(seconds)

    # -- typing

    def line(self, text):
        """A command line typed into the interactive shell, with Enter."""
        self._tmux("send-keys", "-t", self.target, "-l", text)
        self._tmux("send-keys", "-t", self.target, "Enter")

    def path(self, name):
        return os.path.join(self.dir, name)

    def keys(self, *names):
        """tmux key names: 1, Escape, Space, Up, F1, M-x, C-c ..."""
        self._tmux("send-keys", "-t", self.target, *names)

    def keys_taken(self, *names, count=1, timeout=10.0):
        """Sends the keys, then waits until the program has read count more bytes: the keys
        are in its hands, not in the terminal's queue, however late a loaded machine let it
        read them."""
        pid = self.pid()
        before = self.bytes_taken(pid)
        self.keys(*names)
        self.wait_for(lambda: self.bytes_taken(pid) >= before + count, f"{names} read", timeout)

    def raw(self, data: bytes):
        """Bytes to the program exactly as given."""
        for start in range(0, len(data), 256):
            chunk = data[start:start + 256]
            self._tmux("send-keys", "-t", self.target, "-H", *[f"{b:02x}" for b in chunk])
