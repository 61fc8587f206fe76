#!/usr/bin/env python3
"""Real Chromium drives halvesta-nm-host end to end: a headless browser loads the
test extension in extension/, which asks the native host for "health" and
"scan"; the host relays both to a running halvesta-agent registered for the
extension with `register-native-hosts`.

Usage: browser_test.py AGENT HOST WORK_DIR [TEST_PUB]
With TEST_PUB (the public key a test build trusts, its secret key beside it)
the agent serves a signed test bundle and the scan answers a verdict;
without it the scan answers that no model is loaded.
Exits 77 (skipped) when Chromium is not installed.
"""
import base64
import hashlib
import http.client
import http.server
import json
import os
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CHROMIUM = "/usr/lib/chromium/chromium"
HOST_NAME = "com.halvesta.agent"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXTENSION = os.path.join(HERE, "extension")
REPLY_WAIT = 20  # seconds from the browser's start; replies came in under 2 s when measured
SKIP = 77

MESSAGE = (b"From: Billing <billing@paypa1-secure.example>\r\nTo: user@example.com\r\n"
           b"Subject: Urgent: verify your account\r\n\r\n"
           b"Please verify your password now: http://paypa1-secure.example/login\r\n")


def extension_id(manifest):
    """Chromium's id of an unpacked extension with a "key": the first 128 bits
    of the key's SHA-256, written with the letters a to p."""
    digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    return digest.translate(str.maketrans("0123456789abcdef", "abcdefghijklmnop"))


class Receiver(http.server.ThreadingHTTPServer):
    """Collects the extension's posts by path ("/health", "/scan")."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ReceiverHandler)
        self.posts = {}
        self.arrived = threading.Condition()

    def wait_for(self, names, deadline):
        with self.arrived:
            while not all(n in self.posts for n in names):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.arrived.wait(left)
            return dict(self.posts)


class ReceiverHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = min(int(self.headers.get("Content-Length") or 0), 4 << 20)
        body = self.rfile.read(length)
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        with self.server.arrived:
            try:
                self.server.posts[self.path.lstrip("/")] = json.loads(body)
            except ValueError:
                self.server.posts[self.path.lstrip("/")] = {"unreadable": body.decode("utf-8", "replace")}
            self.server.arrived.notify_all()

    def log_message(self, *args):
        pass


def host_processes(host, home):
    """Ids of the running processes of `host` that carry this test's HOME."""
    found = []
    want_exe = os.path.realpath(host)
    marker = b"HOME=" + home.encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != want_exe:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue
    return found


def get_json(port, path):
    """The agent's own answer, asked directly: {"status": code, "body": JSON value}."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        answer = conn.getresponse()
        return {"status": answer.status, "body": json.loads(answer.read() or b"null")}
    finally:
        conn.close()


def stop(proc, timeout=10):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "killed after a time-out"


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    agent, host, work = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    test_pub = sys.argv[4] if len(sys.argv) == 5 else ""
    if not os.access(CHROMIUM, os.X_OK):
        print(f"skipped: {CHROMIUM} is not installed (scripts/install-deps installs Debian's chromium)")
        return SKIP

    failures = []

    def check(what, cond, detail):
        if not cond:
            failures.append(f"{what}: {detail}")

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # The browser's singleton socket lives under TMPDIR and the profile, and a
    # Unix socket's path must fit in 107 bytes: those folders go in a short
    # folder of their own, wherever the build folder is. Logs stay in WORK_DIR.
    short = tempfile.mkdtemp(prefix="hv-nm-", dir="/tmp")
    try:
        return run_browser(agent, host, work, short, test_pub, check, failures)
    finally:
        shutil.rmtree(short, ignore_errors=True)


def run_browser(agent, host, work, short, test_pub, check, failures):
    home, data, tmp = (os.path.join(short, d) for d in ("home", "data", "tmp"))
    for d in (home, data, tmp):
        os.makedirs(d)
    # The browser's profile is where the registration links the manifest for Chromium.
    profile = os.path.join(home, ".config", "chromium")
    env = {k: v for k, v in os.environ.items()
           if k not in ("HALVESTA_BUNDLE_DIR", "ORVIK_DATA_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HALVESTA_LOG")}
    env.update(HOME=home, TMPDIR=tmp, HALVESTA_DATA_DIR=data, HALVESTA_STORE_KEY_HEX=secrets.token_hex(32))

    serve = [agent, "serve", "--no-tray", "--data-dir", data, "--port", "0"]
    bundle_version = ""
    if test_pub:
        bundle = os.path.join(work, "bundle")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make-test-bundle"), bundle,
                        "--key-dir", os.path.dirname(test_pub)], check=True, stdout=subprocess.DEVNULL)
        serve += ["--bundle", bundle]
        with open(os.path.join(bundle, "manifest.json")) as f:
            bundle_version = json.load(f)["bundle_version"]

    with open(os.path.join(EXTENSION, "manifest.json")) as f:
        ext_id = extension_id(json.load(f))
    reg = subprocess.run([agent, "register-native-hosts", "--host-path", host, "--chrome-extension-id", ext_id],
                         env=env, capture_output=True, text=True, timeout=60)
    link = os.path.join(profile, "NativeMessagingHosts", HOST_NAME + ".json")
    check("register-native-hosts", reg.returncode == 0 and os.path.isfile(link), (reg.returncode, reg.stderr))

    receiver = Receiver()
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    ext = os.path.join(work, "extension")
    shutil.copytree(EXTENSION, ext, ignore=shutil.ignore_patterns("*.pem"))
    scan_request = {"source": "gmail", "raw_eml_base64": base64.b64encode(MESSAGE).decode()}
    with open(os.path.join(ext, "config.json"), "w") as f:
        json.dump({"receiver": receiver.server_address[1], "scan": scan_request}, f)

    agent_proc = subprocess.Popen(serve, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    browser = None
    posts = {}
    try:
        ready, _, _ = select.select([agent_proc.stdout], [], [], 60)
        line = agent_proc.stdout.readline().decode("utf-8", "replace") if ready else ""
        m = re.match(r"halvesta-agent listening on http://127\.0\.0\.1:(\d+) ", line)
        if not m:
            failures.append(f"the agent did not start: {line!r}")
            return report(failures)
        with open(os.path.join(work, "chromium.log"), "wb") as log:
            browser = subprocess.Popen(
                [CHROMIUM, "--headless=new", "--no-sandbox", f"--user-data-dir={profile}", "--no-first-run",
                 "--enable-logging=stderr", f"--load-extension={ext}", f"--disable-extensions-except={ext}",
                 "about:blank"], stdout=log, stderr=subprocess.STDOUT, env=env)
        posts = receiver.wait_for(("health", "scan"), time.monotonic() + REPLY_WAIT)
        direct_health = get_json(int(m.group(1)), "/v1/health")
    finally:
        if browser is not None:
            check("the browser ends on SIGTERM", stop(browser) == 0, "")
        receiver.shutdown()
        agent_status = stop(agent_proc)
        # The agent's own stderr may be empty or not; only a crash matters here.
        check("the agent ends with status 0", agent_status == 0,
              (agent_status, agent_proc.stderr.read().decode("utf-8", "replace")[-2000:]))

    health, scan = posts.get("health"), posts.get("scan")
    check("health reached the extension", health is not None and "reply" in health, health)
    check("scan reached the extension", scan is not None and "reply" in scan, scan)
    if health and "reply" in health:
        reply = health["reply"]
        # The host relays the agent's answer unchanged, whatever it is.
        check("health reply relays the agent's answer", reply == {"ok": True, **direct_health}, (reply, direct_health))
        body = reply.get("body") or {}
        check("health reply", reply.get("ok") is True and reply.get("status") == 200
              and body.get("status") == "ok" and body.get("contract_version") == "0.5.0"
              and body.get("bundle_version") == bundle_version, reply)
    if scan and "reply" in scan:
        reply = scan["reply"]
        body = reply.get("body") or {}
        if test_pub:
            check("scan reply", reply.get("ok") is True and reply.get("status") == 200
                  and body.get("verdict", {}).get("label") in ("safe", "suspicious", "dangerous")
                  and body.get("model", {}).get("contract_version") == "0.5.0", reply)
        else:
            check("scan reply", reply.get("ok") is True and reply.get("status") == 503
                  and body.get("error") == "model not loaded", reply)

    # Every host ends at the end of its input; nobody kills them once the browser is gone.
    deadline = time.monotonic() + 3
    while host_processes(host, home) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = host_processes(host, home)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    check("no host process is left over", not left, left)
    if failures:
        print_browser_log(os.path.join(work, "chromium.log"))
    return report(failures)


def print_browser_log(path):
    """The browser's lines about extensions and native messaging: why a manifest
    was refused shows only there. The rest is D-Bus noise of a machine without one."""
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = [l for l in f if re.search(r"native|extension|messaging", l, re.IGNORECASE)]
    print(f"{path}, lines about extensions and native messaging:\n" + "".join(lines[-40:]))


def report(failures):
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
