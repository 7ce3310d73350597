#!/usr/bin/env python3
"""Scale benchmark: four full racks (4 x 240 rack cards) and two reader cards in
one kestrum-headless against the real broker, beside the same process with no
cards, in one run.

Peers (all real, all on this machine): the mosquitto broker with the relay
plugin (tests/harness/mqtt, through vqt_broker_driver), four rack simulators
on pseudo-terminals with 240 cards each (vqt_rack_sim, presented through a
test port list), the private pcscd with two virtual cards (vqt_session_driver;
its own broker is not used), and kestrum-headless with a config.yaml that
registers all 962 cards.

Each repetition runs three processes in turn, each from a fresh HOME:
  baseline  the same config and racks, the application connection up and the
            four racks linked, but no card set published and no reader card
            inserted;
  full      the two reader cards inserted and the four card sets published on
            rack/<id>/cards of the application connection;
  engine    (leave out with --phases baseline,full) the server sends each rack's profile
            (tests/fixtures/rack/profile.json widened to 240 slots, status
            polled every 500 ms) instead of its card set: the local slot
            engines identify the 960 cards and start their sessions; idle CPU
            is then taken with the engines polling.

Figures, per repetition, then median and spread (min..max) over repetitions:
  connect_s          full: from the publication of the first card set until the
                     broker has accepted the CONNECT of every one of the 962
                     card sessions (from/<card>/$connected of the relay
                     plugin, stamped on receipt by a subscriber of this driver);
  linked_s           the same until every rack card session has published its
                     link report on "rack" (the session saw its CONNACK);
  rss_mb, pss_mb     resident and proportional set size of the process
                     (/proc/<pid>/smaps_rollup), taken after everything is
                     connected and the process has been quiet for a few seconds;
  threads            /proc/<pid>/status Threads;
  fds                open descriptors (/proc/<pid>/fd);
  back_s             full: from the broker's stop until every card session has
                     connected again after a broker restart (SIGTERM, start on
                     the same port);
  window_pct         full: the largest share of those reconnects that fall in
                     any 100 ms window (sliding), in per cent;
  idle_cpu_pct       user + system CPU time of the process over the idle window
                     (60 s by default, everything connected) as a share of one
                     core (/proc/<pid>/stat);
  idle_wakeups_per_s voluntary context switches per second over the same
                     window, summed over the threads alive at its end (one
                     that ends inside it is not counted): unlike the CPU time,
                     barely changed by what else the machine runs;
  peak_threads       the most threads seen (sampled every 20 ms) while the
                     sessions connect, and (peak_threads_back) while they come
                     back after the broker restart;
  engine_connect_s   engine: from the profiles until every rack card session
                     has connected (identification of 960 cards included).

Targets (printed beside the figures, judged on the medians): connect_s <= 5,
rss_mb <= 60 for the whole process, threads independent of the card count
(full minus baseline small and far below the 962 sessions), idle_cpu_pct < 1,
window_pct <= 10.

Other builds beside this one (--baseline-kestrum, once per build: the
kestrum-headless of another test build, for instance of an older revision):
each repetition runs every phase with every program, one after the other,
the order reversed from one repetition to the next, against the same peers.
Each program's figures are printed in a table of their own, then this
build's beside each other's: the medians and the per-repetition differences
(this minus the other) with their median and spread. The idle CPU of a
process depends on how busy the rest of the machine is; only figures taken
in the same run compare.

Usage: run_scale_bench [--reps N] [--idle-secs S] [--json FILE] [--racks N]
       [--slots N] [--baseline-kestrum OTHER/kestrum-headless ...]  (the build
       writes the runner with the paths of the programs; see
       bench/CMakeLists.txt).
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))

from app_config import IDENT, write_config_text  # noqa: E402
from headless import HeadlessApp  # noqa: E402
from mqtt_observer import Observer  # noqa: E402
from mqtt_servers import MqttServers  # noqa: E402
from rack_sim import RackSim  # noqa: E402
from session_servers import SessionServers  # noqa: E402

PROFILE_FIXTURE = os.path.join(HERE, "..", "..", "tests", "fixtures", "rack", "profile.json")
READER_ICCIDS = ["0102030405060708", "0102030405060709"]
READER_CARDS = ["DRV0000000000001", "DRV0000000000002"]


def rack_id(r):
    return f"SC{r + 1:04d}"


def rack_card(r, slot):
    """(card number, ICCID) of slot `slot` (1..240) of rack index `r`."""
    return f"RCK{r + 1}{slot:012d}", f"A{r + 1:01X}{slot:014X}"


def profile_text(slots):
    """The rack simulator's profile (tests/fixtures/rack/profile.json) for a rack
    whose status reply covers `slots` slots; the poll interval stays the
    fixture's 500 ms."""
    with open(PROFILE_FIXTURE, encoding="utf-8") as f:
        doc = json.load(f)
    doc["status"].update(length=slots, len=slots + 4, head=f"5A00{slots:02X}")
    return json.dumps(doc, separators=(",", ":"))


def config_text(port, racks, slots):
    lines = [f'name: Kestrum\nversion: "0.8.2"\ndescription: ""\nident: {IDENT}\n',
             f'server:\n  host: "127.0.0.1:{port}"\n', "cards:\n"]
    for number, iccid in zip(READER_CARDS, READER_ICCIDS):
        lines.append(f'  {number}:\n    iccid: "{iccid}"\n    name: Reader {number[-1]}\n')
    for r in range(racks):
        for slot in range(1, slots + 1):
            number, iccid = rack_card(r, slot)
            lines.append(f'  {number}:\n    iccid: "{iccid}"\n    name: Rack {r + 1} slot {slot}\n')
    return "".join(lines)


# ---- /proc -------------------------------------------------------------------------


def memory(pid):
    """(rss MB, pss MB) from smaps_rollup."""
    rss = pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss / 1024.0, pss / 1024.0


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the name: state is [0]; utime and stime are fields 14 and 15 of the whole line.
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def voluntary_switches(pid):
    """thread id -> voluntary context switches, for each live thread of the process."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[tid] = int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return out


def idle_figures(pid, secs):
    """CPU time as a share of one core, and wake-ups per second, over `secs`."""
    c0, w0, t0 = cpu_seconds(pid), voluntary_switches(pid), time.monotonic()
    time.sleep(secs)
    c1, w1, t1 = cpu_seconds(pid), voluntary_switches(pid), time.monotonic()
    wakeups = sum(n - w0.get(tid, 0) for tid, n in w1.items())
    return {"idle_cpu_pct": 100.0 * (c1 - c0) / (t1 - t0), "idle_wakeups_per_s": wakeups / (t1 - t0)}


# ---- helpers -----------------------------------------------------------------------


def wait_until(condition, timeout, interval=0.02):
    """Polls `condition` until true or the deadline; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def first_times(entries, subtopic, clients):
    """client id -> time of its first entry on `subtopic`, for the clients asked for."""
    out = {}
    for t, client, sub, _ in entries:
        if sub == subtopic and client in clients and client not in out:
            out[client] = t
    return out


def max_window_share(times, window=0.1):
    """Largest number of `times` inside any half-open window of `window` seconds, and its share."""
    ts = sorted(times)
    best, j = 0, 0
    for i in range(len(ts)):
        while ts[i] - ts[j] >= window:
            j += 1
        best = max(best, i - j + 1)
    return best, (100.0 * best / len(ts) if ts else 0.0)


class PeakSampler:
    """Samples the thread count of a process every 20 ms in the background; `stop()`
    returns the largest seen."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, threads(self.pid))
            except OSError:
                return
            self._stop.wait(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


class Bench:
    def __init__(self, args):
        self.args = args
        self.racks = []
        self.tmp = tempfile.mkdtemp(prefix="scale-bench-")
        self.port_list = os.path.join(self.tmp, "ports.json")
        with open(self.port_list, "w") as f:
            f.write("[]")
        self.rack_cards = {}  # card number -> (rack id, slot, iccid)
        for r in range(args.racks):
            for slot in range(1, args.slots + 1):
                number, iccid = rack_card(r, slot)
                self.rack_cards[number] = (rack_id(r), slot, iccid)
        self.all_cards = set(self.rack_cards) | set(READER_CARDS)

    def start_peers(self):
        self.servers = MqttServers()
        self.port = self.servers.broker("a")
        # The private pcscd takes a machine-wide lock: other PC/SC tests may hold it a while.
        self.pcsc = SessionServers(timeout=900)
        for i, iccid in enumerate(READER_ICCIDS):
            self.pcsc.card(i, iccid)
        for r in range(self.args.racks):
            cards = [{"slot": s, "iccid": rack_card(r, s)[1]} for s in range(1, self.args.slots + 1)]
            self.racks.append(RackSim(port_list=self.port_list, entry={"serial": rack_id(r)},
                                      slots=self.args.slots, status_slots=self.args.slots, cards=cards,
                                      atr_delay_ms=0))
        self.observer = Observer(self.port, ["from/+/$connected", "from/+/$disconnected", "from/+/rack/#"])
        log(f"peers up: broker port {self.port}, {self.args.racks} racks x {self.args.slots} cards, "
            f"pcscd with {len(READER_ICCIDS)} virtual cards")

    def close(self):
        for rack in self.racks:
            rack.close()
        for name in ("observer", "pcsc", "servers"):
            obj = getattr(self, name, None)
            if obj is not None:
                obj.close()
        shutil.rmtree(self.tmp, True)

    def start_app(self, binary):
        app = HeadlessApp(binary=binary, start=False, pcsc=True, timeout=60,
                          env={"VQT_TEST_PORT_LIST": self.port_list, "VQT_LOG": self.args.log_level})
        write_config_text(app.home, config_text(self.port, self.args.racks, self.args.slots))
        mark = self.observer.mark()
        app.start()
        app.wait_ready()
        ok = wait_until(lambda: IDENT in first_times(self.observer.entries(mark), "$connected", {IDENT}), 30)
        if not ok:
            raise AssertionError("the application connection did not connect")
        # Every rack linked and announced: rack/<id>/link "up" on the application connection.
        want = {f"rack/{rack_id(r)}/link" for r in range(self.args.racks)}
        linked = wait_until(lambda: want <= {s for _, c, s, p in self.observer.entries(mark)
                                             if c == IDENT and b'"up"' in p}, 60)
        if not linked:
            raise AssertionError("not every rack was linked and announced")
        return app

    def stop_app(self, app, name):
        app.signal(signal.SIGTERM)
        try:
            app.wait_exit(60)
        finally:
            if self.args.keep_logs:
                os.makedirs(self.args.keep_logs, exist_ok=True)
                for log_name in ("log.txt", "log.1.txt"):
                    src = os.path.join(app.home, "Documents", "vqt", log_name)
                    if os.path.exists(src):
                        shutil.copy(src, os.path.join(self.args.keep_logs, f"{name}-{log_name}"))
            app.cleanup()

    def settle_and_measure(self, app, figures):
        time.sleep(self.args.settle_secs)
        rss, pss = memory(app.pid)
        figures.update(rss_mb=rss, pss_mb=pss, threads=threads(app.pid), fds=fds(app.pid))

    # ---- the two processes -----------------------------------------------------------

    def run_baseline(self, binary, name):
        figures = {}
        app = self.start_app(binary)
        try:
            self.settle_and_measure(app, figures)
            figures.update(idle_figures(app.pid, self.args.idle_secs))
        finally:
            self.stop_app(app, name)
        return figures

    def run_full(self, binary, name):
        figures = {}
        app = self.start_app(binary)
        try:
            n = len(self.all_cards)
            for i in range(len(READER_ICCIDS)):
                self.pcsc.insert(i)
            mark = self.observer.mark()
            sampler = PeakSampler(app.pid)
            t0 = time.monotonic()
            for r in range(self.args.racks):
                body = json.dumps([{"slot": s, "iccid": rack_card(r, s)[1]} for s in range(1, self.args.slots + 1)],
                                  separators=(",", ":"))
                self.servers.send("a", IDENT, f"rack/{rack_id(r)}/cards", body)
            deadline = self.args.connect_deadline
            wait_until(lambda: len(first_times(self.observer.entries(mark), "$connected", self.all_cards)) >= n,
                       deadline, 0.01)
            wait_until(lambda: len(first_times(self.observer.entries(mark), "rack", set(self.rack_cards)))
                       >= len(self.rack_cards), 5, 0.01)
            figures["peak_threads"] = sampler.stop()
            entries = self.observer.entries(mark)
            connected = first_times(entries, "$connected", self.all_cards)
            reports = first_times(entries, "rack", set(self.rack_cards))
            figures["connected"] = len(connected)
            figures["reported"] = len(reports)
            figures["connect_s"] = (max(connected.values()) - t0) if len(connected) == n else None
            figures["linked_s"] = (max(reports.values()) - t0) if len(reports) == len(self.rack_cards) else None
            bad = [(c, p) for _, c, s, p in entries if s == "rack" and c in self.rack_cards
                   and json.loads(p).get("status", {}).get("slot") != self.rack_cards[c][1]]
            figures["bad_reports"] = len(bad)
            log(f"full: {len(connected)}/{n} connected, {len(reports)}/{len(self.rack_cards)} link reports, "
                f"connect_s={fmt(figures['connect_s'])} linked_s={fmt(figures['linked_s'])}")
            if len(connected) < n:
                missing = sorted(self.all_cards - set(connected))
                log(f"full: not connected within {deadline} s: {len(missing)}, e.g. {missing[:5]}")

            self.settle_and_measure(app, figures)

            # The broker goes away and comes back on the same port.
            mark = self.observer.mark()
            sampler = PeakSampler(app.pid)
            t_stop = time.monotonic()
            self.servers.restart("a")
            t_up = time.monotonic()
            self.observer.reconnect()
            wanted = self.all_cards | {IDENT}
            wait_until(lambda: len(first_times(self.observer.entries(mark), "$connected", wanted)) >= len(wanted),
                       self.args.back_deadline, 0.05)
            figures["peak_threads_back"] = sampler.stop()
            back = first_times(self.observer.entries(mark), "$connected", wanted)
            cards_back = {c: t for c, t in back.items() if c != IDENT}
            figures["back"] = len(cards_back)
            figures["restart_s"] = t_up - t_stop
            figures["back_s"] = (max(cards_back.values()) - t_stop) if len(cards_back) == n else None
            figures["first_back_s"] = (min(cards_back.values()) - t_stop) if cards_back else None
            count, share = max_window_share(list(cards_back.values()))
            figures["window_max"] = count
            figures["window_pct"] = share
            log(f"full: broker restarted in {figures['restart_s']:.2f} s; {len(cards_back)}/{n} back, "
                f"first {fmt(figures['first_back_s'])} s, all {fmt(figures['back_s'])} s; "
                f"largest 100 ms window {count} ({share:.1f} %)")

            time.sleep(self.args.settle_secs)
            figures.update(idle_figures(app.pid, self.args.idle_secs))
            figures["threads_after"] = threads(app.pid)
        finally:
            self.stop_app(app, name)
            for i in range(len(READER_ICCIDS)):
                self.pcsc.remove(i)
        return figures


def run_engine(bench, binary, name):
    """The third process: the server sends each rack's profile instead of its card
    set; the local slot engines poll the status, identify the 960 cards and
    start their sessions. Figures: the time until every rack card session is
    connected (identification included), memory, threads, and the idle CPU
    with everything connected and the four engines polling."""
    figures = {}
    app = bench.start_app(binary)
    try:
        mark = bench.observer.mark()
        t0 = time.monotonic()
        body = profile_text(bench.args.slots)
        for r in range(bench.args.racks):
            bench.servers.send("a", IDENT, f"rack/{rack_id(r)}/profile", body)
        wanted = set(bench.rack_cards)
        wait_until(lambda: len(first_times(bench.observer.entries(mark), "$connected", wanted)) >= len(wanted),
                   bench.args.engine_deadline, 0.05)
        connected = first_times(bench.observer.entries(mark), "$connected", wanted)
        figures["connected"] = len(connected)
        figures["engine_connect_s"] = (max(connected.values()) - t0) if len(connected) == len(wanted) else None
        log(f"engine: {len(connected)}/{len(wanted)} rack card sessions connected, "
            f"engine_connect_s={fmt(figures['engine_connect_s'])}")
        bench.settle_and_measure(app, figures)
        figures.update(idle_figures(app.pid, bench.args.idle_secs))
        figures["threads_after"] = threads(app.pid)
    finally:
        bench.stop_app(app, name)
    return figures


def fmt(v, digits=2):
    return "-" if v is None else f"{v:.{digits}f}"


def summary(name, runs):
    values = [r.get(name) for r in runs]
    if not values or any(v is None for v in values):
        return None, values
    return statistics.median(values), values


PHASES = ("baseline", "full", "engine")
ROWS = [
    ("connect_s", "<= 5 s"), ("linked_s", ""), ("engine_connect_s", ""), ("rss_mb", "<= 60 MB"), ("pss_mb", ""),
    ("threads", "no thread per session"), ("peak_threads", ""), ("peak_threads_back", ""), ("threads_after", ""),
    ("fds", ""), ("back_s", "within the backoff band"), ("window_pct", "<= 10 %"),
    ("idle_cpu_pct", "< 1 % of a core"), ("idle_wakeups_per_s", ""),
]


def print_table(results):
    """The figures of one program: the median of each phase, and the runs of full and engine."""
    print(f"{'figure':<20}{'baseline median':>16}{'full median':>13}{'engine median':>15}   "
          f"{'full runs':<28}{'engine runs':<28}target")
    for name, target in ROWS:
        b, _ = summary(name, results["baseline"])
        f, fv = summary(name, results["full"])
        e, ev = summary(name, results["engine"])
        runs = ", ".join(fmt(v) for v in fv)
        eruns = ", ".join(fmt(v) for v in ev)
        print(f"{name:<20}{fmt(b):>16}{fmt(f):>13}{fmt(e):>15}   {runs:<28}{eruns:<28}{target}")


def print_comparison(this, other):
    """This build beside the other, figure by figure and phase by phase: both
    medians, and the differences of the repetitions (this minus the other,
    paired by repetition) with their median and spread."""
    print(f"{'figure':<20}{'phase':<10}{'this':>10}{'other':>10}{'difference median (min..max)':>32}   runs (this - other)")
    for name, _ in ROWS:
        for phase in PHASES:
            pairs = [(a.get(name), b.get(name)) for a, b in zip(this[phase], other[phase])]
            pairs = [(a, b) for a, b in pairs if a is not None and b is not None]
            if not pairs:
                continue
            diffs = [a - b for a, b in pairs]
            mine = statistics.median(a for a, _ in pairs)
            theirs = statistics.median(b for _, b in pairs)
            spread = f"{fmt(statistics.median(diffs), 3)} ({fmt(min(diffs), 3)}..{fmt(max(diffs), 3)})"
            runs = ", ".join(fmt(d, 3) for d in diffs)
            print(f"{name:<20}{phase:<10}{fmt(mine, 3):>10}{fmt(theirs, 3):>10}{spread:>32}   {runs}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--idle-secs", type=float, default=60.0)
    parser.add_argument("--settle-secs", type=float, default=3.0)
    parser.add_argument("--connect-deadline", type=float, default=60.0)
    parser.add_argument("--back-deadline", type=float, default=90.0)
    parser.add_argument("--racks", type=int, default=4)
    parser.add_argument("--slots", type=int, default=240)
    parser.add_argument("--engine-deadline", type=float, default=180.0)
    parser.add_argument("--phases", default="baseline,full,engine",
                        help="which processes each repetition runs (comma-separated, in this order)")
    parser.add_argument("--baseline-kestrum", action="append", default=[],
                        help="the kestrum-headless of another test build, measured beside this one in every "
                             "repetition (may be given several times)")
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument("--keep-logs", help="copy each process's log into this folder")
    parser.add_argument("--log-level", help="VQT_LOG of the processes (default: info)")
    args = parser.parse_args()
    this_program = os.environ.get("KESTRUM_HEADLESS")
    if not this_program:
        parser.error("KESTRUM_HEADLESS names no program (start the benchmark through run_scale_bench)")
    programs = [("this", this_program)]
    for k, other in enumerate(args.baseline_kestrum):
        other = os.path.abspath(other)
        if not os.access(other, os.X_OK):
            parser.error(f"--baseline-kestrum is not a program: {other}")
        programs.append(("other" if len(args.baseline_kestrum) == 1 else f"other{k + 1}", other))

    phases = [p for p in PHASES if p in args.phases.split(",")]
    runners = {"baseline": Bench.run_baseline, "full": Bench.run_full, "engine": run_engine}
    bench = Bench(args)
    results = {name: {p: [] for p in PHASES} for name, _ in programs}
    try:
        bench.start_peers()
        for rep in range(args.reps):
            # Both programs in turn, the one that goes first swapped every repetition.
            order = programs if rep % 2 == 0 else programs[::-1]
            for phase in phases:
                for name, program in order:
                    tag = phase if len(programs) == 1 else f"{phase} ({name})"
                    log(f"repetition {rep + 1}/{args.reps}: {tag}")
                    run_name = f"{phase}-{rep + 1}" if len(programs) == 1 else f"{name}-{phase}-{rep + 1}"
                    figures = runners[phase](bench, program, run_name)
                    results[name][phase].append(figures)
                    log(f"  {tag} {figures}")
    finally:
        bench.close()

    n = len(bench.all_cards)
    print()
    print(f"scale: {args.racks} racks x {args.slots} rack cards + {len(READER_CARDS)} reader cards = {n} card "
          f"sessions, {args.reps} repetitions, idle window {args.idle_secs:.0f} s, load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    for name, program in programs:
        if len(programs) > 1:
            print(f"\n{name}: {program}")
        print_table(results[name])
    for name, _ in programs[1:]:
        print(f"\nthis beside {name}, paired by repetition:")
        print_comparison(results["this"], results[name])
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"args": vars(args), "programs": dict(programs), **results["this"],
                       "others": {name: results[name] for name, _ in programs[1:]}}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
