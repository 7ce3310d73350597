#!/usr/bin/python3
"""Memory of the tray application with its window hidden and shown, and the
time it takes to show the window again.

Runs the real `kestrum` of a test build on a private X server (Xvfb) and a
private session bus, with the fake tray host of the GUI tests standing in for
the desktop's tray, in up to three modes taken in turn, repetition by
repetition:

  split  the product (--kestrum): the application does not load the web
         engine; the window runs in its own process (kestrum-window, beside
         kestrum), started when the window is shown and ended a while after
         it is hidden;
  base   the same product of another test build (--baseline-kestrum of a build
         that has kestrum-window beside it, for instance main's), to compare
         a change with what it changes;
  inproc the window inside the application, its web view made when the
         window is shown and released a while after it is hidden
         (--baseline-kestrum: a test build of the revision before the split);
  keep   the behaviour before either (--baseline-kestrum with
         KESTRUM_TEST_KEEP_WEB_VIEW=1): the web view is created with the window
         and lives as long as it, with the engine's own choice of compositing,
         and GTK's GL on (GDK_GL set empty, which the program leaves alone).

Each run starts `kestrum --minimized` under the tray, then measures:

  hidden_start  the window hidden since start-up
  shown         the window shown from the tray ("Show Window"), page loaded
  hidden_after  the window closed to the tray, after the release delay
  shown_again   shown a second time

Memory is the proportional set size (Pss of /proc/PID/smaps_rollup) summed
over the program and every process below it (the window process, the web
engine's web and network processes, their sandbox helpers). Time to show is
from the show request (the tray menu's click, sent over the session bus) to
the page's "frontend-loaded", as the program logs it (millisecond stamps); in
the keep mode the page is never reloaded, so there it is the time until the
window is mapped, which is shown beside it for all modes. Where the time goes
is shown by when the window process and the engine's web process were started
(their start times in /proc, 10 ms ticks), by the window program's own steps
(test builds write them: its main, GTK ready, the view created, the page's
"frontend-loaded", the page showing the replayed state, the mapping) and by
when the window was seen mapped.

With --busy every core runs a busy loop for the whole measurement (one
process per core, at the same priority as the program), for the figure on a
machine whose every core is busy. Every run prints the load average.

The release delay of the product is 30 s; the benchmark shortens it
(--release-ms, KESTRUM_TEST_WEB_VIEW_RELEASE_MS of test builds) so that a run
does not wait half a minute: the delay changes when the view goes, not what
is left afterwards.

Usage: bench/tray_memory.py --kestrum build/test/kestrum [--baseline-kestrum OTHER/kestrum]
                            [--reps 5] [--busy] [--json FILE]
"""
import argparse
import datetime
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
from polling import eventually  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TRAY_HOST = os.path.join(HERE, "..", "tests", "e2e", "fake_tray_host.py")
X11_CLOSE_SOURCE = os.path.join(HERE, "..", "tests", "e2e", "x11_close.c")
TITLE = "Orvana GPS Kestrum"
WATCHER = "org.kde.StatusNotifierWatcher"
DEADLINE = 60.0
HIDDEN_TARGET_MB = 40.0
# Show again to "frontend-loaded": on an idle machine, and with every core busy.
SHOW_TARGET_MS = 400.0
SHOW_TARGET_BUSY_MS = 700.0
WEB_PROCESS = "WebKitWebProcess"
WINDOW_PROCESS = "kestrum-window"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Debian's interpreter: the bus and the tray host use its GObject bindings (python3-gi).
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class Failure(Exception):
    pass


def wait_for(condition, what, timeout=DEADLINE):
    return eventually(condition, timeout, what, error=Failure)


# ---- memory of a process tree ----------------------------------------------------

def children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces.
        rest = stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(rest[1]), []).append(int(entry))
    return children


def tree(pid):
    children = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def top_mappings(pid, count=12):
    """The mappings of one process that carry the most Pss, in MB."""
    totals, name = {}, "?"
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if fields and "-" in fields[0] and not fields[0].endswith(":"):
                    name = fields[5] if len(fields) > 5 else "[anon]"
                elif line.startswith("Pss:"):
                    totals[name] = totals.get(name, 0) + int(fields[1])
    except OSError:
        return []
    return [(n, kb / 1024.0) for n, kb in sorted(totals.items(), key=lambda kv: -kv[1])[:count]]


def tree_pss(pid):
    """(total MB, {process name: MB}) for `pid` and everything below it."""
    parts = {}
    for p in tree(pid):
        name = comm(p)
        parts[name] = parts.get(name, 0) + pss_kb(p)
    return sum(parts.values()) / 1024.0, {k: v / 1024.0 for k, v in sorted(parts.items())}


def web_processes(pid):
    return [p for p in tree(pid) if comm(p).startswith(WEB_PROCESS[:15])]


def window_processes(pid):
    return [p for p in tree(pid) if comm(p) == WINDOW_PROCESS]


def started_boottime(pid):
    """When the process `pid` was started, in seconds of CLOCK_BOOTTIME."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[19]) / CLOCK_TICKS


# ---- one desktop --------------------------------------------------------------------

class Desktop:
    def __init__(self, opts):
        from gi.repository import Gio
        self.Gio = Gio
        self.opts = opts
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, *args):
        return self.bus.call_sync(*args, self.Gio.DBusCallFlags.NONE, 5000, None)

    def tray_items(self):
        from gi.repository import GLib
        try:
            reply = self.call(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), None)
        except Exception:
            return []
        return reply.unpack()[0]

    def tray_show(self):
        """Clicks "Show Window" in the tray menu; returns the time of the request."""
        from gi.repository import GLib
        item = wait_for(self.tray_items, "the tray icon")[0]
        name, path = item[:item.index("/")], item[item.index("/"):]
        menu_path = self.call(name, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None).unpack()[0]
        layout = self.call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None).unpack()[1]
        ids = {props.get("label", "").replace("_", ""): cid for cid, props, _ in layout[2]}
        started, booted = time.time(), time.clock_gettime(time.CLOCK_BOOTTIME)
        self.call(name, menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (ids["Show Window"], "clicked", GLib.Variant("i", 0), 0)), None)
        return started, booted

    @staticmethod
    def windows(visible_only):
        cmd = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", f"^{TITLE}$"]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=DEADLINE)
        return [w for w in out.stdout.split() if w]


def frontend_loaded_stamps(log_path):
    """Wall-clock times (s) of every "frontend-loaded" the program logged."""
    stamps = []
    try:
        with open(log_path, errors="replace") as f:
            for line in f:
                if "frontend-loaded: payload=" in line:
                    when = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
                    stamps.append(when.timestamp())
    except OSError:
        pass
    return stamps


WINDOW_STEPS = ("main", "gtk-ready", "create-received", "view-created", "frontend-loaded")
# Written by builds whose window waits for its page's state before it is mapped.
LATER_STEPS = ("state-received", "state-shown", "map-event")


def timing_lines(stderr_path):
    try:
        with open(stderr_path, errors="replace") as f:
            return [line.split()[2:4] for line in f if line.startswith("kestrum-window: timing ")]
    except OSError:
        return []


def window_starts(stderr_path):
    return [i for i, (step, _) in enumerate(timing_lines(stderr_path)) if step == "main"]


def window_steps(stderr_path, earlier_starts, required=WINDOW_STEPS):
    """The steps of the window process started after `earlier_starts` others, once it has reached `required`."""
    lines = timing_lines(stderr_path)
    starts = [i for i, (step, _) in enumerate(lines) if step == "main"]
    if len(starts) <= earlier_starts:
        return None
    steps = {}
    for step, when in lines[starts[earlier_starts]:]:
        if step == "main" and steps:
            break
        steps.setdefault(step, float(when))
    return steps if all(s in steps for s in required) else None


def print_mappings(when, pid):
    print(f"{when}, the program's largest mappings (MB):")
    for name, mb in top_mappings(pid):
        print(f"  {mb:6.1f} {name}")


def sample(pid, settle):
    """Memory after `settle` seconds: the median of three readings 0.5 s apart."""
    time.sleep(settle)
    readings = []
    for _ in range(3):
        readings.append(tree_pss(pid))
        time.sleep(0.5)
    readings.sort(key=lambda r: r[0])
    return readings[1]


def run_once(opts, desk, mode, x11_close):
    home = tempfile.mkdtemp(prefix="kestrum-bench-")
    env = dict(os.environ)
    env["HOME"] = home
    env["PCSCLITE_CSOCK_NAME"] = os.path.join(home, "no-pcscd")
    env["VQT_LOG"] = "info,app_lib=debug"
    env["KESTRUM_TEST_WEB_VIEW_RELEASE_MS"] = str(opts.release_ms)
    env.pop("GDK_GL", None)
    program = opts.kestrum if mode == "split" else opts.baseline_kestrum
    split = mode in ("split", "base")
    if mode == "keep":
        env["KESTRUM_TEST_KEEP_WEB_VIEW"] = "1"
        env["GDK_GL"] = ""
    for var in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
        env.pop(var, None)
    log_path = os.path.join(home, "Documents", "vqt", "log.txt")

    host = subprocess.Popen([PYTHON, TRAY_HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    app = None
    try:
        ready, _, _ = select.select([host.stdout], [], [], DEADLINE)
        if not ready or host.stdout.readline().strip() != b"ready":
            raise Failure("the fake tray host did not start")
        env["KESTRUM_TEST_WINDOW_TIMING"] = "1"
        stderr_path = os.path.join(home, "stderr.txt")
        with open(stderr_path, "w") as stderr_file:
            app = subprocess.Popen([program, "--minimized"], env=env, cwd=home, stdout=subprocess.DEVNULL,
                                   stderr=stderr_file)
        wait_for(desk.tray_items, "the tray icon")
        if not split:  # the window exists hidden, on the display (no process of its own)
            wait_for(lambda: desk.windows(False), "the window to exist")
        if mode == "keep":  # its page loads while hidden
            wait_for(lambda: frontend_loaded_stamps(log_path), "the hidden page to load")
        if desk.windows(True):
            raise Failure("the window is visible although started minimized with a tray")
        result = {"mode": mode}
        result["hidden_start"] = sample(app.pid, opts.settle)
        if opts.detail:
            print_mappings(f"{mode} hidden at start", app.pid)
        result["web_processes_hidden_start"] = len(web_processes(app.pid))

        result["window_processes_hidden_start"] = len(window_processes(app.pid))

        def show(key):
            loads = len(frontend_loaded_stamps(log_path))
            started_count = len(window_starts(stderr_path))
            started, booted = desk.tray_show()
            if split:  # when the window process was started
                window = wait_for(lambda: window_processes(app.pid), "the window process")[0]
                result[f"{key}_winproc_ms"] = (started_boottime(window) - booted) * 1000.0
            if mode != "keep":  # when the engine's web process was started
                web = wait_for(lambda: web_processes(app.pid), "a web process")[0]
                result[f"{key}_webprocess_ms"] = (started_boottime(web) - booted) * 1000.0
            wait_for(lambda: desk.windows(True), "the window to show")
            mapped = time.time()
            result[f"{key}_mapped_ms"] = (mapped - started) * 1000.0
            if mode != "keep":
                stamps = wait_for(lambda: (lambda s: s if len(s) > loads else None)(frontend_loaded_stamps(log_path)),
                                  "the page to load")
                result[f"{key}_loaded_ms"] = (stamps[loads] - started) * 1000.0
            if split:  # the window program's own steps
                steps = wait_for(lambda: window_steps(stderr_path, started_count),
                                 "the window program's steps", DEADLINE)
                if "state-shown" in steps:  # then it also writes when it was mapped
                    steps = wait_for(lambda: window_steps(stderr_path, started_count, WINDOW_STEPS + LATER_STEPS),
                                     "the window program's mapping", DEADLINE)
                for step, when in steps.items():
                    result[f"{key}_{step}_ms"] = (when - booted) * 1000.0

        show("show")
        result["shown"] = sample(app.pid, opts.settle)

        window = desk.windows(True)[0]
        subprocess.run([x11_close, window], check=True, timeout=DEADLINE)
        wait_for(lambda: not desk.windows(True), "the window to hide")
        hidden_at = time.monotonic()
        if mode != "keep":
            wait_for(lambda: not web_processes(app.pid) and not window_processes(app.pid),
                     "the web process to end", opts.release_ms / 1000.0 + DEADLINE)
            result["release_ms"] = (time.monotonic() - hidden_at) * 1000.0
        else:
            time.sleep(opts.release_ms / 1000.0 + 1.0)
        result["hidden_after"] = sample(app.pid, opts.settle)
        if opts.detail:
            print_mappings(f"{mode} hidden after use", app.pid)
        result["web_processes_hidden_after"] = len(web_processes(app.pid))
        result["window_processes_hidden_after"] = len(window_processes(app.pid))

        show("again")
        result["shown_again"] = sample(app.pid, opts.settle)

        app.send_signal(signal.SIGTERM)
        app.wait(timeout=DEADLINE)
        return result
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()
        host.terminate()
        try:
            host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            host.kill()
        shutil.rmtree(home, ignore_errors=True)


def spread(values):
    values = sorted(values)
    return {"median": statistics.median(values), "min": values[0], "max": values[-1], "n": len(values)}


def fmt(s, unit):
    return f"{s['median']:8.1f} {unit}  (min {s['min']:.1f}, max {s['max']:.1f}, n={s['n']})"


def report(results, opts):
    print(f"\ntray memory: {opts.reps} repetitions per mode, release delay shortened to {opts.release_ms} ms, "
          f"settle {opts.settle} s before each reading")
    summary = {}
    labels = {"keep": "the behaviour before: view kept in the application (keep)",
              "inproc": "before the split: view in the application, released when hidden (inproc)",
              "base": f"the baseline build's product: {opts.baseline_kestrum} (base)",
              "split": f"the product: the window in its own process, ended when hidden (split): {opts.kestrum}"}
    for mode in ("keep", "inproc", "base", "split"):
        runs = [r for r in results if r["mode"] == mode]
        if not runs:
            continue
        s = {}
        label = labels[mode]
        print(f"\n== {label}")
        for key in ("hidden_start", "shown", "hidden_after", "shown_again"):
            s[key] = spread([r[key][0] for r in runs])
            print(f"  PSS {key:13s} {fmt(s[key], 'MB')}")
        keys = []
        for show in ("show", "again"):
            keys += [f"{show}_winproc_ms"] + [f"{show}_{step}_ms" for step in WINDOW_STEPS[:-1]]
            keys += [f"{show}_webprocess_ms", f"{show}_frontend-loaded_ms", f"{show}_loaded_ms"]
            keys += [f"{show}_{step}_ms" for step in LATER_STEPS] + [f"{show}_mapped_ms"]
        for key in keys + ["release_ms"]:
            if key in runs[0]:
                s[key] = spread([r[key] for r in runs])
                print(f"  {key:27s} {fmt(s[key], 'ms')}")
        # What the memory is made of, in the median run of each state.
        for key in ("hidden_start", "shown", "hidden_after"):
            median_run = sorted(runs, key=lambda r: r[key][0])[len(runs) // 2]
            parts = ", ".join(f"{k} {v:.1f}" for k, v in median_run[key][1].items())
            print(f"  {key} by process (MB): {parts}")
        summary[mode] = s
    target = SHOW_TARGET_BUSY_MS if opts.busy else SHOW_TARGET_MS
    machine = "every core busy" if opts.busy else "an idle machine"
    for mode in ("split", "base", "inproc"):
        if mode not in summary:
            continue
        m = summary[mode]
        worst_hidden = max(m["hidden_start"]["max"], m["hidden_after"]["max"])
        again = m["again_loaded_ms"]
        print(f"\ntargets ({mode}): hidden <= {HIDDEN_TARGET_MB:.0f} MB: median start "
              f"{m['hidden_start']['median']:.1f}, after use {m['hidden_after']['median']:.1f}, "
              f"worst {worst_hidden:.1f} -> {'met' if worst_hidden <= HIDDEN_TARGET_MB else 'MISSED'}")
        print(f"         shown again <= {target:.0f} ms on {machine} (request to frontend-loaded): median "
              f"{again['median']:.0f} (min {again['min']:.0f}, max {again['max']:.0f}) -> "
              f"{'met' if again['median'] <= target else 'MISSED'}")
        print(f"         first show (request to frontend-loaded): median {m['show_loaded_ms']['median']:.0f}; "
              f"mapped (seen): first show {m['show_mapped_ms']['median']:.0f}, "
              f"shown again {m['again_mapped_ms']['median']:.0f}")
    return summary


class BusyCores:
    """One busy loop per core while it is open."""

    def __init__(self, count):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]

    def close(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kestrum", required=True, help="the kestrum executable of a test build")
    parser.add_argument("--baseline-kestrum",
                        help="kestrum of a test build before the split, for the inproc and keep modes")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--release-ms", type=int, default=2000)
    parser.add_argument("--settle", type=float, default=3.0, help="seconds to wait before each reading")
    parser.add_argument("--modes", help="comma-separated: split, base, inproc, keep (default: split, and with "
                        "--baseline-kestrum also base when that build has kestrum-window beside it, else "
                        "inproc and keep)")
    parser.add_argument("--busy", action="store_true", help="keep every core busy while measuring")
    parser.add_argument("--detail", action="store_true", help="print the program's largest mappings when hidden")
    parser.add_argument("--json", help="also write every run's figures to this file")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    opts.kestrum = os.path.abspath(opts.kestrum)
    if opts.baseline_kestrum:
        opts.baseline_kestrum = os.path.abspath(opts.baseline_kestrum)
    if not opts.modes:
        if not opts.baseline_kestrum:
            opts.modes = "split"
        elif os.path.exists(os.path.join(os.path.dirname(opts.baseline_kestrum), WINDOW_PROCESS)):
            opts.modes = "split,base"
        else:
            opts.modes = "split,inproc,keep"
    if not opts.baseline_kestrum and any(m in ("base", "inproc", "keep") for m in opts.modes.split(",")):
        parser.error("the base, inproc and keep modes need --baseline-kestrum")

    if not opts.inside:
        # A private X server and session bus; the tray host and the program run inside.
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", "dbus-run-session", "--",
               PYTHON, os.path.abspath(__file__), "--inside", *sys.argv[1:]]
        return subprocess.call(cmd)

    workdir = tempfile.mkdtemp(prefix="kestrum-bench-tools-")
    busy = None
    try:
        print(f"load average at the start: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} CPUs"
              f"{', every core kept busy' if opts.busy else ''}", flush=True)
        if opts.busy:
            busy = BusyCores(os.cpu_count())
        x11_close = os.path.join(workdir, "x11_close")
        subprocess.run(["cc", "-O1", "-o", x11_close, X11_CLOSE_SOURCE, "-lX11"], check=True)
        desk = Desktop(opts)
        modes = [m for m in opts.modes.split(",") if m]
        results = []
        for rep in range(opts.reps):
            # A B C, then C B A: no mode always runs on the cooler machine.
            order = modes if rep % 2 == 0 else list(reversed(modes))
            for mode in order:
                r = run_once(opts, desk, mode, x11_close)
                results.append(r)
                print(f"rep {rep + 1} {mode:6s}: hidden {r['hidden_start'][0]:.1f} MB, shown {r['shown'][0]:.1f} MB,"
                      f" hidden after {r['hidden_after'][0]:.1f} MB, shown again {r['shown_again'][0]:.1f} MB, "
                      f"show {r.get('show_loaded_ms', r['show_mapped_ms']):.0f} ms, "
                      f"again {r.get('again_loaded_ms', r['again_mapped_ms']):.0f} ms, "
                      f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs", flush=True)
        summary = report(results, opts)
        if opts.json:
            with open(opts.json, "w") as f:
                json.dump({"runs": results, "summary": summary}, f, indent=1)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        if busy:
            busy.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
