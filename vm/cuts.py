# SPDX-License-Identifier: GPL-2.0-or-later
"""Power cuts on the virtual bench: the guest's power cut (QEMU killed with SIGKILL) at moments
spread over a run's whole life, the guest booted again on the same disk, and what the disk holds
checked against what the card gave and what the console showed.

    python3 vm/cuts.py BUILD_DIR CUTS [STREAMS]   CUTS cuts in STREAMS series (default 4) side by
                                                 side, each on a disk of its own; the figures,
                                                 then each fault found; exit status 1 on a fault

Each boot does two things: it checks the cut before it (the station's folder copied out over
the control line, read on the host), then starts the next run and is cut in it. The runs
alternate between a SQLite store on the disk and a PostgreSQL target that the guest cannot
reach (no network), whose runs wait in the station's outbox on the disk; after the last cut the
guest is shut down cleanly, and the outbox, copied off the disk image with debugfs, is
forwarded by the host's adda_test --store-sync to a PostgreSQL server of our own
(tests/e2e/pg_server.py), where every run it held must be once.
"""

import base64
import io
import json
import os
import random
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree
from html.parser import HTMLParser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

SLOTS = ("0000:00:04.0", "0000:00:05.0")
STATION = "/station"
# The lab's PostgreSQL server, which the guest cannot reach: it has no network, not even its
# loopback up. Its runs wait in the outbox for exactly this target, which the host's
# --store-sync names after the cuts, on the server of our own that listens there.
def lab_target(port):
    return f"postgresql://adda@127.0.0.1:{port}/lab?connect_timeout=2"


UNREACHABLE = lab_target(9)

# Where a run was when its power went, as the disk and the console tell it afterwards.
MOMENTS = (
    "before its reports were started",
    "after its started reports, before its started row",
    "after its started row, before its first reading",
    "between its readings",
    "after its last reading, before its end was committed",
    "after its end was committed, before its final reports were in place",
    "after its final reports, before its verdict was shown",
    "after its verdict was shown",
)


class Tally:
    """The figures of a series: cuts, the moments they hit, and what went wrong."""

    def __init__(self):
        self.cuts = 0
        self.runs = 0
        self.batches = 0
        self.moments = {m: 0 for m in MOMENTS}
        self.batch_moments = {m: 0 for m in MOMENTS}
        self.lost = 0
        self.invented = 0
        self.torn = 0
        self.damaged = 0
        self.reports = 0
        self.temporaries = 0
        self.making = 0
        self.faults = []
        self.finished = {}  # uuid: (serial, verdict, store), every finished run seen on a disk
        self.printed = {}  # serial: verdict, every verdict shown on a console

    def add(self, other):
        self.cuts += other.cuts
        self.runs += other.runs
        self.batches += other.batches
        for m in MOMENTS:
            self.moments[m] += other.moments[m]
            self.batch_moments[m] += other.batch_moments[m]
        self.lost += other.lost
        self.invented += other.invented
        self.torn += other.torn
        self.damaged += other.damaged
        self.reports += other.reports
        self.temporaries += other.temporaries
        self.making += other.making
        self.faults += other.faults
        self.finished.update(other.finished)
        self.printed.update(other.printed)

    def fault(self, kind, text):
        setattr(self, kind, getattr(self, kind) + 1)
        self.faults.append(f"{kind}: {text}")

    def text(self):
        lines = [f"cuts {self.cuts} (runs cut {self.runs}, of them in batches of two cards "
                 f"{self.batches * 2}; cuts of the first runs on a new disk, which make the "
                 f"store and the outbox, {self.making})"]
        for m in MOMENTS:
            lines.append(f"  {self.moments[m] + self.batch_moments[m]:4d}  {m}"
                         f" ({self.batch_moments[m]} in a batch)")
        lines.append(f"runs lost {self.lost}, runs invented {self.invented}, reports torn "
                     f"{self.torn}, stores damaged {self.damaged}")
        lines.append(f"reports left on the disks {self.reports} (hidden temporaries beside them "
                     f"{self.temporaries})")
        return "\n".join(lines)


# --- what a run left ----------------------------------------------------------------------------

class _Html(HTMLParser):
    def __init__(self):
        super().__init__()
        self.stack = []
        self.title = ""
        self.closed = False
        self._in_title = False

    def handle_starttag(self, tag, attrs):
        self._in_title = tag == "title" and not self.title

    def handle_endtag(self, tag):
        if tag == "html":
            self.closed = True
        self._in_title = False

    def handle_data(self, data):
        if self._in_title:
            self.title += data


def report_state(name, data):
    """'started', 'final' or None (torn) for a report's bytes: a JUnit file must parse as XML,
    a page must be one whole HTML document (its </html> last, no NUL)."""
    if name.endswith(".xml"):
        try:
            root = ElementTree.fromstring(data)
        except ElementTree.ParseError:
            return None
        if root.tag not in ("testsuite", "testsuites"):
            return None
        return "started" if b"the run did not finish" in data else "final"
    if b"\0" in data or not data.rstrip().endswith(b"</html>"):
        return None
    page = _Html()
    try:
        page.feed(data.decode())
        page.close()
    except (UnicodeDecodeError, AssertionError):
        return None
    if not page.closed or ": " not in page.title:
        return None
    word = page.title.split(": ", 1)[1]
    return "started" if word.startswith(("RUNNING", "not finished")) else "final"


def read_store(path):
    """(integrity_check's answer, {serial: row}) of a store or outbox file (with its -wal beside
    it, which SQLite takes in as it opens it): row = dict of the run's columns, its figures
    (name: value) and its readings' samples."""
    db = sqlite3.connect(path)
    try:
        check = " ".join(r[0] for r in db.execute("PRAGMA integrity_check"))
        rows = {}
        if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'runs'").fetchall():
            # Cut while it was being made: no run in it yet (the next run must take it).
            return check, rows
        for uuid, serial, verdict, readings, ended, slot, batch in db.execute(
                "SELECT uuid, serial, verdict, readings, ended_unix_ms, slot, batch_id "
                "FROM runs"):
            figures = dict(db.execute("SELECT name, value FROM figures WHERE run_uuid = ?",
                                      (uuid,)).fetchall())
            data = b"".join(r[0] for r in db.execute(
                "SELECT data FROM readings WHERE run_uuid = ? ORDER BY first", (uuid,)))
            samples = list(struct.unpack(f"<{len(data) // 2}h", data)[0::2]) if data else []
            rows.setdefault(serial, []).append(
                {"uuid": uuid, "serial": serial, "verdict": verdict, "readings": readings,
                 "ended": ended, "slot": slot, "batch": batch, "figures": figures,
                 "samples": samples})
        return check, rows
    finally:
        db.close()


def printed_summaries(console):
    """{serial: summary} of every JSON summary the console shows whole (a single run's, or each
    card's of a batch's)."""
    shown = {}
    for line in console.replace("\r", "").splitlines():
        start = line.find("{")
        if start < 0:
            continue
        try:
            summary = json.loads(line[start:])
        except ValueError:
            continue
        for card in summary.get("cards", [summary]) if isinstance(summary, dict) else []:
            if isinstance(card, dict) and card.get("serial"):
                shown[card["serial"]] = card
    return shown


def close(a, b):
    if a is None or b is None:
        return a is b
    return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))


# --- one series of cuts on one disk -------------------------------------------------------------

class Series:
    """cuts cuts on one disk, one guest after another; run() fills tally."""

    def __init__(self, build_dir, work, cuts, seed, samples=4, log=None, lab=UNREACHABLE):
        self.build_dir = build_dir
        self.lab = lab
        self.work = work
        self.cuts = cuts
        self.rng = random.Random(seed)
        self.seed = seed
        self.samples = samples
        self.log = log or (lambda text: None)
        self.tally = Tally()
        self.disk = os.path.join(work, "station.img")
        self.outbox = None
        # Measured on the runs that are not cut: seconds from a run's start to its first step,
        # and its steps and seconds in all, alone and in a batch.
        self.to_first = 0.3
        self.steps = {False: 40, True: 80}
        self.seconds = {False: 2.0, True: 3.0}
        # Runs 0 and 1 make the stores, 2 and 3 are whole, 4 to cuts + 1 are cut: every
        # fourth of them a batch.
        self.batches = sum(1 for i in range(4, cuts + 2) if i % 4 == 1)
        self.singles = max(0, cuts - 2 - self.batches)
        self.order_single = self.rng.sample(range(self.singles), self.singles)
        self.order_batch = self.rng.sample(range(self.batches), self.batches)

    def plan(self, index):
        """What run index starts and where its power goes. Runs 0 and 1 make the store and the
        outbox on the new disk (a run alone, a batch), and are cut at a time of their start;
        runs 2 and 3 (a run alone, a batch) are not cut under way: they measure a run's life,
        on what the cuts before left, as are the two after the last cut (the same two kinds,
        into the store and the outbox that all the cuts left). The others are cut at a point of their life spread evenly
        over the series, counted in the steps the host sees (each reading the card gives and each
        write and flush the guest's kernel sends to the disk) for every other cut, in seconds for
        the others."""
        serial = f"S{self.seed}-C{index:03d}"
        if index >= self.cuts + 2:
            # After the last cut, a run alone into the store and a batch into the outbox, not
            # cut: both still take runs.
            final = index - self.cuts - 2
            return {"index": index, "kind": "whole", "store": ("sqlite", "pg")[final],
                    "serial": serial, "batch": final == 1, "by": "time", "u": 0.0,
                    "point": 1.0, "making": False}
        if index < 4:
            return {"index": index, "kind": "whole" if index >= 2 else "cut",
                    "store": ("sqlite", "pg")[index % 2], "serial": serial,
                    "batch": index % 2 == 1, "by": "time", "u": self.rng.random(),
                    "point": self.rng.random() if index < 2 else 1.0, "making": index < 2}
        batch = index % 4 == 1
        store = "pg" if index // 2 % 2 else "sqlite"
        # Stratified: the i-th cut of its kind at (i + a random fraction) / its count, from a
        # little before the run's first step to a little past its verdict.
        order = self.order_batch if batch else self.order_single
        count = max(1, self.batches if batch else self.singles)
        i = order.pop() if order else self.rng.randrange(count)
        point = -0.1 + 1.2 * (i + self.rng.random()) / count
        return {"index": index, "kind": "cut", "store": store, "serial": serial,
                "batch": batch, "point": point, "u": self.rng.random(),
                "by": "steps" if index % 2 else "time", "making": False}

    def command(self, plan):
        n = self.samples
        args = ["adda_test", "--samples", str(n), "--json", "--store-readings"]
        # Half the runs are held to limits that their noise fails now and then.
        if plan["index"] % 3 == 1:
            args += ["--expect-humidity", "40:60", "--expect-noise", "20"]
        env = "ADDA_TEST_CONFIG=/nonexistent HOME=/root "
        if plan["store"] == "pg":
            args += ["--store", f"'{self.lab}'"]
            env += f"ADDA_TEST_OUTBOX={STATION}/outbox.db "
        else:
            args += ["--store", f"{STATION}/runs.db"]
        reports = f"{STATION}/reports/{plan['serial']}"
        if plan["batch"]:
            args += ["--all-cards", "--serial", f"00:04.0={plan['serial']}-A",
                     "--serial", f"00:05.0={plan['serial']}-B",
                     "--junit", reports + ".xml", "--html", reports + ".html"]
        else:
            args += ["-s", "00:04", "--serial", plan["serial"],
                     "--junit", reports + ".xml", "--html", reports + ".html"]
        return env + " ".join(args)

    def serials(self, plan):
        if plan["batch"]:
            return [(plan["serial"] + "-A", 0), (plan["serial"] + "-B", 1)]
        return [(plan["serial"], 0)]

    def boot(self, index):
        for name in ("control.sock", "qmp.sock"):
            try:
                os.unlink(os.path.join(self.work, name))
            except FileNotFoundError:
                pass
        seeds = (1 + 2 * index + 1000 * self.seed, 2 + 2 * index + 1000 * self.seed)
        self.card_logs = [os.path.join(self.work, f"card{i}-{index}.log") for i in (0, 1)]
        devices = [bench.card_device(i, log=self.card_logs[i], sensor="noise", seed=seeds[i])
                   for i in (0, 1)]
        self.console_log = os.path.join(self.work, f"console-{index}.log")
        self.guest = bench.Guest(self.build_dir, devices, self.work, disk=self.disk,
                                 initramfs=self.initramfs, console_log=self.console_log)
        rc, out = self.guest.run(f"grep -q ' {STATION} ext4 ' /proc/mounts && mkdir -p {STATION}/reports")
        if rc != 0:
            raise RuntimeError(f"the station's disk is not mounted: {out}{self.guest.console()}")

    def card_samples(self, i):
        with open(self.card_logs[i]) as f:
            return [int(line.split()[-1]) for line in f if " sample " in line]

    def disk_requests(self):
        """The writes and flushes the guest's kernel has sent to the disk since it booted, as
        QEMU counts them (QMP's query-blockstats, on a connection kept open)."""
        if self.qmp is None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(30)
            sock.connect(self.guest.qmp_path)
            self.qmp = (sock, sock.makefile("rb"))
            self._qmp("qmp_capabilities")
        stats = self._qmp("query-blockstats")
        return sum(d["stats"]["wr_operations"] + d["stats"]["flush_operations"] for d in stats)

    def _qmp(self, command):
        sock, reader = self.qmp
        sock.sendall(json.dumps({"execute": command}).encode() + b"\n")
        while True:
            message = json.loads(reader.readline())
            if "return" in message:
                return message["return"]
            if "error" in message:
                raise RuntimeError(f"QMP {command}: {message['error']}")

    def shown(self):
        with open(self.console_log, errors="replace") as f:
            return printed_summaries(f.read())

    def wait(self, condition, timeout, step=0.003):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(step)
        return False

    def start_and_cut(self, plan):
        """Starts the plan's run in the guest, its output on the console, and cuts the power at
        the plan's point."""
        self.qmp = None
        base = self.disk_requests()
        rc, out = self.guest.run(
            f"cd {STATION} && ( setsid sh -c \"{self.command(plan)}\" </dev/null "
            ">/dev/ttyS0 2>&1 & )")
        if rc != 0:
            raise RuntimeError("the run did not start: " + out)
        started = time.monotonic()
        cards = (0, 1) if plan["batch"] else (0,)
        steps = lambda: (self.disk_requests() - base +  # noqa: E731
                         sum(len(self.card_samples(i)) for i in cards))
        names = [s for s, _ in self.serials(plan)]
        done = lambda: all(s in self.shown() for s in names)  # noqa: E731
        if plan["kind"] == "whole":
            self.wait(lambda: steps() > 0, 60)
            self.to_first = time.monotonic() - started
            if not self.wait(done, 60):
                # The store or the outbox that a cut left refused the run, or it hung.
                self.tally.fault("lost", f"the run {plan['serial']}, not cut, showed no verdict: "
                                 + self.guest.console()[-600:])
            self.seconds[plan["batch"]] = time.monotonic() - started
            time.sleep(0.1)
            self.steps[plan["batch"]] = steps()
        elif plan["point"] < 0:
            # Before its first step: in the program's start, its store's opening.
            time.sleep(plan["u"] * self.to_first)
        elif plan["making"]:
            # The run's start on a new disk: the program's start, the store's making.
            time.sleep(plan["point"] * (2.0 if plan["batch"] else 1.5))
        elif plan["by"] == "time":
            time.sleep(max(0.0, started + plan["point"] * self.seconds[plan["batch"]] -
                           time.monotonic()))
        else:
            target = plan["point"] * self.steps[plan["batch"]]
            self.wait(lambda: steps() >= target, 30, step=0.002)
            time.sleep(plan["u"] * 0.003)
        if self.qmp:
            self.qmp[0].close()
        self.guest.cut()

    def collect(self):
        """The station's stores and the reports of the runs named in self.last, copied out."""
        plan = self.last
        names = " ".join(f"reports/{s}.xml reports/{s}.html" for s, _ in
                         ([(plan["serial"], 0)]))
        rc, out = self.guest.run(
            f"cd {STATION} && ls -a reports && echo @@TAR && "
            f"files=$(ls runs.db runs.db-wal outbox.db outbox.db-wal {names} 2>/dev/null); "
            'if [ -n "$files" ]; then tar cf - $files | base64 -w 0; fi', timeout=300)
        if rc != 0:
            raise RuntimeError("the station's folder could not be read: " + out)
        listing, encoded = out.split("@@TAR\n", 1)
        files = {}
        data = base64.b64decode(encoded.strip())
        if data:
            with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                for member in tar.getmembers():
                    if member.isfile():
                        files[member.name] = tar.extractfile(member).read()
        return listing.split(), files

    def check(self):
        """The checks of the cut before this boot, on what its disk holds now."""
        plan = self.last
        listing, files = self.collect()
        copy = tempfile.mkdtemp(dir=self.work, prefix="copy-")
        try:
            for name, data in files.items():
                if name.startswith("reports/"):
                    continue
                with open(os.path.join(copy, name), "wb") as f:
                    f.write(data)
            stores = {}
            for name in ("runs.db", "outbox.db"):
                if name in files:
                    check, rows = read_store(os.path.join(copy, name))
                    if check != "ok":
                        self.tally.fault("damaged", f"{name} after cut {plan['index']}: {check}")
                    stores[name] = rows
        finally:
            shutil.rmtree(copy, ignore_errors=True)
        self.check_runs(plan, stores, files)

    def check_runs(self, plan, stores, files):
        t = self.tally
        rows = stores.get("outbox.db" if plan["store"] == "pg" else "runs.db", {})
        every = {}
        for store in stores.values():
            for serial, found in store.items():
                every.setdefault(serial, []).extend(found)
        # Nothing kept before is lost or changed, nothing is kept twice.
        uuids = {}
        for serial, found in every.items():
            if len(found) != 1:
                t.fault("invented", f"{len(found)} rows for {serial} after cut {plan['index']}")
            for row in found:
                uuids[row["uuid"]] = row
        for uuid, (serial, verdict, _) in t.finished.items():
            if uuids.get(uuid, {}).get("verdict") != verdict:
                t.fault("lost", f"the finished run {serial} ({verdict}) is not on the disk "
                        f"as it was after cut {plan['index']}")
        for serial, verdict in t.printed.items():
            if not any(r["verdict"] == verdict for r in every.get(serial, [])):
                t.fault("lost", f"the run {serial} shown as {verdict} is not on the disk")
        # A store or outbox that a cut left must take the next runs: no line of the program's
        # but the outbox's notice that the run waits there.
        for line in self.console_before.splitlines():
            if "adda_test: " in line and "waits in the outbox" not in line:
                t.fault("damaged", f"the run {plan['serial']} said: {line}")
        shown = self.shown_before
        # The first run is not cut under way: it calibrates the moments of the others.
        counted = plan["kind"] != "whole"
        t.cuts += counted
        t.batches += counted and plan["batch"]
        t.making += counted and plan["making"]
        for serial, card in self.serials(plan):
            t.runs += counted
            self.check_run(plan, serial, card, rows.get(serial, []), shown.get(serial), files,
                           counted)

    def check_run(self, plan, serial, card, found, summary, files, counted):
        t = self.tally
        n = self.samples
        gave = self.samples_before[card]
        where = f"{serial} (cut {plan['index']}, {plan['kind']})"
        row = found[0] if found else None
        reports = {}
        for ext in (".xml", ".html"):
            name = f"reports/{plan['serial']}{ext}"
            if name in files:
                state = report_state(name, files[name])
                if state is None:
                    t.fault("torn", f"{name} of {where} is not whole")
                reports[ext] = state
        if summary is not None:
            t.printed[serial] = summary["verdict"]
            moment = MOMENTS[7]
            if row is None or row["verdict"] != summary["verdict"]:
                t.fault("lost", f"{where} was shown as {summary['verdict']} but the store holds "
                        f"{row and row['verdict']}")
            elif row["readings"] != summary["readings"] or not all(
                    close(row["figures"].get(f"{group}.{key}"), summary[group][key])
                    for group in ("sample", "humidity") for key in ("min", "max", "mean")):
                t.fault("lost", f"{where}: the store's figures are not those shown")
            if any(state != "final" for state in reports.values()) or len(reports) < 2:
                t.fault("torn", f"{where} was shown, its reports are {reports}")
        elif row is None:
            moment = MOMENTS[1] if reports else MOMENTS[0]
            if gave:
                t.fault("lost", f"{where}: the card gave {len(gave)} readings, the store has no "
                        "row of the run")
        elif row["verdict"] == "running":
            moment = MOMENTS[2] if not gave else MOMENTS[3] if len(gave) < n else MOMENTS[4]
            if row["figures"] or row["samples"] or row["ended"] is not None:
                t.fault("invented", f"{where}: a started row with an end: {row}")
            if any(state == "final" for state in reports.values()):
                t.fault("invented", f"{where}: a final report of a run that did not finish")
        else:
            moment = MOMENTS[6] if all(
                s == "final" for s in reports.values()) and len(reports) == 2 else MOMENTS[5]
        if row is not None and row["verdict"] != "running":
            t.finished[row["uuid"]] = (serial, row["verdict"], plan["store"])
            if row["samples"] != gave or row["readings"] != len(gave):
                t.fault("invented", f"{where}: the store's {row['readings']} readings "
                        f"{row['samples']} are not the card's {gave}")
            if row["verdict"] in ("pass", "fail") and row["readings"] != n:
                t.fault("invented", f"{where}: {row['verdict']} with {row['readings']} of {n} "
                        "readings")
            if gave and not (close(row["figures"].get("sample.min"), min(gave)) and
                             close(row["figures"].get("sample.max"), max(gave)) and
                             close(row["figures"].get("sample.mean"), sum(gave) / len(gave))):
                t.fault("invented", f"{where}: figures {row['figures']} not of the card's {gave}")
        if counted:
            (t.batch_moments if plan["batch"] else t.moments)[moment] += 1
        self.log(f"series {self.seed}: cut {plan['index']:3d} at {plan['point']:5.2f} "
                 f"({plan['by']}) of "
                 f"{'a batch' if plan['batch'] else 'a run'} {serial}: {moment}")

    def run(self):
        bench.make_disk(self.disk)
        cache = bench.setup()
        self.initramfs = os.path.join(self.work, "initramfs.cpio")
        # A station with a lab's server: libpq is there, the server out of reach.
        bench.make_initramfs(self.build_dir, cache, self.initramfs,
                             modules=bench.disk_modules(cache), lab_client=True)
        self.last = None
        self.guest = None
        try:
            for index in range(self.cuts + 4):
                self.boot(index)
                if self.last is not None:
                    self.check()
                plan = self.plan(index)
                self.last = plan
                self.start_and_cut(plan)
                # What the cut run left outside the disk: the card's readings, the console.
                self.samples_before = [self.card_samples(i) for i in (0, 1)]
                self.shown_before = self.shown()
                with open(self.console_log, errors="replace") as f:
                    self.console_before = f.read().replace("\r", "")
            self.boot(self.cuts + 4)
            self.check()
            # Shut down cleanly, the file system unmounted, for the host to read it.
            self.guest.run(f"sync; umount {STATION}")
            self.guest.close()
            self.guest = None
            fsck = subprocess.run(["e2fsck", "-fn", self.disk], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            if fsck.returncode != 0:
                self.tally.fault("damaged", "e2fsck: " + fsck.stdout.strip()[-500:])
            self.outbox = self.copy_off("outbox.db")
            self.check_reports()
        finally:
            if self.guest is not None:
                self.guest.cut()
        return self.tally

    def check_reports(self):
        """Every report left on the disk, copied off it by debugfs: whole, and a run's final one
        only where its run finished. Hidden temporaries beside them (a report cut before its
        rename) are counted, not read: no reader takes them for a report."""
        target = os.path.join(self.work, "off", "reports")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        subprocess.run(["debugfs", "-R", f"rdump /reports {os.path.dirname(target)}", self.disk],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        names = sorted(os.listdir(target)) if os.path.isdir(target) else []
        for name in names:
            if name.startswith("."):
                self.tally.temporaries += 1
                continue
            with open(os.path.join(target, name), "rb") as f:
                if report_state(name, f.read()) is None:
                    self.tally.fault("torn", f"{name} on the disk at the end is not whole")
            self.tally.reports += 1

    def copy_off(self, name):
        """The station's file name (and its -wal, if any) copied off the disk image by debugfs,
        as a technician would take it off the station: the copy's path, or None."""
        target = os.path.join(self.work, "off")
        os.makedirs(target, exist_ok=True)
        for part in (name, name + "-wal"):
            out = os.path.join(target, part)
            subprocess.run(["debugfs", "-R", f"dump /{part} {out}", self.disk],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if os.path.exists(out) and os.path.getsize(out) == 0:
                os.unlink(out)
        path = os.path.join(target, name)
        return path if os.path.exists(path) else None


def cut_series(build_dir, cuts, streams=4, log=None, work=None, lab=UNREACHABLE):
    """cuts cuts in streams series side by side, their outboxes' runs made for the target lab:
    (the tally of all, [each series])."""
    work = work or tempfile.mkdtemp(prefix="adda-cuts-")
    per = [cuts // streams + (1 if i < cuts % streams else 0) for i in range(streams)]
    series = []
    for i, count in enumerate(per):
        folder = os.path.join(work, f"series{i}")
        os.makedirs(folder, exist_ok=True)
        series.append(Series(build_dir, folder, count, seed=i + 1, log=log, lab=lab))
    errors = []

    def run(s):
        try:
            s.run()
        except Exception as e:  # a series that could not go on says why, with its console
            errors.append(e)

    threads = [threading.Thread(target=run, args=(s,)) for s in series if s.cuts > 0]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        unavailable = [e for e in errors if isinstance(e, bench.Unavailable)]
        raise unavailable[0] if unavailable else errors[0]
    total = Tally()
    for s in series:
        total.add(s.tally)
    return total, series


def forward(build_dir, series, target, password, server_rows):
    """Each series' outbox, copied off its disk, forwarded by the host's adda_test --store-sync
    to target (twice: the second finds nothing left); server_rows() gives the server's runs as
    (uuid, serial, verdict). The faults found, in a list."""
    faults = []
    waiting = {}
    for s in series:
        if s.outbox is None:
            continue
        _, rows = read_store(s.outbox)
        for found in rows.values():
            for row in found:
                waiting[row["uuid"]] = (row["serial"], row["verdict"])
        for attempt in (1, 2):
            env = dict(os.environ, ADDA_TEST_OUTBOX=s.outbox, ADDA_TEST_CONFIG="/nonexistent",
                       PGPASSWORD=password)
            done = subprocess.run([os.path.join(build_dir, "adda_test"), "--store-sync",
                                   "--store", target], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            if done.returncode != 0:
                faults.append(f"--store-sync {attempt} of series {s.seed}: {done.stdout.strip()}")
    on_server = {}
    for uuid, serial, verdict in server_rows():
        on_server.setdefault(uuid, []).append((serial, verdict))
    for uuid, (serial, verdict) in waiting.items():
        got = on_server.get(uuid, [])
        if got != [(serial, verdict)]:
            faults.append(f"the outbox's run {serial} ({verdict}) is on the server as {got}")
    for s in series:
        for uuid, (serial, verdict, store) in s.tally.finished.items():
            if store == "pg" and uuid not in on_server:
                faults.append(f"the finished run {serial} ({verdict}) never reached the server")
    extra = set(on_server) - set(waiting)
    if extra:
        faults.append(f"{len(extra)} runs on the server that no outbox held")
    return faults, len(waiting), sum(1 for v in waiting.values() if v[1] != "running")


def start_lab():
    """A PostgreSQL server of our own (tests/e2e/pg_server.py) to stand for the lab's, started
    before the cuts so that the guests' runs are made for its target: (server, None), or None
    and the reason it could not start."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "e2e"))
    import pg_server
    return pg_server.start_server()


def forward_to_a_server(build_dir, series, server):
    """forward() to the lab's server that start_lab() gave, through the target its runs were
    made for: (faults, runs that waited, of them finished)."""
    import pg_server
    rows = lambda: [tuple(r) for r in server.psql(  # noqa: E731
        "SELECT uuid, serial, verdict FROM runs")]
    return forward(build_dir, series, lab_target(server.port), pg_server.PASSWORD, rows)


def main(argv):
    if len(argv) < 2 or not argv[1].isdigit() or (len(argv) > 2 and not argv[2].isdigit()):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build_dir, cuts = argv[0], int(argv[1])
    streams = max(1, min(cuts, int(argv[2]) if len(argv) > 2 else 4))
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="adda-cuts-")
    server, why = start_lab()
    forwarded = None
    try:
        lab = lab_target(server.port) if server is not None else UNREACHABLE
        total, series = cut_series(build_dir, cuts, streams, log=print, work=work, lab=lab)
        if server is not None:
            forwarded = forward_to_a_server(build_dir, series, server)
    except bench.Unavailable as e:
        print(f"vm: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if server is not None:
            server.cleanup()
    print(total.text())
    faults = list(total.faults)
    if forwarded is None:
        print(f"the outboxes were not forwarded: {why}")
    else:
        found, waited, finished = forwarded
        print(f"the outboxes' {waited} runs ({finished} finished) forwarded by --store-sync: "
              f"{'each on the server once' if not found else 'faults below'}")
        faults += found
    print(f"in {time.monotonic() - started:.0f} s")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
