#!/usr/bin/env python3
"""Chaos soak of the built agent (run by hand; scripts/test runs a short one).

The real printer_agent runs on an X display with a tray (Xvfb and trayer), against the Node chaos
server beside this script (chaos_server.js: jobs and server faults from a seed), with a private
CUPS scheduler whose raw queue "recibo" prints to a TCP printer emulator of this script that now
and then refuses connections, closes in the middle of a job or stalls; the queue is now and then
paused and resumed (cupsdisable / cupsenable). The queue's error policy is abort-job, so a
printer fault never resends a ticket.

Phases: a warm-up (quick faults only, printer well behaved; the queue is paused for its first
job, so that the agent's first failure balloon is behind the sample), then the agent's anonymous
memory and open descriptors are taken; the chaos phase; then, with every fault off, one last job, and
memory and descriptors again. Checked from the server's and the printer's logs:

  - every job whose connection held until its result got exactly one result;
  - a "success" result only when the printer received the ticket's exact bytes (the bytes
    receipt-preview --save-bin gives for the ticket in the layout of that job);
  - no ticket reached the printer whole twice (the spooler itself sends a ticket again after
    some printer faults, and from its start when the queue is paused while it is being sent);
  - never two authenticated connections at once; a pong never before the result of the job
    the ping came during; results pure ASCII;
  - the back-off: after an orderly close at once, after a failure 1, 2, 4, 8, 16, 30 s with a
    successful authentication starting again at 1 s (from connection timestamps; a connection
    dropped in the middle of a job is checked for the lower bound only, since the agent
    finishes the job first);
  - anonymous memory back within MEMORY_TOLERANCE of the warm-up level, descriptors within
    FD_TOLERANCE; on a long run, memory not climbing across the samples taken every 100 jobs
    (a least-squares slope within MEMORY_SLOPE_MB per 100 jobs: a leak of a kilobyte a job
    hides inside the end tolerance for thousands of jobs, not from the slope);
  - the last job prints.

Prints a summary and exits 1 on any broken invariant (2 when the set-up fails).

  bench/soak/run-soak [--jobs N] [--warmup N] [--seed S] [--agent PATH] [--tools DIR]
                      [--slow-faults 0|1] [--keep DIR] [--wine [PATH]]

--wine runs the Windows program (build/windows/app/printer_agent.exe by default; build it with
cmake --preset windows && cmake --build --preset windows) under Wine in a fresh prefix, on the
same display, scheduler and server; --tools still names the Linux build's receipt-preview. Wine's
printing shows no paused printer and reports a job printed once the scheduler has it, so the
agent's readiness check never sees the queue's pauses there; the scheduler still holds such a
ticket and prints it on the resume, and the same invariants are checked. The memory is that of
the program's Wine process, Wine's own libraries included.

Run inside a private network namespace (run-soak does it): the agent's activation port is fixed.
"""
import argparse
import base64
import bisect
import collections
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from benchlib import read_first_event, require_node_peer, start_cups, start_display  # noqa: E402

MEMORY_TOLERANCE_MB = 4.0     # plus MEMORY_TOLERANCE_SHARE of the warm-up level
MEMORY_TOLERANCE_SHARE = 0.05
MEMORY_SLOPE_MB = 0.05         # per 100 jobs, over the samples after the first
MEMORY_SLOPE_SAMPLES = 5       # samples needed before the slope is judged
FD_TOLERANCE = 2
PAUSE_SLACK = 0.2              # s: the stamps of a pause and of a result are taken apart
PLACEHOLDER = "S99999"
OK_MESSAGE = "Ticket impresso com sucesso"

TEMPLATES = [
    {"header": "Quorvel", "code": PLACEHOLDER, "services": "Atendimento geral",
     "created_date": "16/12/2026 10:00", "footer": "Obrigado", "qrcode": "https://fila.exemplo/t/1"},
    {"header": "Recepção Central", "code": PLACEHOLDER,
     "services": "Exames laboratoriais, Coleta de sangue e Vacinação infantil — prioridade "
                 "idosos, gestantes e pessoas com deficiência",
     "created_date": "2026-12-16 10:00:05", "footer": "Obrigado pela preferência"},
    {"header": "", "code": PLACEHOLDER, "services": "Caixa", "created_date": "16/12",
     "footer": "", "qrcode": 12345},
    {"header": "H" * 150, "code": PLACEHOLDER, "services": ("palavra " * 40).strip(),
     "created_date": "d" * 60, "footer": "F" * 120, "qrcode": "Q" * 600},
    {"header": "Cabeçalho\u0001\u001b com controle\t", "code": PLACEHOLDER,
     "services": "Linha\nquebrada\r\ncom  brancos", "created_date": "16/12/2026",
     "footer": "Até logo º ª €", "qrcode": "ç"},
]


def log(msg):
    print(f"[soak {time.strftime('%H:%M:%S')}] {msg}", flush=True)


class Printer:
    """A raw TCP printer (port 9100 style) that records each connection's bytes and, while
    faults are on, refuses connections for a while, closes in the middle of a job or stalls."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.records = []  # dicts: start, end, mode, data
        self.faults = False
        self.counts = {"refuse_window": 0, "close_mid_job": 0, "stall": 0}
        self.listener = None
        self.port = 0
        self.refusing = threading.Event()
        self.stop = threading.Event()
        self._open()
        threading.Thread(target=self._accept_loop, daemon=True).start()
        threading.Thread(target=self._refuser, daemon=True).start()

    def _open(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(16)
        s.settimeout(0.2)
        self.port = s.getsockname()[1]
        self.listener = s

    def _accept_loop(self):
        while not self.stop.is_set():
            if self.refusing.is_set():
                if self.listener is not None:
                    self.listener.close()
                    self.listener = None
                time.sleep(0.05)
                continue
            if self.listener is None:
                self._open()
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                continue
            mode = "normal"
            if self.faults:
                r = self.rng.random()
                mode = "close_mid_job" if r < 0.05 else "stall" if r < 0.10 else "normal"
            with self.lock:
                if mode != "normal":
                    self.counts[mode] += 1
                record = {"start": time.monotonic(), "end": None, "mode": mode, "data": b""}
                self.records.append(record)
            cut = self.rng.randint(1, 300)
            stall = self.rng.uniform(9.0, 13.0)
            threading.Thread(target=self._serve, args=(conn, record, cut, stall),
                             daemon=True).start()

    def _serve(self, conn, record, cut, stall):
        chunks = []
        try:
            conn.settimeout(60)
            if record["mode"] == "stall":
                time.sleep(stall)
            while True:
                want = 65536
                if record["mode"] == "close_mid_job":
                    want = cut - sum(len(c) for c in chunks)
                    if want <= 0:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                        break
                data = conn.recv(want)
                if not data:
                    break
                chunks.append(data)
        except OSError:
            pass
        finally:
            conn.close()
            with self.lock:
                record["data"] = b"".join(chunks)
                record["end"] = time.monotonic()

    def _refuser(self):
        while not self.stop.is_set():
            time.sleep(self.rng.uniform(20, 60))
            if self.faults and not self.stop.is_set():
                with self.lock:
                    self.counts["refuse_window"] += 1
                self.refusing.set()
                time.sleep(self.rng.uniform(3, 8))
                self.refusing.clear()

    def snapshot(self):
        with self.lock:
            return [dict(r) for r in self.records]


class QueueChaos:
    """Pauses the queue now and then for a few seconds (cupsdisable, then cupsenable).

    Every pause of the soak's (the chaos's and the warm-up's first) is kept as a window of
    monotonic times, from before cupsdisable to after cupsenable returned: an "em pausa" result
    that overlaps none of them means the agent left the queue paused."""

    def __init__(self, seed, env):
        self.rng = random.Random(seed)
        self.env = env
        self.faults = False
        self.pauses = 0
        self.paused_at = []  # monotonic times of the pauses the chaos made
        self.windows = []  # [start, end] of every pause; end None while it lasts
        self.lock = threading.Lock()
        self.stop = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stop.wait(self.rng.uniform(25, 70)):
            if not self.faults:
                continue
            self.pauses += 1
            self.paused_at.append(time.monotonic())
            self.disable()
            self.stop.wait(self.rng.uniform(2, 6))
            self.enable()

    def disable(self):
        with self.lock:
            self.windows.append([time.monotonic(), None])
        subprocess.run(["cupsdisable", "recibo"], env=self.env, check=False,
                       stderr=subprocess.DEVNULL)

    def enable(self):
        subprocess.run(["cupsenable", "recibo"], env=self.env, check=False,
                       stderr=subprocess.DEVNULL)
        with self.lock:
            for window in self.windows:
                if window[1] is None:
                    window[1] = time.monotonic()

    def closed_windows(self):
        """The windows, a pause still lasting ending now."""
        with self.lock:
            return [(a, b if b is not None else time.monotonic()) for a, b in self.windows]


def expected_bytes(tools, work):
    """Bytes of every template in both layouts, the code as PLACEHOLDER, from receipt-preview;
    the soak puts the job's code (same length, ASCII) in its place. Checked once against the
    tool's own bytes for a real code."""
    preview = os.path.join(tools, "receipt-preview")
    table = {}

    def run(ticket, layout):
        src = os.path.join(work, "t.json")
        out = os.path.join(work, "t.bin")
        with open(src, "w") as f:
            json.dump(ticket, f)
        subprocess.run([preview, "--layout", layout, "--save-bin", out, "-o",
                        os.path.join(work, "t.png"), src], check=True,
                       stdout=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()

    for i, t in enumerate(TEMPLATES):
        for layout in ("default", "thermal_classic"):
            b = run(t, layout)
            if b.count(PLACEHOLDER.encode()) != 1:
                raise RuntimeError(f"template {i} ({layout}) holds its code {b.count(PLACEHOLDER.encode())} times")
            table[(i, layout)] = b
    for i in (0, 1):
        for layout in ("default", "thermal_classic"):
            real = run(dict(TEMPLATES[i], code="S01234"), layout)
            if real != table[(i, layout)].replace(PLACEHOLDER.encode(), b"S01234"):
                raise RuntimeError(f"code substitution differs from receipt-preview ({i}, {layout})")
    return table


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1]) / 1024
    fds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            fds[fd] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return fields.get("Anonymous", 0.0), len(fds), fds, describe_sockets(fds.values())


def wine_prefix(env, home):
    """Makes a Wine prefix in HOME for the run (set in ENV); the path of the program's settings
    file there, in the prefix user's roaming application data."""
    env.update(WINEPREFIX=os.path.join(home, "wine"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", WAYLAND_DISPLAY="")
    subprocess.run(["/usr/bin/wine", "wineboot", "-i"], env=env, timeout=300,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    users = os.path.join(env["WINEPREFIX"], "drive_c", "users")
    for user in sorted(os.listdir(users)):
        roaming = os.path.join(users, user, "AppData", "Roaming")
        if user != "Public" and os.path.isdir(roaming):
            return os.path.join(roaming, "Quorvel", "printer_config.json")
    raise SystemExit(f"no user's roaming folder in the Wine prefix {users}")


def wine_token(env, home, token):
    """TOKEN protected in the prefix of ENV as the Windows program keeps it in its settings
    (base64): by wine_token.c beside this script, built with the MinGW compiler."""
    exe = os.path.join(home, "wine_token.exe")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", exe, os.path.join(HERE, "wine_token.c"),
                    "-lcrypt32"], check=True)
    out = subprocess.run(["/usr/bin/wine", exe, token], env=env, capture_output=True, text=True,
                         timeout=120, check=True).stdout
    return base64.b64encode(bytes.fromhex(out.strip())).decode()


def wine_process(exe, prefix):
    """The process that runs EXE under Wine in PREFIX (Wine's loader may hand the program to
    another process than the one started): looked for at each sample."""
    name = os.path.basename(exe).encode()
    for pid in [int(p) for p in os.listdir("/proc") if p.isdigit()]:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        # Wine names the program as its first argument.
        if argv[0].endswith(name) and b"WINEPREFIX=" + prefix.encode() in environ:
            return pid
    raise SystemExit(f"{exe} does not run under Wine in {prefix}")


def describe_sockets(targets):
    """What each "socket:[inode]" of TARGETS is: a TCP connection with its addresses, or a Unix
    socket with the path its peer listens on (from ss; the agent's side of a Unix connection has
    no path of its own)."""
    inodes = {t[8:-1]: t for t in targets if t.startswith("socket:[")}
    if not inodes:
        return {}
    names = {}
    try:
        unix = subprocess.run(["ss", "-xan"], capture_output=True, text=True).stdout.splitlines()
        tcp = subprocess.run(["ss", "-tanie"], capture_output=True, text=True).stdout.splitlines()
    except OSError:
        return {}
    path_of = {}
    peers = {}
    for line in unix[1:]:
        f = line.split()
        if len(f) >= 8:
            path_of[f[5]] = f[4]
            peers[f[5]] = f[7]
    for inode, target in inodes.items():
        if inode in peers:
            names[target] = f"unix, peer {path_of.get(peers[inode], '?')}"
            continue
        for line in tcp:
            if f"ino:{inode} " in line + " ":
                f = line.split()
                names[target] = f"tcp {f[3]} -> {f[4]} ({f[0]})"
                break
    return names


def fd_kinds(sample):
    """The descriptors of a memory() sample by kind: a file by its path, a socket by what it
    connects to (its inode changes with every new connection), a pipe as "pipe"."""
    kinds = collections.Counter()
    for target in sample[2].values():
        if target.startswith("socket:["):
            target = "socket " + re.sub(r"127\.0\.0\.1:\d+ ->", "->", sample[3].get(target, "?"))
        elif target.startswith("pipe:["):
            target = "pipe"
        kinds[target] += 1
    return kinds


def check_backoff(events, problems):
    """Gaps between a connection's end and the next connection, against the agent's rules."""
    conns = {}
    order = []
    for e in events:
        kind = e["event"]
        if kind == "connection":
            conns[e["conn"]] = {"start": e["t"], "end": None, "auth": False, "how": None,
                                "code": None, "mid_job": False}
            order.append(e["conn"])
        elif kind == "auth_ok":
            conns[e["conn"]]["auth"] = True
        elif kind == "server_end":
            c = conns[e["conn"]]
            if c["end"] is None:
                c["end"] = e["t"]
                c["how"] = e["how"]
                c["code"] = e.get("code")
                c["mid_job"] = e["mid_job"]
        elif kind == "close":
            c = conns[e["conn"]]
            if c["end"] is None:
                c["end"] = e["t"]
                c["how"] = "agent"
                c["mid_job"] = e.get("pending_job") is not None
    fails = 0
    checked = 0
    worst = 0.0
    series_seen = set()
    for a, b in zip(order, order[1:]):
        ca, cb = conns[a], conns[b]
        if ca["end"] is None:
            problems.append(f"connection {b} opened while {a} had not ended")
            continue
        if ca["auth"]:
            fails = 0
        orderly = ca["auth"] and ca["how"] == "close" and ca["code"] == 1000
        if orderly:
            expected = 0.0
        else:
            fails += 1
            expected = float(min(2 ** (fails - 1), 30))
            series_seen.add(int(expected))
        gap = (cb["start"] - ca["end"]) / 1000.0
        checked += 1
        late = gap - expected
        if gap < expected - 0.3:
            problems.append(f"connection {b} came {gap:.2f} s after {a} ended; back-off {expected:.0f} s")
        elif not ca["mid_job"] and late > 3.0:
            problems.append(f"connection {b} came {gap:.2f} s after {a} ended; expected {expected:.0f} s")
        elif not ca["mid_job"]:
            worst = max(worst, late)
    return checked, worst, sorted(series_seen)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=2000)
    ap.add_argument("--warmup", type=int, default=40)
    ap.add_argument("--seed", type=int, default=19)
    ap.add_argument("--agent", default=os.path.join(ROOT, "build/release/src/printer_agent"))
    ap.add_argument("--tools", default=None)
    ap.add_argument("--slow-faults", type=int, default=1)
    ap.add_argument("--keep", default=None, help="copy the logs into this folder")
    ap.add_argument("--wine", nargs="?", default=None,
                    const=os.path.join(ROOT, "build/windows/app/printer_agent.exe"),
                    help="run this Windows program under Wine")
    opts = ap.parse_args()
    require_node_peer()
    tools = opts.tools or os.path.join(os.path.dirname(os.path.dirname(opts.agent)), "tools")
    if opts.wine and not os.path.isfile(opts.wine):
        raise SystemExit(f"no Windows program at {opts.wine}: build the windows preset first")

    home = tempfile.mkdtemp(prefix="agent-soak-")
    os.chmod(home, 0o755)
    env = dict(os.environ, APPDATA=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home, HOME=home)
    procs = []
    printer = queue = None
    problems = []
    began = time.monotonic()
    try:
        table = expected_bytes(tools, home)
        tickets = os.path.join(home, "tickets.json")
        with open(tickets, "w") as f:
            json.dump(TEMPLATES, f)
        procs += start_display(env, first=160)
        printer = Printer(opts.seed + 1)
        cupsd, cups_socket = start_cups(os.path.join(home, "cups"), printer.port, "abort-job")
        procs.append(cupsd)
        env["CUPS_SERVER"] = cups_socket
        cups_env = dict(os.environ, CUPS_SERVER=cups_socket)
        queue = QueueChaos(opts.seed + 2, cups_env)

        settings_path = os.path.join(home, "Quorvel", "printer_config.json")
        os.makedirs(os.path.dirname(settings_path), mode=0o700)
        settings = {"environment": "custom", "server_url": "",
                    "auth_token_encrypted": base64.b64encode(b"segredo").decode(),
                    "printer_name": "recibo", "auto_connect": True, "start_with_windows": False,
                    "receipt_model": "default"}
        if opts.wine:
            settings_path = wine_prefix(env, home)
            settings["auth_token_encrypted"] = wine_token(env, home, "segredo")
            os.makedirs(os.path.dirname(settings_path), exist_ok=True)
        server_log = open(os.path.join(home, "server.log"), "w")
        server = subprocess.Popen(["node", os.path.join(HERE, "chaos_server.js"),
                                   "--seed", str(opts.seed), "--warmup", str(opts.warmup),
                                   "--jobs", str(opts.jobs), "--tickets", tickets,
                                   "--settings", settings_path,
                                   "--slow-faults", str(opts.slow_faults)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(server)
        first = read_first_event(server, "the chaos server (chaos_server.js)")
        settings["server_url"] = f"ws://127.0.0.1:{first['port']}/ws/printer"
        with open(settings_path, "w") as f:
            json.dump(settings, f)

        # The first warm-up job finds the queue paused: its failure balloon is the agent's
        # first, and what showing one opens for good (the icon theme's cache, the tray's
        # notification plumbing) is then part of the warm-up level.
        queue.disable()
        agent_log = open(os.path.join(home, "agent.log"), "w")
        command = ["/usr/bin/wine", opts.wine] if opts.wine else [opts.agent]
        agent = subprocess.Popen(command + ["--background"], env=env, stdout=agent_log,
                                 stderr=subprocess.STDOUT)
        procs.append(agent)
        # The process whose memory and descriptors are sampled.
        def measured():
            return wine_process(opts.wine, env["WINEPREFIX"]) if opts.wine else agent.pid
        log(f"agent {agent.pid}, server port {first['port']}, printer port {printer.port}, "
            f"{opts.warmup} warm-up jobs, {opts.jobs} jobs, seed {opts.seed}")

        events = []
        samples = []  # (job id, anonymous MB, descriptors) every 100 jobs
        before = after = None
        deadline = began + 60 + opts.jobs * 20  # a hang is a failure, not a wait forever
        for line in server.stdout:
            server_log.write(line)
            e = json.loads(line)
            e["at"] = time.monotonic()  # the soak's clock, the queue's pauses' clock
            events.append(e)
            kind = e["event"]
            if kind == "violation":
                log(f"violation: {e}")
            if kind == "result" and e["id"] == 1:
                queue.enable()
            if kind == "warm":
                time.sleep(3)
                before = memory(measured())
                log(f"warm: anonymous {before[0]:.1f} MB, {before[1]} descriptors")
                printer.faults = queue.faults = True
                server.stdin.write('{"cmd": "go"}\n')
                server.stdin.flush()
            elif kind == "chaos_done":
                printer.faults = queue.faults = False
                printer.refusing.clear()
                time.sleep(8)  # a pause or a refusal window that had begun runs out
                queue.enable()
                server.stdin.write('{"cmd": "final"}\n')
                server.stdin.flush()
            elif kind == "final_done":
                time.sleep(3)
                after = memory(measured())
                server.stdin.write('{"cmd": "quit"}\n')
                server.stdin.flush()
            elif kind == "job" and e["id"] % 100 == 0:
                sample = memory(measured())
                samples.append((e["id"], sample[0], sample[1]))
                log(f"job {e['id']} ({time.monotonic() - began:.0f} s): anonymous "
                    f"{sample[0]:.1f} MB, {sample[1]} descriptors")
            if agent.poll() is not None:
                problems.append(f"the agent ended with status {agent.returncode}")
                break
            if time.monotonic() > deadline:
                problems.append("the run took too long")
                break
        server_log.close()
        elapsed = time.monotonic() - began
        if agent.poll() is None:
            agent.send_signal(2)
            try:
                agent.wait(timeout=10)
            except subprocess.TimeoutExpired:
                problems.append("the agent did not end within 10 s of Ctrl+C")
                agent.kill()
        time.sleep(0.5)
        records = printer.snapshot()
        with open(os.path.join(home, "printer.log"), "w") as f:
            for r in records:
                codes = sorted(set(c.decode() for c in re.findall(rb"S[0-9]{5}", r["data"])))
                f.write(json.dumps({"start": r["start"] - began, "mode": r["mode"],
                                    "bytes": len(r["data"]), "codes": codes,
                                    "data": r["data"].hex()}) + "\n")
        summarise(opts, events, records, table, before, after, samples, problems, printer, queue,
                  elapsed)
        if opts.keep:
            os.makedirs(opts.keep, exist_ok=True)
            for name in ("server.log", "agent.log", "printer.log"):
                shutil.copy(os.path.join(home, name), opts.keep)
    finally:
        if printer:
            printer.stop.set()
        if queue:
            queue.stop.set()
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if opts.wine:
            subprocess.run(["/usr/bin/wineserver", "-k"], env=env, timeout=30)
        shutil.rmtree(home, ignore_errors=True)
    if problems:
        print("BROKEN INVARIANTS:")
        for p in problems[:50]:
            print("  - " + p)
        if len(problems) > 50:
            print(f"  ... and {len(problems) - 50} more")
        return 1
    print("soak: all invariants held")
    return 0


def memory_slope(samples):
    """The least-squares slope of anonymous memory in MB per 100 jobs over SAMPLES (job id, MB,
    descriptors), leaving out the first (one-time costs of the first faults land there); None
    when there are too few samples to judge."""
    points = [(n / 100, mb) for n, mb, _ in samples[1:]]
    if len(points) < MEMORY_SLOPE_SAMPLES:
        return None
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else None


def summarise(opts, events, records, table, before, after, samples, problems, printer, queue,
              elapsed):
    jobs = {}
    faults = {}
    results_by_message = {}
    for e in events:
        kind = e["event"]
        if kind == "job":
            jobs[e["id"]] = dict(e, results=[], ended_before_result=False)
        elif kind == "result":
            jobs[e["id"]]["results"].append(e)
            key = f'{e["status"]}: {e["message"]}'
            results_by_message[key] = results_by_message.get(key, 0) + 1
            if not e["ascii"]:
                problems.append(f"result of job {e['id']} is not pure ASCII")
        elif kind == "fault":
            faults[e["kind"]] = faults.get(e["kind"], 0) + 1
        elif kind == "violation":
            problems.append(f"server: {e['what']} ({e})")
        elif kind in ("server_end", "close") and (e.get("pending_job") or e.get("mid_job")):
            for j in jobs.values():
                if j["conn"] == e["conn"] and not j["results"]:
                    j["ended_before_result"] = True

    by_code = {}
    for r in records:
        for code in set(re.findall(rb"S[0-9]{5}", r["data"])):
            by_code.setdefault(code.decode(), []).append(r)
    # A connection the printer cut before the ticket's code came holds no code: it belongs to the
    # job whose ticket it begins and that was sent between the connections of the jobs before
    # and after (one job is printed at a time, codes grow with the jobs).
    position = {id(r): i for i, r in enumerate(records)}
    first_at = {c: min(position[id(r)] for r in rs) for c, rs in by_code.items()}
    last_at = {c: max(position[id(r)] for r in rs) for c, rs in by_code.items()}
    codes_in_order = sorted(by_code)

    def cut_before_code(code, want):
        k = bisect.bisect_left(codes_in_order, code)
        lo = max((last_at[c] for c in codes_in_order[:k]), default=-1)
        hi = min((first_at[c] for c in codes_in_order[k:] if c != code), default=len(records))
        return [r for r in records[lo + 1:hi]
                if r["mode"] == "close_mid_job" and not re.search(rb"S[0-9]{5}", r["data"])
                and r["data"] and want.startswith(r["data"])]
    held = ok = ok_checked = delivered_on_error = blind = resent = restarted = 0
    for j in jobs.values():
        n = len(j["results"])
        if not j["ended_before_result"]:
            held += 1
            if n != 1:
                problems.append(f"job {j['id']} held its connection but got {n} results")
        elif n > 1:
            problems.append(f"job {j['id']} got {n} results")
        got = by_code.get(j["code"], [])
        want = table[(j["template"], j["layout"])].replace(PLACEHOLDER.encode(), j["code"].encode())
        exact = [r for r in got if r["data"] == want]
        clean = [r for r in got if r["mode"] == "normal"]
        # CUPS's socket backend sends a job again after some printer faults, and the scheduler
        # starts a job again from its beginning when its queue is paused while it prints. A ticket
        # counts as printed twice when it arrived whole twice, or twice from a printer without a
        # fault, unless the queue was paused while an earlier copy was being sent.
        paused_mid_job = any(r["start"] - 0.5 <= t <= (r["end"] or r["start"]) + 0.5
                             for r in got[:-1] for t in queue.paused_at)
        if (len(exact) > 1 or len(clean) > 1) and paused_mid_job:
            restarted += 1
        elif len(exact) > 1 or len(clean) > 1:
            problems.append(f"job {j['id']} ({j['code']}) reached the printer {len(got)} times "
                            f"({len(exact)} whole, modes {[r['mode'] for r in got]})")
        elif len(got) > 1:
            resent += 1
        for res in j["results"]:
            if res["status"] == "success":
                ok += 1
                if res["message"] != OK_MESSAGE:
                    problems.append(f"job {j['id']}: success with message {res['message']!r}")
                if exact:
                    ok_checked += 1
                elif (got and all(r["mode"] == "close_mid_job" for r in got)) or (
                        not got and cut_before_code(j["code"], want)):
                    # The printer cut the connection after the backend had written the whole
                    # ticket into the socket: the spooler reports the job done, and no agent can
                    # tell from the spooler.
                    blind += 1
                else:
                    problems.append(f"job {j['id']} ({j['code']}, {j['layout']}) answered success "
                                    f"but the printer did not get its exact bytes "
                                    f"({[(r['mode'], len(r['data'])) for r in got]} vs {len(want)})")
            elif exact:
                delivered_on_error += 1

    # A job refused as paused must have met one of the soak's pauses between its sending and its
    # result; one that met none found the queue paused by the agent itself.
    windows = queue.closed_windows()
    refusals = [0] * len(windows)
    for j in jobs.values():
        for res in j["results"]:
            if res["status"] == "success" or "em pausa" not in res["message"]:
                continue
            met = [i for i, (a, b) in enumerate(windows)
                   if j["at"] - PAUSE_SLACK <= b and res["at"] + PAUSE_SLACK >= a]
            for i in met:
                refusals[i] += 1
            if not met:
                problems.append(f"job {j['id']} ({j['code']}) was refused as paused, but no pause "
                                f"of the soak's was under way: the agent left the queue paused")

    final = [j for j in jobs.values() if j["phase"] == "final"]
    if not final or not final[-1]["results"] or final[-1]["results"][0]["status"] != "success":
        problems.append(f"the last job did not print: {final[-1] if final else 'never sent'}")

    checked, worst, series = check_backoff(events, problems)
    conns = sum(1 for e in events if e["event"] == "connection")

    mem_line = "memory: not measured"
    if before and after:
        limit = before[0] * (1 + MEMORY_TOLERANCE_SHARE) + MEMORY_TOLERANCE_MB
        mem_line = (f"anonymous memory: {before[0]:.1f} MB after warm-up, {after[0]:.1f} MB after "
                    f"the run (limit {limit:.1f} MB); descriptors {before[1]} -> {after[1]} "
                    f"(limit +{FD_TOLERANCE})")
        if after[0] > limit:
            problems.append(f"anonymous memory grew from {before[0]:.1f} to {after[0]:.1f} MB")
        if after[1] > before[1] + FD_TOLERANCE:
            new = sorted((fd_kinds(after) - fd_kinds(before)).elements())
            problems.append(f"descriptors grew from {before[1]} to {after[1]}: {new}")
    else:
        problems.append("memory was not measured (the run did not reach its end)")
    slope = memory_slope(samples)
    if slope is not None:
        mem_line += (f"; slope over the samples after the first {slope * 1000:+.0f} kB per 100 "
                     f"jobs (limit {MEMORY_SLOPE_MB * 1000:+.0f})")
        if slope > MEMORY_SLOPE_MB:
            problems.append(f"anonymous memory climbed {slope * 1000:.0f} kB per 100 jobs")

    print()
    print(f"== chaos soak summary (seed {opts.seed}, {elapsed:.0f} s)")
    print(f"jobs sent: {len(jobs)} ({opts.warmup} warm-up, 1 final); held to their result: "
          f"{held}; connection ended first: {len(jobs) - held}")
    print(f"connections: {conns}; back-off gaps checked: {checked}, latest beyond the rule: "
          f"{worst:.2f} s; back-off steps seen: {series}")
    print("server faults injected:")
    for k, v in sorted(faults.items()):
        print(f"  {k}: {v}")
    print("printer and queue faults injected:")
    for k, v in sorted(printer.counts.items()):
        print(f"  printer {k}: {v}")
    print(f"  queue paused and resumed: {queue.pauses}")
    print("refusals as paused, per pause (the warm-up's first included):")
    origin = min([e["at"] for e in events] + [a for a, _ in windows], default=0)
    for (a, b), n in zip(windows, refusals):
        print(f"  at +{a - origin:.1f} s for {b - a:.1f} s: {n}")
    print("results by message:")
    for k, v in sorted(results_by_message.items(), key=lambda kv: -kv[1]):
        print(f"  {v:6d}  {k}")
    print(f"success results: {ok}, each checked against the printer's exact bytes: {ok_checked}; "
          f"errors whose ticket still reached the printer whole: {delivered_on_error}")
    print(f"success results whose ticket the printer cut (before or after its code) after the "
          f"spooler had sent it all (the spooler reports it done; not the agent's to see): {blind}")
    print(f"tickets the spooler sent again after a printer fault: {resent}")
    print(f"tickets the spooler sent again whole because the queue was paused while it sent "
          f"them (the scheduler starts such a job again): {restarted}")
    print(f"printer connections: {len(records)}")
    print(mem_line)
    if samples:
        print("anonymous memory (MB) and descriptors every 100 jobs: " +
              ", ".join(f"{n}: {m:.1f}/{d}" for n, m, d in samples))


def stop_on_term(signum, frame):
    raise SystemExit(f"soak: stopped by signal {signum}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop_on_term)
    try:
        sys.exit(main())
    except RuntimeError as e:
        print(f"soak: set-up failed: {e}", file=sys.stderr)
        sys.exit(2)
