#!/usr/bin/python3
"""The desktop shell end to end, on a private X server (Xvfb) and a private
session bus: serve --window opens the app window, the page loads from the
app's scheme and answers page actions, a fake tray host sees the tray item and
its menu, Activate and a second start raise the window, Quit removes agent.json
and exits 0. A tray host that starts after the agent, or restarts, gets the
item registered again; with a fake desktop portal the "system" theme follows
the portal's colour scheme at run time. Screenshots of every page in light and
dark land in OUT_DIR.

Usage: shell_e2e_test.py AGENT OUT_DIR
Skips (exit 77) when Xvfb or the other desktop tools are not installed.
"""
import json
import os
import signal
import urllib.error
import urllib.request
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = ["overview", "mail", "activity", "model", "settings"]
TOOLS = ["xvfb-run", "Xvfb", "dbus-run-session", "xdotool", "import"]


def outer(agent, out_dir, script=__file__):
    """Runs SCRIPT --inner AGENT OUT_DIR on a private X server and session bus."""
    missing = [t for t in TOOLS if shutil.which(t) is None]
    try:
        subprocess.run(["/usr/bin/python3", "-c", "from gi.repository import Gio"], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        missing.append("python3-gi")
    if missing:
        print("SKIP: the desktop shell test needs " + ", ".join(missing) + " (scripts/install-deps installs them)")
        return SKIP
    home = tempfile.mkdtemp(prefix="hv-shell-", dir="/tmp")
    preload = sanitizer_preload(agent, home)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               NO_AT_BRIDGE="1", GDK_GL="disable", LANG="C.UTF-8")
    if preload:
        env["HALVESTA_TEST_PRELOAD"] = preload
    # The X server outside, the bus inside, so that the bus's services see DISPLAY.
    cmd = ["timeout", "300", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
           "/usr/bin/python3", os.path.abspath(script), "--inner", agent, out_dir]
    try:
        return subprocess.run(cmd, env=env).returncode
    finally:
        shutil.rmtree(home, ignore_errors=True)


def sanitizer_preload(agent, work):
    """For an agent built with the address sanitizer: the regex shim, built now."""
    linked = subprocess.run(["ldd", agent], capture_output=True, text=True).stdout
    if "libasan" not in linked:
        return None
    shim = os.path.join(work, "asan_regex_shim.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "asan_regex_shim.c"), "-ldl"],
                   check=True)
    return shim


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok: " + what, flush=True)


class Host:
    """The fake tray host, driven line by line."""

    def __init__(self, script="fake_tray_host.py", args=(), what="the fake tray host owns the watcher name"):
        self.p = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, script), *args],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(json.loads(self.p.stdout.readline()).get("ready"), what)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait(5)


class Agent:
    def __init__(self, agent, data_dir, log_path, extra_env=None, window=True):
        env = dict(os.environ)
        env.update(HALVESTA_STORE_KEY_HEX="ab" * 32,
                   HALVESTA_LOG="info,halvesta_agent::tray=debug,halvesta_agent::webview_window=debug")
        env.update(extra_env or {})
        preload_into(env)
        self.log_path = log_path
        self.log = open(log_path, "w")
        args = [agent, "serve", "--data-dir", data_dir] + (["--window"] if window else [])
        self.p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log, env=env)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, part, limit=20.0, after=0):
        end = time.time() + limit
        while time.time() < end:
            if part in self.text()[after:]:
                return True
            if self.p.poll() is not None:
                break
            time.sleep(0.1)
        return False

    def mark(self):
        return len(self.text())


def preload_into(env):
    if "HALVESTA_TEST_PRELOAD" in env:
        env["LD_PRELOAD"] = env["HALVESTA_TEST_PRELOAD"]
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"


def x(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def visible_window():
    ids = x("search", "--onlyvisible", "--name", "^Halvesta$")
    return ids[0] if ids else None


def wait_until(fn, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    return None


def shot(wid, path):
    time.sleep(0.4)  # the page repaints after the view arrives
    subprocess.run(["import", "-window", wid, path], check=True)


def brightness(wid, path):
    """The window's mean brightness, 0 (black) to 1 (white), from a screenshot saved at path."""
    subprocess.run(["import", "-window", wid, path], check=True)
    out = subprocess.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


def press(agent, keys, expect, limit=10.0):
    mark = agent.mark()
    wid = visible_window()
    if wid:
        # Keyboard focus follows the pointer without a window manager.
        x("mousemove", "--window", wid, "100", "600")
    x("key", *keys)
    check(agent.wait_log(expect, limit, mark), "the page posted: " + expect)


def visit_pages(agent, wid, theme, out_dir):
    for page in PAGES:
        press(agent, ["Tab", "Return"], "command: Navigate(" + page + ")")
        shot(wid, os.path.join(out_dir, page + "-" + theme + ".png"))


def quit_through_menu(agent, host, data_dir, quit_id):
    check(host.ask("click %d" % quit_id).get("ok"), "the menu's Quit was clicked")
    try:
        code = agent.p.wait(15)
    except subprocess.TimeoutExpired:
        agent.p.kill()
        raise Failure("the agent did not end after Quit")
    check(code == 0, "Quit ends the agent with status 0 (got %s)" % code)
    check(not os.path.exists(os.path.join(data_dir, "agent.json")), "Quit removes agent.json")


def light_run(agent_path, work, out_dir, host):
    data_dir = os.path.join(work, "data-light")
    agent = Agent(agent_path, data_dir, os.path.join(out_dir, "agent-light.log"))
    try:
        item = host.ask("wait-item 20")
        check("item" in item, "the tray item registers with the watcher")
        props = host.ask("props")
        check(props["ToolTip"].startswith("Halvesta: "), "the tooltip reads " + repr(props["ToolTip"]))
        check(props["ItemIsMenu"] is False, "a left click activates, the menu is on the right")
        check(props["pixmaps"] == [[16, 16, 1024], [32, 32, 4096]], "the icon comes at 16 and 32 px")
        check(props["Status"] == "NeedsAttention", "without a model the icon asks for attention")
        menu = host.ask("menu")["items"]
        labels = [m["label"] if m["type"] != "separator" else "-" for m in menu]
        check(labels == ["Open Halvesta", "Pause for 1 hour", "Pair a mail client", "-", "Quit Halvesta"],
              "the menu lists " + repr(labels))
        check(not [m for m in menu if m["label"] == "Pause for 1 hour"][0]["enabled"],
              "pausing is off without a model")
        ids = {m["label"]: m["id"] for m in menu}

        check(agent.wait_log("command: Ready", 30), "the page loaded and posted ready")
        wid = wait_until(visible_window, 15)
        check(wid, "serve --window shows the window once the view reached the page")
        check(agent.wait_log("window: view delivered"), "the bridge took the view")
        visit_pages(agent, wid, "light", out_dir)

        # On the settings page the next control after its nav button is the switch.
        press(agent, ["Tab", "Return"], "command: SetAutostart(on)")
        entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "halvesta-agent.desktop")
        check(wait_until(lambda: os.path.exists(entry)), "the switch writes the autostart entry")
        with open(entry) as f:
            text = f.read()
        check("X-GNOME-Autostart-enabled=true" in text and "serve --shipped-bundle" in text,
              "the entry starts the agent at log-in")

        press(agent, ["Escape"], "command: Hide")
        check(wait_until(lambda: visible_window() is None), "Escape hides the window")
        check(host.ask("activate").get("ok"), "the tray item was activated")
        check(wait_until(visible_window), "Activate shows the window")

        mark = agent.mark()
        check(host.ask("click %d" % ids["Pair a mail client"]).get("ok"), "the menu's Pair was clicked")
        check(agent.wait_log("command: Pair", 10, mark), "Pair reached the shell")
        menu_now = host.ask("menu")["items"]
        check(any(m["label"] == "Pair a mail client" for m in menu_now), "the menu still lists its items")
        shot(wait_until(visible_window), os.path.join(out_dir, "pairing-light.png"))
        check(host.ask("props")["Status"] == "NeedsAttention", "a pairing code on display asks for attention")

        quit_through_menu(agent, host, data_dir, ids["Quit Halvesta"])
    finally:
        if agent.p.poll() is None:
            agent.p.kill()


def dark_run(agent_path, work, out_dir, host):
    data_dir = os.path.join(work, "data-dark")
    # The desktop prefers dark: the page follows it while the app's theme is "system".
    agent = Agent(agent_path, data_dir, os.path.join(out_dir, "agent-dark.log"), {"GTK_THEME": "Adwaita:dark"})
    try:
        check(agent.wait_log("command: Ready", 30), "dark: the page loaded")
        wid = wait_until(visible_window, 15)
        check(wid, "dark: the window is shown")
        visit_pages(agent, wid, "dark", out_dir)
        # Without a window manager, keys reach a window only at its first showing.
        press(agent, ["Escape"], "command: Hide")
        check(wait_until(lambda: visible_window() is None), "dark: Escape hides the window")
        second_env = dict(os.environ, HALVESTA_STORE_KEY_HEX="ab" * 32)
        preload_into(second_env)
        second = subprocess.run([agent_path, "serve", "--window", "--data-dir", data_dir], capture_output=True,
                                text=True, timeout=30, env=second_env)
        check(second.returncode == 0 and "already running" in second.stdout, "a second start exits 0")
        check(wait_until(visible_window), "a second start with --window raises the window")

        host.ask("wait-item 5")
        ids = {m["label"]: m["id"] for m in host.ask("menu")["items"]}
        quit_through_menu(agent, host, data_dir, ids["Quit Halvesta"])
    finally:
        if agent.p.poll() is None:
            agent.p.kill()


def late_tray_host_run(agent_path, work, out_dir):
    """The panel starts after the agent, then restarts: the item registers with
    each new watcher, its tooltip and menu current."""
    data_dir = os.path.join(work, "data-late-host")
    agent = Agent(agent_path, data_dir, os.path.join(out_dir, "agent-late-host.log"), window=False)
    try:
        check(agent.wait_log("continuing without a tray icon until one starts", 20),
              "late host: with no watcher the agent says so and runs on")
        time.sleep(3)
        host = Host()
        try:
            check("item" in host.ask("wait-item 5"), "late host: the item registers with a watcher that starts later")
            props = host.ask("props")
            check(props["ToolTip"].startswith("Halvesta: ") and props["ToolTip"] != "Halvesta: starting",
                  "late host: the tooltip is current: " + repr(props["ToolTip"]))
            check(props["Status"] == "NeedsAttention", "late host: the status is current")
        finally:
            host.close()
        host = Host(what="the restarted tray host owns the watcher name")
        try:
            check("item" in host.ask("wait-item 5"), "late host: the item registers again after a restart")
            labels = [m["label"] for m in host.ask("menu")["items"] if m["type"] != "separator"]
            check(labels == ["Open Halvesta", "Pause for 1 hour", "Pair a mail client", "Quit Halvesta"],
                  "late host: the restarted host reads the menu " + repr(labels))
            ids = {m["label"]: m["id"] for m in host.ask("menu")["items"]}
            quit_through_menu(agent, host, data_dir, ids["Quit Halvesta"])
        finally:
            host.close()
    finally:
        if agent.p.poll() is None:
            agent.p.kill()


def portal_run(agent_path, work, out_dir, host):
    """No GNOME schema and no GTK_THEME: the desktop portal decides, and its
    SettingChanged reaches the page and the tray icon without a restart."""
    data_dir = os.path.join(work, "data-portal")
    no_schemas = os.path.join(work, "no-schemas")
    os.makedirs(no_schemas, exist_ok=True)
    portal = Host("fake_portal.py", ["1"], "the fake portal owns org.freedesktop.portal.Desktop")
    os.environ.pop("GTK_THEME", None)
    agent = Agent(agent_path, data_dir, os.path.join(out_dir, "agent-portal.log"),
                  {"GSETTINGS_SCHEMA_DIR": no_schemas, "GSETTINGS_BACKEND": "memory"})
    try:
        check(agent.wait_log("command: Ready", 30), "portal: the page loaded")
        wid = wait_until(visible_window, 15)
        check(wid, "portal: the window is shown")
        scratch = os.path.join(work, "portal-scratch.png")
        check(wait_until(lambda: brightness(wid, scratch) < 0.35, 5),
              "portal: the window opens dark while the portal prefers dark")
        shot(wid, os.path.join(out_dir, "portal-dark.png"))
        check(portal.ask("reads")["reads"] >= 1, "portal: the agent read the portal")
        host.ask("wait-item 5")
        dark_icon = host.ask("props")["pixmap_digest"]

        mark = agent.mark()
        check(portal.ask("set 2").get("ok"), "portal: the desktop switched to light")
        check(wait_until(lambda: brightness(wid, scratch) > 0.6, 3), "portal: the page turned light within 3 s")
        shot(wid, os.path.join(out_dir, "portal-light.png"))
        check(agent.wait_log("the desktop prefers a light colour scheme", 3, mark), "portal: the shell took the change")
        check(wait_until(lambda: host.ask("props")["pixmap_digest"] != dark_icon, 3),
              "portal: the tray icon changed to its light-theme image")
        ids = {m["label"]: m["id"] for m in host.ask("menu")["items"]}
        quit_through_menu(agent, host, data_dir, ids["Quit Halvesta"])
    finally:
        if agent.p.poll() is None:
            agent.p.kill()
        portal.close()


def open_app_run(agent_path, work, out_dir):
    """Started without --window: the first show request opens the window, here
    through the local API; SIGTERM then stops the agent as Quit does."""
    data_dir = os.path.join(work, "data-api")
    agent = Agent(agent_path, data_dir, os.path.join(out_dir, "agent-api.log"), window=False)
    try:
        runtime_file = os.path.join(data_dir, "agent.json")
        check(wait_until(lambda: os.path.exists(runtime_file), 20), "api: agent.json is written")
        with open(runtime_file) as f:
            port = json.load(f)["port"]
        with open(os.path.join(data_dir, "native-host.token")) as f:
            token = f.read().strip()
        time.sleep(1)
        check(visible_window() is None, "api: without --window nothing is shown")
        request = urllib.request.Request("http://127.0.0.1:%d/v1/open-app" % port, data=b"", method="POST",
                                         headers={"Authorization": "Bearer " + token})
        try:
            status = urllib.request.urlopen(request, timeout=10).status
        except urllib.error.HTTPError as e:
            status = e.code
        check(status == 200, "api: open-app answers 200 (got %d)" % status)
        check(wait_until(visible_window, 20), "api: open-app opens the window")
        agent.p.send_signal(signal.SIGTERM)
        code = agent.p.wait(15)
        check(code == 0, "api: SIGTERM ends the agent with status 0 (got %s)" % code)
        check(not os.path.exists(runtime_file), "api: SIGTERM removes agent.json")
    finally:
        if agent.p.poll() is None:
            agent.p.kill()


def inner(agent_path, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="hv-shell-data-", dir="/tmp")
    host = None
    started = time.time()
    try:
        late_tray_host_run(agent_path, work, out_dir)
        host = Host()
        light_run(agent_path, work, out_dir, host)
        dark_run(agent_path, work, out_dir, host)
        portal_run(agent_path, work, out_dir, host)
        open_app_run(agent_path, work, out_dir)
    except Failure as e:
        print("FAILED: " + str(e), flush=True)
        for name in ("agent-late-host.log", "agent-light.log", "agent-dark.log", "agent-portal.log", "agent-api.log"):
            path = os.path.join(out_dir, name)
            if os.path.exists(path):
                print("---- " + name, flush=True)
                with open(path, errors="replace") as f:
                    print(f.read()[-4000:], flush=True)
        return 1
    finally:
        if host is not None:
            host.close()
        shutil.rmtree(work, ignore_errors=True)
    print("all checks passed in %.1f s; screenshots in %s" % (time.time() - started, out_dir), flush=True)
    return 0


def main(inner_run, script, doc):
    """SCRIPT AGENT OUT_DIR runs itself again as SCRIPT --inner AGENT OUT_DIR
    inside the private desktop, where INNER_RUN(AGENT, OUT_DIR) does the work."""
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        return inner_run(sys.argv[2], sys.argv[3])
    if len(sys.argv) != 3:
        print(doc)
        return 2
    return outer(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), script)


if __name__ == "__main__":
    sys.exit(main(inner, __file__, __doc__))
