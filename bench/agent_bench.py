#!/usr/bin/env python3
"""Whole-process figures of the agent (run by hand, not a test):

  - start of the binary to "Status: connected" against the local WebSocket peer;
  - the memory the system really pays for the agent, from /proc/<pid>/smaps_rollup: anonymous
    memory and private dirty memory (what no other process shares and the kernel cannot drop
    without swapping), with RSS and PSS as secondary figures; taken connected and idle after
    IDLE_SECONDS, again after TICKETS printed tickets, and after the settings window was opened
    (a second start hands over to the running agent) and closed;
  - CPU time over the idle spell, as a share of one core;
  - memory over FAILURES failed tickets (the queue paused: each one ends at once in a failure
    result and a balloon), sampled after the first 100 and after all of them: the per-failure
    growth is what a desk with a broken printer pays all day.

The agent runs with its tray icon on a real X display (Xvfb with trayer), the Node peer as its
server, and a private CUPS scheduler with a raw queue that prints to a TCP printer emulator of
this script, so the tickets go the whole way.

Build the Release binary first (cmake --preset release && cmake --build --preset release), then:
  python3 bench/agent_bench.py [path/to/printer_agent]
Environment: IDLE_SECONDS (60), TICKETS (10), OPEN_SETTINGS (1; 0 skips the window),
FAILURES (1000; 0 skips them).
"""
import base64
import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import read_first_event, require_node_peer, start_cups, start_display

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/src/printer_agent")
IDLE_SECONDS = int(os.environ.get("IDLE_SECONDS", "60"))
TICKETS = int(os.environ.get("TICKETS", "10"))
OPEN_SETTINGS = os.environ.get("OPEN_SETTINGS", "1") == "1"
FAILURES = int(os.environ.get("FAILURES", "1000"))


class Peer:
    """The Node peer as the agent's server: sends print jobs, counts the results that come back."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", os.path.join(ROOT, "tests/peer/server.js"),
                                      "--auth", "ok"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = read_first_event(self.proc, "the WebSocket peer (tests/peer/server.js)")["port"]
        self.results = {}
        self.lock = threading.Lock()
        # Reads the peer's events all along, so that it never blocks on a full pipe.
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            e = json.loads(line)
            if e.get("event") != "message":
                continue
            try:
                m = json.loads(e["text"])
            except ValueError:
                continue
            if isinstance(m, dict) and m.get("type") == "print_result":
                with self.lock:
                    self.results[m.get("id")] = m.get("status")

    def send_print(self, n):
        self.proc.stdin.write(json.dumps({"send": json.dumps(
            {"type": "print", "id": n, "data": ticket(n)})}) + "\n")
        self.proc.stdin.flush()

    def wait_results(self, ids, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if all(n in self.results for n in ids):
                    return True
            time.sleep(0.05)
        return False


def memory(pid):
    """Anonymous, private dirty, RSS and PSS of the process, in MB."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1]) / 1024
    return {k: fields.get(k, 0.0) for k in ("Anonymous", "Private_Dirty", "Rss", "Pss")}


def show(label, m):
    print(f"{label}: anonymous {m['Anonymous']:.1f} MB, private dirty {m['Private_Dirty']:.1f} MB"
          f" (RSS {m['Rss']:.1f} MB, PSS {m['Pss']:.1f} MB)")


class PrinterEmulator:
    """A raw socket printer: counts the jobs it receives (one connection each)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.jobs = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            with conn:
                while conn.recv(65536):
                    pass
            with self.lock:
                self.jobs += 1

    def wait_jobs(self, n, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.jobs >= n:
                    return True
            time.sleep(0.05)
        return False


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


def close_window(display_name, window_id):
    """Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(display_name.encode())
    event = _ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window_id
    event.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


def settings_windows(env):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                            "Configurações · Agente de Impressão"],
                           env=env, capture_output=True, text=True).stdout.split()
    return [int(w) for w in found]


def ticket(n):
    return {"header": "Quorvel", "code": f"A{n:03d}", "services": "Atendimento geral",
            "created_date": "16/12/2026 10:00", "footer": "Obrigado", "qrcode": f"ticket-{n}"}


def cpu_seconds(pid):
    """CPU time of all the process's threads, to the nanosecond (schedstat), where clock ticks
    of 10 ms would be too coarse for an idle minute."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return total / 1e9


def main():
    # What the run needs, checked before anything is started.
    if not os.access(BINARY, os.X_OK):
        raise SystemExit(f"no agent at {BINARY}: build it first "
                         "(cmake --preset release && cmake --build --preset release)")
    require_node_peer()
    home = tempfile.mkdtemp(prefix="agent-bench-")
    os.chmod(home, 0o755)  # the scheduler's helpers run as the lp user and must reach its folder
    env = dict(os.environ, APPDATA=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home)
    helpers = []
    cupsd = None
    peer = None
    try:
        helpers = start_display(env)
        printer = PrinterEmulator()
        cupsd, cups_socket = start_cups(os.path.join(home, "cups"), printer.port)
        env["CUPS_SERVER"] = cups_socket
        peer = Peer()
        port = peer.port
        os.makedirs(os.path.join(home, "Quorvel"), mode=0o700)
        settings = {"environment": "custom", "server_url": f"ws://127.0.0.1:{port}/ws/printer",
                    "auth_token_encrypted": base64.b64encode(b"segredo").decode(),
                    "printer_name": "recibo", "auto_connect": True, "start_with_windows": False,
                    "receipt_model": "default"}
        with open(os.path.join(home, "Quorvel", "printer_config.json"), "w") as f:
            json.dump(settings, f)

        begin = time.monotonic()
        agent = subprocess.Popen([BINARY, "--background"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        for line in agent.stdout:
            if "Status: connected" in line:
                break
        started = time.monotonic() - begin
        # Keep reading the agent's console so it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in agent.stdout], daemon=True).start()
        print(f"start to connected: {started * 1000:.0f} ms")

        cpu_before = cpu_seconds(agent.pid)
        time.sleep(IDLE_SECONDS)
        cpu = (cpu_seconds(agent.pid) - cpu_before) / IDLE_SECONDS * 100
        show(f"connected, idle {IDLE_SECONDS} s", memory(agent.pid))
        print(f"idle CPU over {IDLE_SECONDS} s: {cpu:.3f} % of a core")

        for n in range(1, TICKETS + 1):
            peer.send_print(n)
            if not printer.wait_jobs(n, 30):
                raise SystemExit(f"ticket {n} did not reach the printer")
        time.sleep(2)
        show(f"after {TICKETS} tickets", memory(agent.pid))

        if OPEN_SETTINGS:
            # Opened and closed three times: the first time brings in what Qt keeps for the rest
            # of the process (fonts, styles); a growth on later rounds would be a leak.
            for round_ in range(1, 4):
                subprocess.run([BINARY], env=env, timeout=10)  # hands over: the window opens
                windows = []
                for _ in range(100):
                    windows = settings_windows(env)
                    if windows:
                        break
                    time.sleep(0.1)
                if not windows:
                    raise SystemExit("the settings window did not open")
                time.sleep(2)
                if round_ == 1:
                    show("settings window open", memory(agent.pid))
                close_window(env["DISPLAY"], windows[0])
                time.sleep(2)
                if settings_windows(env):
                    raise SystemExit("the settings window did not close")
                show(f"settings window opened and closed ({round_})", memory(agent.pid))

        if FAILURES:
            # The queue paused: every ticket fails at once with a result and a balloon.
            subprocess.run(["/usr/sbin/cupsdisable", "recibo"], env=env, check=True)
            first = 1000
            samples = []
            for n in range(first, first + FAILURES):
                peer.send_print(n)
                if not peer.wait_results([n], 30):
                    raise SystemExit(f"failed ticket {n} got no result")
                time.sleep(0.05)
                if n - first + 1 in (100, FAILURES):
                    time.sleep(1)
                    m = memory(agent.pid)
                    samples.append((n - first + 1, m))
                    show(f"after {n - first + 1} failed tickets (a balloon each)", m)
            (n0, m0), (n1, m1) = samples[0], samples[-1]
            if n1 > n0:
                print(f"anonymous memory per failed ticket after the first {n0}: "
                      f"{(m1['Anonymous'] - m0['Anonymous']) * 1024 / (n1 - n0):+.2f} kB")

        agent.send_signal(2)
        agent.wait(timeout=10)
    finally:
        if peer is not None:
            peer.proc.kill()
        if cupsd is not None:
            cupsd.terminate()
            cupsd.wait(timeout=10)
        for p in helpers:
            p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
