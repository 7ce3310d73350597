#!/usr/bin/env python3
"""GUI tests of the real kestrum executable.

Runs under `xvfb-run -a dbus-run-session -- ...`: a private X server and a
private session bus. A fake StatusNotifier host (fake_tray_host.py) stands in
for the desktop's tray where a case needs one; the tray menu is driven through
the indicator's dbusmenu on the session bus, as a tray host does. Windows are
found by title with xdotool. Every wait polls a condition against a deadline.

Usage: shell_test.py --kestrum PATH --x11-close PATH --x11-class PATH --tray-host PATH --stand-in PATH CASE
"""
import argparse
import glob
import json
import math
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import IDENT, write_config  # noqa: E402
from mqtt_servers import MqttServers  # noqa: E402
from polling import eventually  # noqa: E402
from proc_status import Peak, rss_kib, stat_fields, status_value, thread_count  # noqa: E402

TITLE = "Orvana GPS Kestrum"
DEADLINE = 30.0
WATCHER = "org.kde.StatusNotifierWatcher"


class Failure(Exception):
    pass


def wait_for(condition, what, timeout=DEADLINE):
    return eventually(condition, timeout, what, interval=0.05, error=Failure)


def check(condition, message):
    if not condition:
        raise Failure(message)


class Desktop:
    """One test's desktop: a temporary HOME, an optional tray host, the app."""

    def __init__(self, opts, tray):
        self.opts = opts
        self.home = tempfile.mkdtemp(prefix="kestrum-e2e-")
        self.env = dict(os.environ)
        self.env["HOME"] = self.home
        # The application's reader monitor must not reach a pcscd that a PC/SC
        # test runs at the same time: point the client library nowhere.
        self.env["PCSCLITE_CSOCK_NAME"] = os.path.join(self.home, "no-pcscd")
        for var in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
            self.env.pop(var, None)
        self.apps = []
        self.tray_host = None
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        if tray:
            self.start_tray_host(tray)

    # ---- processes ----
    def start_tray_host(self, kind):
        extra = ["--no-host"] if kind == "watcher-only" else []
        self.tray_host = subprocess.Popen([sys.executable, self.opts.tray_host, *extra], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, env=self.env)
        ready, _, _ = select.select([self.tray_host.stdout], [], [], DEADLINE)
        check(ready and self.tray_host.stdout.readline().strip() == b"ready", "the fake tray host did not start")

    def launch(self, *args, env=None):
        app = subprocess.Popen([self.opts.kestrum, *args], env={**self.env, **(env or {})}, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=self.home)
        self.apps.append(app)
        return app

    def exit_status(self, app, what):
        try:
            app.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"timed out after {DEADLINE:.0f} s waiting for {what}")
        return app.returncode

    def close(self):
        for app in self.apps:
            if app.poll() is None:
                app.kill()
                app.wait(timeout=DEADLINE)
        if self.tray_host and self.tray_host.poll() is None:
            self.tray_host.terminate()
            try:
                self.tray_host.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.tray_host.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    # ---- windows ----
    def windows(self, visible_only):
        cmd = ["xdotool", "search"]
        if visible_only:
            cmd.append("--onlyvisible")
        cmd += ["--name", f"^{TITLE}$"]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=DEADLINE)
        return [line for line in out.stdout.split() if line]

    def wait_visible(self):
        return wait_for(lambda: self.windows(True), "the window to be visible")[0]

    def wait_hidden(self):
        wait_for(lambda: not self.windows(True), "the window to be hidden")

    def geometry(self, window):
        out = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True, text=True,
                             timeout=DEADLINE).stdout
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("Geometry:"):
                return line.split(":", 1)[1].strip()
        return None

    def request_close(self, window):
        subprocess.run([self.opts.x11_close, window], check=True, timeout=DEADLINE)

    def wm_class(self, window):
        """The window's WM_CLASS: (instance name, class)."""
        out = subprocess.run([self.opts.x11_class, window], capture_output=True, text=True, check=True,
                             timeout=DEADLINE).stdout.split("\n")
        return out[0], out[1]

    # ---- tray, through the session bus ----
    def tray_items(self):
        reply = self.bus.call_sync(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def wait_tray_item(self):
        item = wait_for(self.tray_items, "the tray icon to register")[0]
        slash = item.index("/")
        return item[:slash], item[slash:]

    def tray_menu(self):
        name, path = self.wait_tray_item()
        reply = self.bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        menu_path = reply.unpack()[0]
        layout = self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                                    None).unpack()[1]
        entries = {}
        for child_id, props, _children in layout[2]:
            label = props.get("label", "").replace("_", "")
            entries[label] = child_id
        return name, menu_path, entries

    def tray_labels(self):
        return list(self.tray_menu()[2].keys())

    def tray_click(self, label):
        name, menu_path, entries = self.tray_menu()
        check(label in entries, f"no tray menu item {label!r} in {list(entries)}")
        self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (entries[label], "clicked", GLib.Variant("i", 0), 0)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)


def expect_exit_zero(desk, app, what):
    status = desk.exit_status(app, what)
    check(status == 0, f"{what}: exit status {status}, stderr: {app.stderr.read().decode(errors='replace')}")


# ---- cases ---------------------------------------------------------------------

def case_window_shown(desk):
    app = desk.launch()
    window = desk.wait_visible()
    check(len(desk.windows(False)) == 1, "more than one window")
    geometry = wait_for(lambda: desk.geometry(window), "the window geometry")
    check(geometry == "700x700", f"window size is {geometry}, expected 700x700")
    # The window belongs to the application on the desktop: it carries the
    # application's name and class, not those of the program that draws it.
    check(desk.wm_class(window) == ("kestrum", "Kestrum"),
          f"the window's WM_CLASS is {desk.wm_class(window)}, expected the application's ('kestrum', 'Kestrum')")
    check(desk.tray_host is None, "this case runs without a tray")
    app.send_signal(signal.SIGTERM)
    expect_exit_zero(desk, app, "exit after SIGTERM")


def case_second_launch_refused(desk):
    first = desk.launch()
    window = desk.wait_visible()
    desk.request_close(window)  # hidden to the tray
    desk.wait_hidden()
    second = desk.launch()
    expect_exit_zero(desk, second, "the second launch to end")
    check(second.stdout.read() == b"", "the second launch wrote to standard output")
    check(second.stderr.read() == b"", "the second launch wrote to standard error")
    desk.wait_visible()
    check(first.poll() is None, "the first instance ended")
    check(len(desk.windows(False)) == 1, f"expected one window, found {desk.windows(False)}")
    # Only the running instance logs: one launch banner, and its note of the second launch.
    log_path = os.path.join(desk.home, "Documents", "vqt", "log.txt")
    wait_for(lambda: "Second instance launch blocked; focusing the existing window." in open(log_path).read(),
             "the running instance to log the second launch")
    log = open(log_path).read()
    check(log.count("-== Application is launched ==-") == 1, "the second launch wrote to the log")
    first.send_signal(signal.SIGTERM)
    expect_exit_zero(desk, first, "exit after SIGTERM")


# The command line read before anything starts: (arguments, exit status,
# texts on standard output, texts on standard error); the other stream stays empty.
COMMAND_LINE_ROWS = [
    (["--help"], 0, ["Usage:", "kestrum [OPTION", "-h, --help", "--minimized", "VQT_LOG"], []),
    (["-h"], 0, ["Usage:", "--minimized"], []),
    (["--minimized", "--help"], 0, ["Usage:", "--minimized"], []),
    (["--no-such-option"], 2, [], ["kestrum: Unknown option --no-such-option", 'Run "kestrum --help"']),
    (["--Minimized"], 2, [], ["Unknown option --Minimized"]),
    (["--minimized=1"], 2, [], ["kestrum: option --minimized takes no value", 'Run "kestrum --help"']),
    (["--help="], 2, [], ["option --help takes no value"]),
    (["--minimized", "extra"], 2, [], ['unexpected argument "extra"']),
    (["--", "--help"], 2, [], ['unexpected argument "--help"']),
]


def check_command_line_rows(desk, env, home=None):
    """Runs every row and checks its output; nothing may appear in `home` (when given)."""
    for args, status, out_texts, err_texts in COMMAND_LINE_ROWS:
        run = subprocess.run([desk.opts.kestrum, *args], env=env, cwd=home or desk.home, capture_output=True, text=True,
                             timeout=DEADLINE)
        what = f"kestrum {' '.join(args)}"
        check(run.returncode == status, f"{what}: exit status {run.returncode}, expected {status}; "
                                        f"stdout {run.stdout!r}, stderr {run.stderr[-2000:]!r}")
        for stream, texts, name in ((run.stdout, out_texts, "output"), (run.stderr, err_texts, "error")):
            check(bool(stream) == bool(texts), f"{what}: standard {name} is {stream[-2000:]!r}")
            for text in texts:
                check(text in stream, f"{what}: no {text!r} on standard {name}: {stream!r}")
        if home:
            made = [os.path.join(root, name) for root, dirs, files in os.walk(home) for name in dirs + files]
            check(not made, f"{what}: the application started, it made {made}")


def case_help_and_refused_options(desk):
    # No instance, and neither a display nor a session bus: the command line
    # is answered before anything starts, in a HOME of its own that stays empty.
    alone = tempfile.mkdtemp(prefix="kestrum-e2e-alone-")
    try:
        env = {k: v for k, v in desk.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        check_command_line_rows(desk, {**env, "HOME": alone}, home=alone)
    finally:
        shutil.rmtree(alone, ignore_errors=True)

    # With an instance running (hidden to the tray): the same answers, and the
    # instance hears of none of them.
    first = desk.launch("--minimized")
    desk.wait_tray_item()
    wait_for(lambda: running(first) and [l for l in log_lines(desk) if "-== Application is launched ==-" in l],
             "the instance to start")
    check_command_line_rows(desk, desk.env)
    # A plain second start does reach it; a launch that had reached it would
    # have been logged before that launch ended, so before this one.
    second = desk.launch()
    expect_exit_zero(desk, second, "the second launch to end")
    blocked = "Second instance launch blocked"
    wait_for(lambda: [l for l in log_lines(desk) if blocked in l], "the instance to log the second launch")
    count = sum(blocked in l for l in log_lines(desk))
    check(count == 1, f"the instance logged {count} second launches, expected only the plain one")
    desk.tray_click("Quit")
    expect_exit_zero(desk, first, "exit after Quit")


def case_minimized_with_tray_hides(desk):
    app = desk.launch("--minimized")
    desk.wait_tray_item()
    # The tray is built before the window. A window created hidden has no
    # process (and so nothing on the display) until it is first shown; its
    # absence can only be shown by watching a bounded while.
    end = time.monotonic() + 3.0
    while time.monotonic() < end:
        check(not desk.windows(False), "the window is on the display although started minimized with a tray")
        time.sleep(0.1)
    check(desk.tray_labels() == ["Show Window", "Quit"], f"tray menu is {desk.tray_labels()}")
    desk.tray_click("Show Window")
    desk.wait_visible()
    desk.tray_click("Quit")
    expect_exit_zero(desk, app, "exit after Quit")


def case_minimized_without_tray_shows(desk):
    app = desk.launch("--minimized")
    desk.wait_visible()
    app.send_signal(signal.SIGTERM)
    expect_exit_zero(desk, app, "exit after SIGTERM")


def case_minimized_without_tray_host_shows(desk):
    # A watcher without a registered host is no tray: the window must stay reachable.
    app = desk.launch("--minimized")
    window = desk.wait_visible()
    check(desk.tray_items() == [], "a tray icon was built without a tray host")
    desk.request_close(window)
    expect_exit_zero(desk, app, "exit after closing the window without a tray")


def case_close_with_tray_hides(desk):
    app = desk.launch()
    window = desk.wait_visible()
    desk.wait_tray_item()
    desk.request_close(window)
    desk.wait_hidden()
    check(app.poll() is None, "the application ended when its window was closed with a tray")
    check(desk.windows(False) == [window], "the window was destroyed instead of hidden")
    desk.tray_click("Show Window")
    desk.wait_visible()
    app.send_signal(signal.SIGINT)
    expect_exit_zero(desk, app, "exit after SIGINT")


def case_close_without_tray_exits(desk):
    app = desk.launch()
    window = desk.wait_visible()
    desk.request_close(window)
    expect_exit_zero(desk, app, "exit after closing the window without a tray")


def case_tray_quit_exits(desk):
    app = desk.launch()
    desk.wait_visible()
    desk.tray_click("Quit")
    expect_exit_zero(desk, app, "exit after Quit")


def case_sigterm_exits(desk):
    for sig in (signal.SIGTERM, signal.SIGINT):
        app = desk.launch()
        desk.wait_visible()
        app.send_signal(sig)
        expect_exit_zero(desk, app, f"exit after {sig.name}")
        wait_for(lambda: not desk.windows(False), "the window to go away")


def engine_processes(pid):
    """The window's process and the web engine's processes below `pid`: {pid: name}."""
    children = {}
    for entry in os.listdir("/proc"):
        fields = stat_fields(entry) if entry.isdigit() else None
        if fields:
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = {}, list(children.get(pid, []))
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("WebKit") or name == "kestrum-window":
            found[p] = name
    return found


def open_files(pid):
    """Where the open descriptors of the process `pid` lead."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return found


def engine_libraries(pid):
    """The web engine's libraries mapped into the process `pid`."""
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split()[-1] for line in f
                       if "libwebkit2gtk" in line or "libjavascriptcoregtk" in line})


def web_process_pids(pid):
    return sorted(p for p, name in engine_processes(pid).items() if name.startswith("WebKitWebProces"))


def log_lines(desk):
    try:
        with open(os.path.join(desk.home, "Documents", "vqt", "log.txt"), errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def page_loads(desk):
    return [i for i, line in enumerate(log_lines(desk)) if "frontend-loaded: payload=" in line]


def replayed_after(desk, load_index):
    """The events the program sent after the page's load at `load_index`."""
    sent = []
    for line in log_lines(desk)[load_index + 1:]:
        if "has been sent" in line:
            sent.append(line.split("'")[1])
        elif "Global config server emitted successfully." in line:  # sent by its own emitter
            sent.append("global-config-server")
    return sent


def case_hidden_window_releases_web_engine(desk):
    # Two registered cards, so that the page has cards to be sent; the server
    # address points at a closed port. A short release delay: what is released
    # does not depend on it.
    write_config(desk.home, 1, cards={"DRV0000000000001": ("0102030405060708", "First"),
                                      "DRV0000000000002": ("", "Second")})
    app = desk.launch("--minimized", env={"KESTRUM_TEST_WEB_VIEW_RELEASE_MS": "1000", "VQT_LOG": "debug"})
    desk.wait_tray_item()
    # A window that nobody has seen has no process and no page: neither the
    # window program nor the web engine starts. (Their absence can only be
    # shown by watching a bounded while.)
    end = time.monotonic() + 3.0
    while time.monotonic() < end:
        check(not engine_processes(app.pid), f"the web engine runs for a hidden window: {engine_processes(app.pid)}")
        time.sleep(0.1)
    check(page_loads(desk) == [], "a page loaded in the hidden window")

    desk.tray_click("Show Window")
    window = desk.wait_visible()
    first = wait_for(lambda: web_process_pids(app.pid), "a web process for the shown window")
    check("kestrum-window" in engine_processes(app.pid).values(),
          f"the window is not in a process of its own: {engine_processes(app.pid)}")
    # The application itself never loads the web engine: the window program does.
    check(engine_libraries(app.pid) == [], f"the application loaded the web engine: {engine_libraries(app.pid)}")
    # The window program inherits nothing of the application but its channel:
    # not the log or configuration files it has open.
    window_pid = [p for p, name in engine_processes(app.pid).items() if name == "kestrum-window"][0]
    app_files = open_files(app.pid)
    check(any(f.startswith(desk.home) for f in app_files), f"the application holds none of its files: {app_files}")
    inherited = [f for f in open_files(window_pid) if f.startswith(desk.home)]
    check(inherited == [], f"the window process holds the application's files: {inherited}")
    loads = wait_for(lambda: page_loads(desk), "the page to load")
    # The page asks for the state, and the program sends it all.
    wait_for(lambda: "app-connection-status" in replayed_after(desk, loads[0]), "the state to be sent to the page")
    sent = replayed_after(desk, loads[0])
    for event in ("global-config-server", "app-connection-status"):
        check(event in sent, f"{event!r} was not sent after the page loaded: {sent}")
    check(sent.count("global-card-config-updated") == 2, f"the two cards were not sent after the page loaded: {sent}")

    # Closed to the tray: after the delay the view goes, and with it every process of the engine.
    desk.request_close(window)
    desk.wait_hidden()
    wait_for(lambda: not engine_processes(app.pid),
             "the window's process and the web engine to end after the window was hidden")
    check(app.poll() is None, "the application ended when its window was hidden")

    # Shown again: a new page in a new web process, which gets the whole state again.
    desk.tray_click("Show Window")
    desk.wait_visible()
    second = wait_for(lambda: web_process_pids(app.pid), "a web process for the window shown again")
    check(not set(first) & set(second), f"the web process was not new: {first} then {second}")
    loads = wait_for(lambda: (lambda l: l if len(l) == 2 else None)(page_loads(desk)), "the page to load again")
    wait_for(lambda: "app-connection-status" in replayed_after(desk, loads[1]), "the state to be sent again")
    sent = replayed_after(desk, loads[1])
    check("global-config-server" in sent, f"the settings were not sent again: {sent}")
    check(sent.count("global-card-config-updated") == 2, f"the two cards were not sent again: {sent}")

    engine = engine_processes(app.pid)
    desk.tray_click("Quit")
    expect_exit_zero(desk, app, "exit after Quit")
    wait_for(lambda: not [p for p in engine if os.path.exists(f"/proc/{p}")],
             f"the engine's processes {engine} to end with the application")


def window_process_pid(app):
    pids = [p for p, name in engine_processes(app.pid).items() if name == "kestrum-window"]
    return pids[0] if len(pids) == 1 else None


def case_window_process_dies_and_returns(desk):
    app = desk.launch(env={"VQT_LOG": "debug"})
    desk.wait_visible()
    wait_for(lambda: page_loads(desk), "the page to load")
    first = wait_for(lambda: window_process_pid(app), "the window's process")

    # The window's process dies: the application goes on without a window,
    # and says so in its log.
    os.kill(first, signal.SIGKILL)
    wait_for(lambda: not desk.windows(False), "the dead process's window to leave the display")
    wait_for(lambda: [l for l in log_lines(desk) if f"the window process {first} is gone" in l],
             "the log to tell that the window's process is gone")
    check(app.poll() is None, "the application ended with its window's process")
    check(desk.tray_labels() == ["Show Window", "Quit"], f"tray menu is {desk.tray_labels()}")

    # Shown again: a new process, a new page that gets the state.
    desk.tray_click("Show Window")
    desk.wait_visible()
    second = wait_for(lambda: window_process_pid(app), "a new window process")
    check(second != first, "the dead window process was reused")
    loads = wait_for(lambda: (lambda l: l if len(l) == 2 else None)(page_loads(desk)), "the page to load again")
    wait_for(lambda: "app-connection-status" in replayed_after(desk, loads[1]), "the state to be sent again")

    # The application dies: the window and the engine go with it.
    engine = engine_processes(app.pid)
    check(engine, "no window or engine process while the window is shown")
    app.kill()
    app.wait(timeout=DEADLINE)
    wait_for(lambda: not [p for p in engine if os.path.exists(f"/proc/{p}")],
             f"the window's and engine's processes {engine} to end with the killed application")
    wait_for(lambda: not desk.windows(False), "the window to leave the display")


# ---- what the window shows when it appears -------------------------------------------

def page_showings(path):
    """What the page showed from each mapping of the window on, in order: one
    list of readings of its shown text per mapping (KESTRUM_TEST_PAGE_SAMPLES)."""
    showings = []
    for line in read_lines(path):
        entry = json.loads(line)
        if "mapped" in entry:
            showings.append([])
        elif showings:
            showings[-1].append(entry.get("text"))
    return showings


def check_shown_from_mapping(path, index, shown, never):
    """The page read back at the window's mapping number `index` and for a
    second after it shows every text of `shown` and none of `never`."""
    readings = wait_for(lambda: (lambda s: s[index] if len(s) > index and len(s[index]) >= 50 else None)(
        page_showings(path)), f"a second of readings of the page from mapping {index + 1} on")
    for i, text in enumerate(readings):
        missing = [t for t in shown if text is None or t not in text]
        wrong = [t for t in never if text is not None and t in text]
        if missing or wrong:
            raise Failure(f"mapping {index + 1}, reading {i} ({i * 20} ms after the mapping): the page shows "
                          f"{wrong or 'none of ' + repr(missing)} instead of its state: {text!r}")


def case_window_appears_with_its_state(desk):
    # The application is connected and has saved cards. The window, shown at
    # start-up and shown again once its process was released, appears with
    # that state: never with the page's empty state ("Server disconnected",
    # "Saved cards (0)") nor without its page, from the moment it is mapped.
    servers = MqttServers()
    try:
        port = servers.broker("a")
        write_config(desk.home, port, cards={"DRV0000000000001": ("0102030405060708", "First"),
                                             "DRV0000000000002": ("", "Second")})
        samples = os.path.join(desk.home, "page-samples")
        # The window is shown as it is once its page has not shown the state
        # 4 s after the show (e2e.shell.window_state checks that deadline). On
        # a machine loaded by other tests a page can take longer than that to
        # start; this case is about the window that waits for its state, so
        # its deadline is out of the way.
        app = desk.launch(env={"KESTRUM_TEST_WEB_VIEW_RELEASE_MS": "300", "KESTRUM_TEST_PAGE_SAMPLES": samples,
                               "KESTRUM_TEST_WINDOW_STATE_MS": "60000"})
        window = desk.wait_visible()
        # At start-up the saved cards are known before the page loads; the
        # server connection may still be on its way.
        check_shown_from_mapping(samples, 0, ["Saved cards (2)"], ["Saved cards (0)"])
        check(servers.wait("a", f"from/{IDENT}/$connected", DEADLINE) is not None,
              "the application did not connect to the broker")

        desk.request_close(window)
        desk.wait_hidden()
        wait_for(lambda: not engine_processes(app.pid), "the window's process to end after the window was hidden")
        desk.tray_click("Show Window")
        desk.wait_visible()
        check_shown_from_mapping(samples, 1, ["Server connected", "Saved cards (2)"],
                                 ["Server disconnected", "Saved cards (0)"])
        desk.tray_click("Quit")
        expect_exit_zero(desk, app, "exit after Quit")
    finally:
        servers.close()


# ---- a window program that misbehaves --------------------------------------------
# The window's process is outside input to the application: a stand-in
# (stand_in_window.py) plays a broken or hostile one. Whatever it does, the
# application keeps running, its tray answers, and Quit ends it with status 0.

# The liveness deadline the application gets in the cases about liveness
# (test builds): a process that does not answer within it (three times as
# long at its start) is ended. The other cases keep the application's own.
ANSWER_MS = 1500
SHORT_DEADLINE = {"KESTRUM_TEST_WINDOW_ANSWER_MS": str(ANSWER_MS)}
NOT_ANSWERING = "does not answer"


def launch_with_stand_in(desk, mode, args=(), env=None):
    folder = os.path.join(desk.home, "stand-in")
    os.makedirs(folder, exist_ok=True)
    app = desk.launch(*args, env={"KESTRUM_TEST_WINDOW_PROGRAM": desk.opts.stand_in, "STAND_IN_MODE": mode,
                                  "STAND_IN_DIR": folder, **(env or {})})
    return app, folder


def alive(pid):
    """Whether process `pid` runs (a zombie that nobody reaped does not)."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in "ZX"


def stand_in_children(folder):
    """The children that the stand-ins started (STAND_IN_CHILD=1): {stand-in's process id: child's}."""
    return dict(tuple(int(pid) for pid in line.split()) for line in read_lines(os.path.join(folder, "children")))


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def running(app):
    """Fails at once when kestrum has ended, with its status and the end of its standard error."""
    if app.poll() is not None:
        raise Failure(f"kestrum ended with status {app.returncode}: "
                      f"{app.stderr.read().decode(errors='replace')[-2000:]}")
    return True


def wait_running(app, condition, what, timeout=DEADLINE):
    return wait_for(lambda: running(app) and condition(), what, timeout)


def tray_answers(desk, app):
    """The tray menu answers (GetLayout on the session bus, within its 5 s call limit); its duration in s."""
    running(app)
    start = time.monotonic()
    try:
        labels = desk.tray_labels()
    except GLib.Error as error:
        raise Failure(f"the tray menu did not answer: {error.message}")
    check(labels == ["Show Window", "Quit"], f"tray menu is {labels}")
    return time.monotonic() - start


def quit_promptly(desk, app, within=15.0):
    start = time.monotonic()
    desk.tray_click("Quit")
    try:
        app.wait(timeout=within)
    except subprocess.TimeoutExpired:
        raise Failure(f"kestrum still runs {within:.0f} s after Quit")
    # Its standard error only when it failed: a process that outlives it may
    # hold the pipe open.
    if app.returncode != 0:
        raise Failure(f"exit after Quit: status {app.returncode}, "
                      f"stderr: {app.stderr.read().decode(errors='replace')[-2000:]}")
    return time.monotonic() - start


def warnings(desk, text):
    return [line for line in log_lines(desk) if " WARN " in line and text in line]


def log_time(line):
    """When a line of the log was written: seconds since the epoch, to the millisecond."""
    return time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) + int(line[20:23]) / 1000


def stand_in_bad_types(desk, app, folder):
    # Lines whose type member is a number, null, an array, an object or a
    # boolean, commands without a usable id or name: each is refused, and the
    # channel goes on: the sound command that follows is answered.
    answers = wait_running(app, lambda: [json.loads(l) for l in read_lines(os.path.join(folder, "answers"))
                                         if json.loads(l).get("id") == 3], "the answer to the sound command")
    check(answers[0]["ok"] is True and isinstance(answers[0]["value"], bool), f"the sound command got {answers}")
    # A command with a usable id gets one answer even when it is refused (no
    # name, arguments that are not an object, an unknown name whose echo
    # would make the answer longer than a line may be); one without gets none.
    answers = [json.loads(l) for l in read_lines(os.path.join(folder, "answers"))]
    all_answers = sorted((a["id"], a["ok"]) for a in answers)
    check(all_answers == [(1, False), (2, False), (3, True), (4, False)],
          f"unexpected answers: {[(i, ok) for i, ok in all_answers]}")
    unknown = [a["error"] for a in answers if a["id"] == 4][0]
    check(unknown.startswith("unknown command xxx") and len(unknown) < 1000,
          f"the unknown command's answer is {len(unknown)} bytes: {unknown[:80]!r}")
    check(len(read_lines(os.path.join(folder, "starts"))) == 1, "the window program was restarted")
    # Refusals at this pace are each logged (only a flood of them is counted):
    # six lines had a type that is not a text.
    refused = warnings(desk, "refused")
    kinds = [line for line in refused if "is refused: its type is not a text" in line]
    check(len(kinds) == 6, f"the refused types were not each logged: {refused}")


def stand_in_deep_lines(desk, app, folder):
    # Each variant of a line nested far too deep (in a page event's payload,
    # a command's id or arguments, a message of an ignored type) is refused
    # before it is copied: the window process that sent it is ended, the next
    # "Show Window" starts another, which sends the next variant.
    peak = Peak(app.pid, rss_kib)
    variants = 5
    for i in range(variants):
        starts = wait_running(app, lambda: (lambda s: s if len(s) == i + 1 else None)(
            read_lines(os.path.join(folder, "starts"))), f"window program start {i + 1}")
        pid = starts[-1]
        wait_running(app, lambda: [l for l in warnings(desk, f"window process {pid}") if "nested" in l],
                     f"the deep line of variant {i} to be refused")
        wait_running(app, lambda: not os.path.exists(f"/proc/{pid}"), f"window process {pid} to end")
        tray_answers(desk, app)
        if i + 1 < variants:
            desk.tray_click("Show Window")
    high = peak.stop() / 1024
    check(high < 150, f"kestrum's resident memory reached {high:.0f} MB")
    print(f"deep lines: kestrum's peak resident memory {high:.0f} MB")


# During the flood the tray must answer; kestrum's resident memory must stay
# below this bound (it holds at most one line being read, the commands it
# still answers and what the window program has not yet read).
FLOOD_SECONDS = 6.0
FLOOD_RSS_MB = 150


def stand_in_flood(desk, app, folder):
    flood_path = os.path.join(folder, "flood")

    def progress():
        lines = read_lines(flood_path)
        return tuple(int(x) for x in lines[0].split()) if lines else (0, 0)

    wait_running(app, lambda: read_lines(os.path.join(folder, "starts")), "the window program to start")
    peak = Peak(app.pid, rss_kib)
    first = progress()
    samples, failures = [], []
    end = time.monotonic() + FLOOD_SECONDS
    while time.monotonic() < end:
        try:
            samples.append(tray_answers(desk, app))
        except Failure as failure:
            failures.append(str(failure))
        time.sleep(0.2)
    last = progress()
    high = peak.stop() / 1024
    print(f"flood: {last[0] - first[0]} answers during {FLOOD_SECONDS:.0f} s ({last[1]} refused in all); "
          f"tray menu answered {len(samples)} of {len(samples) + len(failures)} times"
          f"{f', slowest {max(samples) * 1000:.0f} ms' if samples else ''}; "
          f"kestrum's peak resident memory {high:.0f} MB")
    check(not failures, f"the tray menu did not answer {len(failures)} of {len(samples) + len(failures)} times "
                        f"during the flood: {failures[0] if failures else ''}")
    check(high < FLOOD_RSS_MB, f"kestrum's resident memory reached {high:.0f} MB during the flood")
    # The flood went on, and was answered, while the tray answered.
    check(last[0] - first[0] > 1000, f"the window program's commands were not answered during the flood: "
                                     f"{first} then {last}")
    # Beyond the bound of commands waiting for an answer, the window program gets refusals, never silence.
    check(last[1] > 0, f"no command of the flood was refused: {last}")
    check(len(read_lines(os.path.join(folder, "starts"))) == 1, "the flooding window program was restarted")
    # The refusals do not fill the log: they are logged up to the budget of their
    # place with the window program (its burst, then its pace), the rest counted.
    refused = warnings(desk, "refused")
    seconds = math.ceil(log_time(refused[-1]) - log_time(refused[0])) + 1 if refused else 0
    check(line_bytes(refused) <= place_bytes(seconds),
          f"{len(refused)} log lines of {line_bytes(refused)} bytes for the refused commands of the flood in "
          f"{seconds} s (at most {place_bytes(seconds):.0f} bytes): {refused[:2]}")
    # Quit follows while the flood goes on.


def running_stand_ins(app):
    """The stand-ins that kestrum runs now as its window program: their process ids."""
    found = []
    for entry in os.listdir("/proc"):
        fields = stat_fields(entry) if entry.isdigit() else None
        if not fields or int(fields[1]) != app.pid or fields[0] in "ZX":
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if b"stand_in_window" in cmdline:
            found.append(int(entry))
    return found


def started_at(pid):
    """When process `pid` was started: seconds since the epoch, to the kernel's clock tick."""
    since_boot = int(stat_fields(pid)[19]) / os.sysconf("SC_CLK_TCK")
    return time.time() - time.clock_gettime(time.CLOCK_BOOTTIME) + since_boot


def stand_in_hang(desk, app, folder):
    # A window program that is alive but never reads, while the window is
    # shown: after the liveness deadline it is ended with a warning, with the
    # process it started, and a new one takes its place without another
    # click: at once the first time, after a pause when that one hangs too.
    # The processes are told by the application's log and its children (a
    # stand-in that the machine was too slow to start within the deadline is
    # hung all the same).
    def hung():
        return warnings(desk, NOT_ANSWERING)

    def hung_pids():
        return [int(line.split("window process ")[1].split()[0]) for line in hung()]

    def replacement(count):
        """The window program that runs once `count` were found hung."""
        return wait_running(app, lambda: (lambda h, r: r[0] if len(h) == count and len(r) == 1 and r[0] not in h
                                          else None)(hung_pids(), running_stand_ins(app)),
                            f"a window program in place of hung one {count}")

    wait_running(app, lambda: hung(), "the hung window program to be noticed")
    first_warning = hung()[0]
    check("a new one is started now" in first_warning,
          f"the first hung program was not replaced at once: {first_warning}")
    # Started by itself: nobody clicked.
    replacement(1)
    tray_answers(desk, app)
    wait_running(app, lambda: len(hung()) >= 2, "the second hung window program to be noticed")
    second_warning = hung()[1]
    pause_ms = 2000
    check(f"a new one is started in {pause_ms} ms" in second_warning,
          f"the second hung program was not replaced after a pause: {second_warning}")
    third = replacement(2)
    # The pause is a lower bound: no timer of the loop fires early.
    after = started_at(third) - log_time(second_warning)
    print(f"hang: the third window program started {after:.3f} s after the second was found hung")
    check(after >= pause_ms / 1000 - 0.02,
          f"the third window program started {after:.3f} s after the second was found hung")
    # The hung ones ended, and what they started with them.
    first, second = hung_pids()[:2]
    for pid in (first, second):
        wait_running(app, lambda: not alive(pid), f"the hung window program {pid} to end")
    for parent, child in stand_in_children(folder).items():
        if parent in (first, second):
            wait_running(app, lambda: not alive(child), f"the child {child} of hung window program {parent} to end")
    tray_answers(desk, app)


def stand_in_exits(desk, app, folder):
    # A window program that dies while its window is shown, in each way of
    # the stand-in's table (its channel closed a moment before, or not; with
    # status 1 or by SIGKILL), twice: whichever of its exit and the end of
    # its channel the application sees first, it logs once that the process
    # is gone, with how it ended.
    ends = ["status 1", "status 1", "signal 9", "signal 9"] * 2
    pids = []
    for i, how in enumerate(ends):
        pid = wait_running(app, lambda: (lambda s: s[i] if len(s) == i + 1 else None)(
            read_lines(os.path.join(folder, "starts"))), f"window program start {i + 1}")
        pids.append(pid)
        line = wait_running(app, lambda: warnings(desk, f"window process {pid} is gone"),
                            f"the log to tell that window process {pid} is gone")[0]
        check(how in line, f"variant {i % 4}: the log does not tell that the process ended by {how}: {line}")
        if i + 1 < len(ends):
            desk.tray_click("Show Window")
    tray_answers(desk, app)
    for pid in pids:
        gone = warnings(desk, f"window process {pid} is gone")
        check(len(gone) == 1, f"window process {pid}: {len(gone)} lines tell its end: {gone}")


# What a window program that never reads may cost the application beyond the
# bound of what is queued for it (64 MiB): the answer being written, and the
# allocator's slack.
NO_READ_GROWTH_MB = 64 + 8
NO_READ_LOG_LINES = 10


def stand_in_no_read(desk, app, folder):
    # Started hidden: no window program until "Show Window". The stand-in then
    # sends commands whose answers are long and never reads them: the
    # application queues what the socket does not take, up to its bound, then
    # ends the process. Its memory grows by the bound and little more, and
    # the log by a few lines.
    wait_running(app, lambda: log_lines(desk), "the log")
    before = rss_kib(app.pid)
    logged = len(log_lines(desk))
    desk.tray_click("Show Window")
    pid = wait_running(app, lambda: read_lines(os.path.join(folder, "starts")), "the window program to start")[0]
    wait_running(app, lambda: [l for l in warnings(desk, f"window process {pid}") if "does not read" in l],
                 "the window program that does not read to be cut off")
    wait_running(app, lambda: not alive(pid), "the window program that does not read to end")
    grown = (status_value(app.pid, "VmHWM") - before) / 1024
    added = log_lines(desk)[logged:]
    print(f"no-read: kestrum's peak resident memory {grown:.0f} MB above its {before / 1024:.0f} MB before; "
          f"{len(added)} log lines")
    check(grown < NO_READ_GROWTH_MB, f"kestrum's resident memory grew by {grown:.0f} MB for a window program "
                                     f"that does not read")
    check(len(added) <= NO_READ_LOG_LINES, f"{len(added)} log lines for the window program that does not read: "
                                           f"{added[:NO_READ_LOG_LINES + 1]}")


# Floods of lines that each wrote a log line: the log writes a place's lines
# up to its budget in bytes, per place with its peer (here the window program)
# and per peer, and counts the rest, one summary per place and period, so that
# its history keeps the launch line. The log's rotation size is cut to 256 KiB
# for the test, so that its whole kept history (log.1.txt and ten archives) is
# about 3 MB; the summary period to 1 s; the bursts are divided by 64
# (KESTRUM_TEST_LOG_BURST_DIVISOR), so that a flood of a few seconds goes past
# them and its paces carry it.
LOG_MAX_BYTES = 256 * 1024
LOG_REPEAT_MS = 1000
LOG_BURST_DIVISOR = 64
LOG_BUDGET_ENV = {"KESTRUM_TEST_LOG_BURST_DIVISOR": str(LOG_BURST_DIVISOR)}
FLOOD_COUNTS = {"close-flood": 100_000, "load-flood": 40_000}
STAND_IN_ENV = {mode: {"STAND_IN_COUNT": str(count), "KESTRUM_TEST_LOG_MAX_BYTES": str(LOG_MAX_BYTES),
                       "KESTRUM_TEST_LOG_REPEAT_MS": str(LOG_REPEAT_MS), **LOG_BUDGET_ENV}
                for mode, count in FLOOD_COUNTS.items()}
# The budget in bytes with the bursts divided: a place with its peer and a
# peer, their bursts and paces a second; a line may take a bucket below zero by
# its own size.
PLACE_BURST, PLACE_PACE_S = 256 * 1024 // LOG_BURST_DIVISOR, 480_000 / 60
PEER_BURST, PEER_PACE_S = 512 * 1024 // LOG_BURST_DIVISOR, 960_000 / 60
LONGEST_LINE = 4096
# What the log folder holds besides a flood's lines: the start's lines and the
# summaries.
LOG_FOLDER_START = 16 * 1024
LAUNCH_LINE = "-== Application is launched ==-"


def place_bytes(seconds):
    """The most that one place with its peer writes in `seconds`."""
    return PLACE_BURST + PLACE_PACE_S * seconds + LONGEST_LINE


def folder_bound(seconds):
    """The most that the log folder holds after a flood of one peer of `seconds`."""
    return LOG_FOLDER_START + PEER_BURST + PEER_PACE_S * seconds


def line_bytes(lines):
    return sum(len(line.encode()) + 1 for line in lines)


def log_history(desk):
    """Every line the log folder keeps: log.txt, log.1.txt, generations waiting for
    their archive and the archives."""
    folder = os.path.join(desk.home, "Documents", "vqt")
    lines = []
    for path in sorted(glob.glob(os.path.join(folder, "log*.txt"))):
        with open(path, errors="replace") as f:
            lines += f.read().splitlines()
    for path in sorted(glob.glob(os.path.join(folder, "archive", "*.zip"))):
        try:
            with zipfile.ZipFile(path) as z:
                for name in z.namelist():
                    lines += z.read(name).decode(errors="replace").splitlines()
        except (zipfile.BadZipFile, OSError):
            pass
    return lines


def folder_bytes(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass
    return total


def written_or_counted(desk, text, kind):
    """Lines holding `text`, and the lines of `kind` (a kind or a tuple of kinds) that
    the summaries counted."""
    kinds = (kind,) if isinstance(kind, str) else kind
    lines = log_lines(desk)
    held = 0
    written = 0
    for line in lines:
        m = re.search(r" repeated (\d+) times in \d+s, not written: (.*?); first: ", line)
        if m:
            if m.group(2) in kinds:
                held += int(m.group(1))
        elif text in line:
            written += 1
    return written, held


def stand_in_log_flood(mode, text=None, kind=None):
    """A flood row: each line of the flood writes `text` (of `kind`) at the default level."""
    def row(desk, app, folder):
        count = FLOOD_COUNTS[mode]
        started = time.monotonic()
        # The command the window program sends after its flood is answered once
        # every line before it was handled.
        wait_running(app, lambda: read_lines(os.path.join(folder, "answers")), "the flood to be handled", 120)
        took = time.monotonic() - started
        tray_answers(desk, app)
        size = folder_bytes(os.path.join(desk.home, "Documents", "vqt"))
        print(f"{mode}: {count} lines handled in {took:.1f} s; the log folder holds {size} bytes")
        check(any(LAUNCH_LINE in line for line in log_history(desk)), "the launch line is gone from the log")
        check(size <= folder_bound(took), f"the log folder holds {size} bytes after the flood of {took:.1f} s")
        check(len(read_lines(os.path.join(folder, "starts"))) == 1, "the window program was restarted")
        if text:
            # The lines of the kind are written up to their place's budget, every other
            # one counted in a summary once its period ended.
            wait_running(app, lambda: sum(written_or_counted(desk, text, kind)) >= count,
                         f"every {mode} line written or counted", 10 * LOG_REPEAT_MS / 1000 + 30)
            written, held = written_or_counted(desk, text, kind)
            written_bytes = line_bytes(line for line in log_lines(desk) if text in line and " repeated " not in line)
            print(f"{mode}: {written} lines written ({written_bytes} bytes), {held} counted")
            check(written + held == count and written > 0 and held > 0,
                  f"{written} lines written, {held} counted of {count}")
            check(written_bytes <= place_bytes(time.monotonic() - started),
                  f"{written} lines of {written_bytes} bytes written in {time.monotonic() - started:.1f} s")
        else:
            # Each page load asks for every reader to be looked at again; the requests
            # coalesce into the one rescan still pending (there is no pcscd here: the
            # monitor never takes it), not one rescan and one log line each.
            rescans = sum(written_or_counted(desk, "Rescan requested",
                                             ("rescan requested", "rescan requested without a context",
                                              "rescan requested, cancel failed")))
            print(f"{mode}: {rescans} rescans requested")
            check(rescans <= 2, f"{rescans} rescans requested for {count} page loads")
    return row


# The window asks again and again to remove a card that is not registered, each
# time with a number of 1,000 characters of its own. Each command writes its
# lines the first few times of their kind and counts the rest, with the number
# cut; and costs a look into the registry's cache, not a job on the pool for
# blocking work and a read of config.yaml each (before: two lines each, of
# 1 KB, the history rotated out in seconds; the blocking pool's threads grew
# with the commands waiting).
REMOVE_FLOOD_COUNT = 20_000
STAND_IN_ENV["remove-flood"] = {**STAND_IN_ENV["close-flood"], "STAND_IN_COUNT": str(REMOVE_FLOOD_COUNT)}
# How long a line of the flood may be (the card number cut); the lines of each
# place take at most its budget (place_bytes).
REMOVE_FLOOD_LINE_BYTES = 1024
# Threads that kestrum may add while the flood runs.
REMOVE_FLOOD_THREADS = 4


def stand_in_remove_flood(desk, app, folder):
    wait_running(app, lambda: read_lines(os.path.join(folder, "starts")), "the window program to start")
    before = thread_count(app.pid)
    peak = Peak(app.pid, thread_count)
    started = time.monotonic()
    # The command the window program sends after its flood is answered once
    # every command of the flood was.
    wait_running(app, lambda: read_lines(os.path.join(folder, "answers")), "the flood to be answered", 300)
    took = time.monotonic() - started
    threads = peak.stop()
    tray_answers(desk, app)
    total, refused = (int(x) for x in read_lines(os.path.join(folder, "flood"))[0].split())
    size = folder_bytes(os.path.join(desk.home, "Documents", "vqt"))
    history = log_history(desk)
    kinds = {kind: [line for line in history if kind in line]
             for kind in ("Cardnumber ", "Failed to remove card from config")}
    print(f"remove-flood: {REMOVE_FLOOD_COUNT} commands answered in {took:.1f} s ({refused} refused); "
          f"kestrum's threads {before} before, {threads} at the peak; the log folder holds {size} bytes; "
          + ", ".join(f"{len(lines)} lines '{kind}'" for kind, lines in kinds.items()))
    check(total >= REMOVE_FLOOD_COUNT and refused == REMOVE_FLOOD_COUNT,
          f"not every command of the flood was answered with its error: {total} answers, {refused} errors")
    check(threads <= before + REMOVE_FLOOD_THREADS,
          f"kestrum's threads grew from {before} to {threads} during the flood")
    for kind, lines in kinds.items():
        check(0 < len(lines) < REMOVE_FLOOD_COUNT, f"{len(lines)} lines '{kind}' for {REMOVE_FLOOD_COUNT} commands")
        check(line_bytes(lines) <= place_bytes(took),
              f"{len(lines)} lines '{kind}' of {line_bytes(lines)} bytes in {took:.1f} s")
        longest = max(len(line.encode()) for line in lines)
        check(longest <= REMOVE_FLOOD_LINE_BYTES, f"a line '{kind}' of {longest} bytes: {lines[0][:120]!r}")
    check(size <= folder_bound(took), f"the log folder holds {size} bytes after the flood of {took:.1f} s")
    check(any(LAUNCH_LINE in line for line in history), "the launch line is gone from the log")
    check(len(read_lines(os.path.join(folder, "starts"))) == 1, "the window program was restarted")


# case: (stand-in mode, row, kestrum's arguments, more environment)
STAND_IN_ROWS = {
    "stand_in_bad_types": ("bad-types", stand_in_bad_types, (), {"STAND_IN_CHILD": "1"}),
    "stand_in_deep_lines": ("deep", stand_in_deep_lines, (), {}),
    "stand_in_exits": ("exits", stand_in_exits, (), {}),
    "stand_in_flood": ("flood", stand_in_flood, (), {**SHORT_DEADLINE, **LOG_BUDGET_ENV}),
    "stand_in_hang": ("hang", stand_in_hang, (), {**SHORT_DEADLINE, "STAND_IN_CHILD": "1"}),
    "stand_in_no_read": ("no-read", stand_in_no_read, ("--minimized",), {}),
    "stand_in_close_flood": ("close-flood", stand_in_log_flood(
        "close-flood", "Window hidden to tray; background bridging continues.", "window hidden to tray"), (),
        STAND_IN_ENV["close-flood"]),
    "stand_in_load_flood": ("load-flood", stand_in_log_flood("load-flood"), (), STAND_IN_ENV["load-flood"]),
    "stand_in_remove_flood": ("remove-flood", stand_in_remove_flood, (), STAND_IN_ENV["remove-flood"]),
}


def stand_in_case(name):
    mode, row, args, env = STAND_IN_ROWS[name]

    def case(desk):
        app, folder = launch_with_stand_in(desk, mode, args, env)
        try:
            desk.wait_tray_item()
            row(desk, app, folder)
            tray_answers(desk, app)
            took = quit_promptly(desk, app)
            # What a window program started ends with it: the group is ended.
            children = list(stand_in_children(folder).values())
            wait_for(lambda: not [c for c in children if alive(c)],
                     f"the window programs' own children {children} to end with them")
        except Failure as failure:
            tail = "\n".join(log_lines(desk)[-15:])
            raise Failure(f"{failure}\nwindow program starts: {read_lines(os.path.join(folder, 'starts'))}\n"
                          f"the end of kestrum's log:\n{tail}")
        finally:
            for child in stand_in_children(folder).values():
                if alive(child):
                    os.kill(child, signal.SIGKILL)
        print(f"{name}: Quit ended kestrum in {took:.1f} s")
    return case


def case_real_window_answers_liveness(desk):
    # The real window program answers the liveness checks: at the product's
    # own deadline, its shown window keeps its process. (A deadline of 1.5 s
    # was missed by a loaded machine, with builds beside the tests: the web
    # engine's process was not scheduled in time, and that says nothing
    # about the product.)
    answer_ms = 5000
    app = desk.launch(env={"KESTRUM_TEST_WINDOW_ANSWER_MS": str(answer_ms), "VQT_LOG": "debug"})
    desk.wait_visible()
    wait_for(lambda: page_loads(desk), "the page to load")
    pid = wait_for(lambda: window_process_pid(app), "the window's process")
    # Its absence of failure can only be shown by watching a bounded while:
    # several deadlines long.
    end = time.monotonic() + 2 * answer_ms / 1000
    while time.monotonic() < end:
        check(window_process_pid(app) == pid, "the window's process changed while it was shown")
        time.sleep(0.1)
    check(not warnings(desk, NOT_ANSWERING), f"the real window program was taken for hung: {warnings(desk, NOT_ANSWERING)}")
    desk.tray_click("Quit")
    expect_exit_zero(desk, app, "exit after Quit")


# case name: (function, tray: None, "host" or "watcher-only")
CASES = {
    "window_shown": (case_window_shown, None),
    "second_launch_refused": (case_second_launch_refused, "host"),
    "help_and_refused_options": (case_help_and_refused_options, "host"),
    "minimized_with_tray_hides": (case_minimized_with_tray_hides, "host"),
    "minimized_without_tray_shows": (case_minimized_without_tray_shows, None),
    "minimized_without_tray_host_shows": (case_minimized_without_tray_host_shows, "watcher-only"),
    "close_with_tray_hides": (case_close_with_tray_hides, "host"),
    "close_without_tray_exits": (case_close_without_tray_exits, None),
    "tray_quit_exits": (case_tray_quit_exits, "host"),
    "sigterm_exits": (case_sigterm_exits, None),
    "hidden_window_releases_web_engine": (case_hidden_window_releases_web_engine, "host"),
    "window_process_dies_and_returns": (case_window_process_dies_and_returns, "host"),
    "real_window_answers_liveness": (case_real_window_answers_liveness, "host"),
    "window_appears_with_its_state": (case_window_appears_with_its_state, "host"),
    **{name: (stand_in_case(name), "host") for name in STAND_IN_ROWS},
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrum", required=True)
    parser.add_argument("--x11-close", required=True)
    parser.add_argument("--x11-class", required=True)
    parser.add_argument("--tray-host", required=True)
    parser.add_argument("--stand-in", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    run, tray = CASES[opts.case]
    desk = Desktop(opts, tray)
    try:
        run(desk)
    except Failure as failure:
        print(f"FAIL {opts.case}: {failure}", file=sys.stderr)
        return 1
    finally:
        desk.close()
    print(f"PASS {opts.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
