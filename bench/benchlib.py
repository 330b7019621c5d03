"""What the agent bench (agent_bench.py) and the chaos soak (soak/soak.py) both start: an X
display with a system tray, and a private CUPS scheduler with one raw queue."""
import json
import os
import shutil
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def require_node_peer():
    """Ends the run with what to do when the Node servers cannot start: node itself, or the
    packages of tests/peer (ws), which npm installs there and both servers load from there."""
    if shutil.which("node") is None:
        raise SystemExit("node is not installed: run bash scripts/bootstrap first")
    if not os.path.isdir(os.path.join(ROOT, "tests", "peer", "node_modules", "ws")):
        raise SystemExit("the WebSocket peer's packages are not installed "
                         "(tests/peer/node_modules); install them first:\n"
                         "  (cd tests/peer && npm ci)")


def read_first_event(proc, name):
    """The first line of a Node server's events, read as JSON: its port. A server that ended or
    printed something else instead (its errors went to standard error, above) ends the run."""
    line = proc.stdout.readline()
    try:
        return json.loads(line)
    except ValueError:
        proc.kill()
        raise SystemExit(f"{name} did not start (its first line: {line.strip()!r}); see its "
                         "errors above") from None


def start_display(env, first=150):
    """Xvfb on the first free display number from FIRST, with trayer as its system tray. Sets
    DISPLAY in ENV and returns the two processes, tray first (stop them in that order)."""
    for n in range(first, 199):
        if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                env["DISPLAY"] = f":{n}"
                tray = subprocess.Popen(["trayer", "--edge", "top", "--height", "32"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                return [tray, xvfb]
            if xvfb.poll() is not None:
                break
            time.sleep(0.05)
        xvfb.kill()
    raise RuntimeError("no free X display")


def start_cups(root, printer_port, error_policy=None):
    """A private scheduler in ROOT on a Unix socket with one raw queue "recibo" printing to
    socket://127.0.0.1:PRINTER_PORT (with ERROR_POLICY, e.g. abort-job, when given). Returns the
    scheduler's process and its socket path (the value for CUPS_SERVER)."""
    os.makedirs(root)
    os.chmod(root, 0o755)  # the scheduler's helpers run as the lp user and must reach it
    for sub in ("spool", "state", "cache", "log", "ppd", "ssl"):
        os.makedirs(os.path.join(root, sub))
    sock = os.path.join(root, "cups.sock")
    with open(os.path.join(root, "cupsd.conf"), "w") as f:
        f.write(f"Listen {sock}\nBrowsing No\nDefaultAuthType None\nWebInterface No\n"
                "LogLevel warn\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n")
    with open(os.path.join(root, "cups-files.conf"), "w") as f:
        f.write(f"ServerRoot {root}\nRequestRoot {root}/spool\nStateDir {root}/state\n"
                f"CacheDir {root}/cache\nErrorLog {root}/log/error_log\n"
                f"AccessLog {root}/log/access_log\nPageLog {root}/log/page_log\n"
                "ServerBin /usr/lib/cups\nDataDir /usr/share/cups\nUser lp\nGroup lp\n")
    cupsd = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", os.path.join(root, "cupsd.conf"),
                              "-s", os.path.join(root, "cups-files.conf")])
    for _ in range(300):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    options = ["-o", f"printer-error-policy={error_policy}"] if error_policy else []
    subprocess.run(["/usr/sbin/lpadmin", "-p", "recibo", "-E", "-v",
                    f"socket://127.0.0.1:{printer_port}", "-m", "raw"] + options,
                   env=dict(os.environ, CUPS_SERVER=sock), check=True, stderr=subprocess.DEVNULL)
    return cupsd, sock
