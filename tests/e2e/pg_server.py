# SPDX-License-Identifier: GPL-2.0-or-later
"""A real PostgreSQL 15 server of the test's own, started and stopped by the test.

initdb and pg_ctl run as an unprivileged user (nobody, when the tests run as root) in a
temporary folder it owns, with the server's socket in that folder and TCP on 127.0.0.1 at a
free port. Local connections are trusted; TCP ones need the password (SCRAM).
"""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest

BIN = os.environ.get("ADDA_PG_BIN", "/usr/lib/postgresql/15/bin")
USER = "adda"
PASSWORD = "s3cret-pw"
DATABASE = "lab"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgServer:
    def __init__(self, fsync=False):
        self.fsync = fsync
        self.dir = tempfile.mkdtemp(prefix="adda-pg-")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        self.socket_dir = self.dir
        self.port = free_port()
        self.log = os.path.join(self.dir, "server.log")
        self.prefix = []
        if os.geteuid() == 0:
            # The server refuses to run as root: the folder is nobody's, and so is the server.
            import pwd
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            self.prefix = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                           "--clear-groups"]

    def as_owner(self, *argv, check=True):
        env = dict(os.environ, LC_ALL="C", HOME=self.dir)
        r = subprocess.run([*self.prefix, *argv], capture_output=True, text=True, env=env,
                           cwd=self.dir, timeout=120)
        if check and r.returncode != 0:
            raise RuntimeError(f"{argv[0]}: {r.stderr.strip() or r.stdout.strip()}")
        return r

    def init(self):
        pwfile = os.path.join(self.dir, "pw")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        if self.prefix:
            shutil.chown(pwfile, *self.owner())
        self.as_owner(os.path.join(BIN, "initdb"), "-D", self.data, "-U", USER,
                      "--auth-local=trust", "--auth-host=scram-sha-256", f"--pwfile={pwfile}",
                      "-E", "UTF8", "--no-sync")
        os.unlink(pwfile)
        self.start()
        self.psql(f"CREATE DATABASE {DATABASE}", database="postgres")

    def owner(self):
        st = os.stat(self.dir)
        return st.st_uid, st.st_gid

    def start(self):
        # fsync off for the tests: their server loses nothing unless the machine does. As many
        # connections as the server's default: the attempts' test starts 49 runs at once, and
        # on a loaded machine more than 40 of them can hold a connection at the same moment.
        options = (f"-k {self.socket_dir} -p {self.port} -c listen_addresses=127.0.0.1 "
                   f"-c fsync={'on' if self.fsync else 'off'} -c max_connections=100")
        self.as_owner(os.path.join(BIN, "pg_ctl"), "-D", self.data, "-l", self.log, "-o",
                      options, "-w", "-t", "60", "start")

    def stop(self, mode="fast"):
        self.as_owner(os.path.join(BIN, "pg_ctl"), "-D", self.data, "-m", mode, "-w", "stop",
                      check=False)

    def cleanup(self):
        self.stop("immediate")
        shutil.rmtree(self.dir, ignore_errors=True)

    def socket_target(self):
        """A connection string over the server's socket (trusted: no password)."""
        return f"host={self.socket_dir} port={self.port} dbname={DATABASE} user={USER}"

    def tcp_uri(self, password=PASSWORD):
        return f"postgresql://{USER}:{password}@127.0.0.1:{self.port}/{DATABASE}"

    def psql(self, sql, database=DATABASE):
        r = subprocess.run([os.path.join(BIN, "psql"), "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                            "-h", self.socket_dir, "-p", str(self.port), "-U", USER, "-d",
                            database, "-c", sql], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("psql: " + r.stderr.strip())
        return [line.split("|") for line in r.stdout.splitlines() if line]


def start_server(fsync=False):
    """A started server, or (None, the reason it could not start)."""
    if not os.path.exists(os.path.join(BIN, "initdb")):
        return None, f"needs PostgreSQL 15's initdb and pg_ctl in {BIN} (./dev deps)"
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        return None, "needs setpriv (util-linux) to run the server as nobody"
    server = PgServer(fsync)
    try:
        server.init()
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        log = ""
        if os.path.exists(server.log):
            with open(server.log) as f:
                log = " | ".join(f.read().splitlines()[-3:])
        server.cleanup()
        return None, f"cannot start a PostgreSQL server: {e} {log}".strip()
    return server, None


class ServerClass:
    """A test class's own server, started once before its tests (or the class skipped, with
    the reason) and removed after them: put it first among the class's bases."""

    @classmethod
    def setUpClass(cls):
        cls.server, why = start_server()
        if cls.server is None:
            raise unittest.SkipTest(why)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
