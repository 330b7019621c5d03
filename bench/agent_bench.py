#!/usr/bin/env python3
"""Whole-process figures of the agent (run by hand, not a test):

  - start of the binary to "Status: connected" against the local WebSocket peer;
  - resident and proportional memory (RSS, PSS from /proc) after 10 s connected and idle, with
    the tray icon shown on a real X display (Xvfb with trayer);
  - CPU time over 60 s idle, as a share of one core, and the memory again after it (the agent
    gives back start-up memory once it has settled; this shows what staying idle brings back).

Build the Release binary first (cmake --preset release && cmake --build --preset release), then:
  python3 bench/agent_bench.py [path/to/printer_agent]
Environment: IDLE_SECONDS (60), PRINTER_NAME (none).
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/src/printer_agent")
IDLE_SECONDS = int(os.environ.get("IDLE_SECONDS", "60"))
# With a printer name the printer monitor asks the spooler about it every 30 s while idle.


def start_display(env):
    for n in range(150, 199):
        if os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                env["DISPLAY"] = f":{n}"
                tray = subprocess.Popen(["trayer", "--edge", "top", "--height", "32"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                return [xvfb, tray]
            time.sleep(0.05)
        xvfb.kill()
    raise SystemExit("no free X display")


def start_peer():
    peer = subprocess.Popen(["node", os.path.join(ROOT, "tests/peer/server.js"), "--auth", "ok"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = json.loads(peer.stdout.readline())["port"]
    return peer, port


def memory(pid):
    rss = pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss / 1024, pss / 1024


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
    home = tempfile.mkdtemp(prefix="agent-bench-")
    env = dict(os.environ, APPDATA=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home)
    helpers = start_display(env)
    peer, port = start_peer()
    os.makedirs(os.path.join(home, "Quorvel"), mode=0o700)
    settings = {"environment": "custom", "server_url": f"ws://127.0.0.1:{port}/ws/printer",
                "auth_token_encrypted": base64.b64encode(b"segredo").decode(),
                "printer_name": os.environ.get("PRINTER_NAME", ""), "auto_connect": True,
                "start_with_windows": False,
                "receipt_model": "default"}
    with open(os.path.join(home, "Quorvel", "printer_config.json"), "w") as f:
        json.dump(settings, f)
    try:
        begin = time.monotonic()
        agent = subprocess.Popen([BINARY, "--background"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        for line in agent.stdout:
            if "Status: connected" in line:
                break
        started = time.monotonic() - begin
        time.sleep(10)
        rss, pss = memory(agent.pid)
        cpu_before = cpu_seconds(agent.pid)
        time.sleep(IDLE_SECONDS)
        cpu = (cpu_seconds(agent.pid) - cpu_before) / IDLE_SECONDS * 100
        rss_later, pss_later = memory(agent.pid)
        print(f"start to connected: {started * 1000:.0f} ms")
        print(f"after 10 s idle: RSS {rss:.1f} MB, PSS {pss:.1f} MB")
        print(f"idle CPU over {IDLE_SECONDS} s: {cpu:.3f} % of a core")
        print(f"after {10 + IDLE_SECONDS} s idle: RSS {rss_later:.1f} MB, PSS {pss_later:.1f} MB")
        agent.send_signal(2)
        agent.wait(timeout=10)
    finally:
        peer.kill()
        for p in helpers:
            p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
