#!/usr/bin/env python3
"""Fault injection against the real peers of kestrum-headless: the broker
killed and restarted with requests in flight, pcscd killed and a card pulled
in the middle of an APDU, a rack port hung up in the middle of an exchange,
config.yaml saves killed with SIGKILL, a full file system on save, and a burst
of server commands. Each case asserts what must hold afterwards (nothing
lost, everything back, the right error), not only that the process lives.

Short form by default (CI); VQT_FAULTS_LONG=1 runs the long form (see
README.md beside this file). Each test class is its own CTest entry."""
import collections
import contextlib
import glob
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from datetime import datetime

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import IDENT, config_path, config_text, write_config, write_config_text  # noqa: E402
from headless import HeadlessApp  # noqa: E402
from log_folder import folder_bytes, history_lines  # noqa: E402
from mqtt_burst import burst  # noqa: E402
from mqtt_servers import MqttServers  # noqa: E402
from polling import eventually, settled  # noqa: E402
from proc_status import Peak, rss_kib  # noqa: E402
from rack_case import set_up_rack_app  # noqa: E402
from rack_sim import RackSim  # noqa: E402
from scripted_mqtt import ScriptedMqtt  # noqa: E402
from session_servers import SessionServers  # noqa: E402

LONG = os.environ.get("VQT_FAULTS_LONG") == "1"

CARD = "COM0000000000001"
ICCID = "0102030405060708"
SELECT_EF_ICC = "00A4020C020002"
READ_EF_ICC = "00B0000108"
GET_CHALLENGE = "0084000008"
ERROR_REPLY = {"payload": "6F00"}
RACK = "SC0001"
RACK_STATUS = "A501005A"
LINK_UP = b'{"cards":[],"guarded_discovery":true,"local_ops":true,"serial_transactions":true,"state":"up"}'
LINK_DOWN = b'{"state":"down"}'

def backoff_bases(current, up_for):
    """The reconnect delays (before the +-20 % jitter) that a link's backoff may give
    now, and its next current delay for each: 10 s after a minute or more of being up
    (the next one then starts from 20 s), else the current delay, doubled for the
    next time (at most 300 s). `up_for` None: unknown; near a minute both count."""
    out = {}
    if up_for is None or up_for >= 58:
        out[10] = 20
    if up_for is None or up_for < 62:
        out[current] = min(current * 2, 300)
    return out


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


def apdu(command_hex):
    return compact({"finish": False, "payload": command_hex})


SESSION_START = compact({"finish": False, "payload": ""})


def log_time(line):
    """The wall-clock time (Unix seconds) of a log line's local time stamp."""
    stamp = datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
    return stamp.timestamp()


# ---- a served reader card ------------------------------------------------------------------

class ServedCard:
    """The test's server side of one reader card's session (SessionServers)."""

    def __init__(self, servers):
        self.servers = servers

    def ask(self, request_id, text, timeout=30):
        self.servers.send(CARD, f"request/{request_id}", text)
        reply = self.servers.wait(f"from/{CARD}/response/{request_id}", timeout)
        if reply is None:
            raise AssertionError(f"no reply to card request {request_id} ({text}) within {timeout} s")
        return json.loads(reply)

    def serve(self, timeout=40):
        """Waits for the session's status question and answers it: served."""
        if self.servers.wait(f"from/{CARD}/status", timeout) != "{}":
            raise AssertionError("the card's session did not ask the status question")
        self.servers.send(CARD, "status", '{"served":true}')


@contextlib.contextmanager
def card_and_app(env=None, cards=None):
    """The session servers with a registered card in reader 0 and kestrum-headless, the
    card's session served. Stops the application (SIGTERM), pcscd and the broker at the end."""
    app_env = {"VQT_LOG": "debug"}
    app_env.update(env or {})
    # The driver's start waits for the machine-wide PC/SC rig lock: generous.
    with SessionServers(timeout=300) as servers, HeadlessApp(start=False, env=app_env, pcsc=True) as app:
        write_config(app.home, servers.port, cards or {CARD: (ICCID, "Company card")})
        servers.card(0, ICCID)
        app.start()
        app.wait_ready()
        servers.insert(0)
        card = ServedCard(servers)
        card.serve()
        app.wait_log(f"{CARD} | [CONN] status=served")
        try:
            yield servers, app, card
        finally:
            if app.proc.poll() is None:
                app.signal(signal.SIGTERM)
                app.wait_exit(timeout=60)


# ---- the broker killed with requests in flight ----------------------------------------------

class BrokerRestart(unittest.TestCase):
    """The broker dies (SIGKILL) while a card APDU, a rack request and application
    commands are in flight, and is back at once: every session reconnects inside its
    backoff band, and no reply computed for the old connection reaches the new one."""

    def test_broker_killed_with_requests_in_flight(self):
        folder = tempfile.mkdtemp(prefix="fb-")
        self.addCleanup(shutil.rmtree, folder, True)
        port_list = os.path.join(folder, "ports.json")
        with open(port_list, "w") as f:
            f.write("[]")
        rounds = 4 if LONG else 1
        # Per link: its backoff's current delay and when it last came up.
        self.backoff = {label: {"current": 10, "up_since": None} for label in (IDENT, CARD)}
        with card_and_app(env={"VQT_TEST_PORT_LIST": port_list}) as (servers, app, card):
            rack = RackSim(port_list=port_list)
            self.addCleanup(rack.close)
            self.assertEqual(servers.wait(f"from/{IDENT}/rack/{RACK}/link", 30), LINK_UP.decode())
            self.assertEqual(card.ask(1, SESSION_START)["payload"].upper(), "3B80800101")
            next_id = 2
            for round_ in range(rounds):
                next_id = self.one_restart(servers, app, card, rack, round_, next_id)

    def one_restart(self, servers, app, card, rack, round_, next_id):
        card_request = next_id
        # Rack request ids only grow (a lower one is refused as stale).
        rack_request = 1000 * (round_ + 1) + 40
        burst_first, burst_count = 1000 * (round_ + 1), 300
        # In flight: an APDU the card answers 4 s late, a rack command the rack answers
        # 4 s late, and a burst of application commands right before the kill.
        servers.rule(0, GET_CHALLENGE, "delay 4000")
        servers.clear_events(0)
        servers.send(CARD, f"request/{card_request}", apdu(GET_CHALLENGE))
        eventually(lambda: f"apdu-delayed {GET_CHALLENGE} 4000" in servers.events(0), 20, "the APDU at the card")
        rack.rule("A5CC", [{"write": "5A05", "after_ms": 4000}], times=1)
        rack.clear_log()
        servers.send(IDENT, f"rack/{RACK}/request/{rack_request}",
                     compact({"serial_cmd": "A5CC", "deadline_ms": 8000, "idle_ms": 100}))
        rack.wait_received("A5CC")
        servers.burst(IDENT, burst_first, burst_count, compact({"name": "get_settings"}))
        servers.burst_wait()
        marker = "[CONN] state=ONLINE->OFFLINE"
        failures_before = {label: len([x for x in app.log_lines() if f"{label} | {marker}" in x])
                           for label in (CARD, IDENT)}
        servers.kill_broker()
        servers.restart_broker()

        # Each link noticed the loss and waits its first backoff delay.
        failures = {}
        for label in (IDENT, CARD):
            line = eventually(lambda label=label: ([x for x in app.log_lines() if f"{label} | {marker}" in x]
                                                   [failures_before[label]:] or [None])[0],
                              30, f"the lost link of {label}")
            delay = int(re.search(r"retry_in=(\d+)s$", line).group(1))
            state = self.backoff[label]
            failed_at = log_time(line)
            up_for = None if state["up_since"] is None else failed_at - state["up_since"]
            bases = backoff_bases(state["current"], up_for)
            matching = [base for base in bases if base * 0.8 - 0.5 <= delay <= base * 1.2 + 0.5]
            self.assertTrue(matching, f"{line} (expected {sorted(bases)} s +- 20 %, up for {up_for})")
            state["current"] = bases[matching[0]]
            failures[label] = (failed_at, delay)

        # Both are back inside their band: not before the delay, and not long after.
        seen = {}

        def both_back():
            for label in (IDENT, CARD):
                if label not in seen and servers.count(f"from/{label}/$connected"):
                    seen[label] = time.time()
            return len(seen) == 2

        eventually(both_back, 400, "both links back", interval=0.01)
        for label in (IDENT, CARD):
            self.backoff[label]["up_since"] = seen[label]
            failed_at, delay = failures[label]
            waited = seen[label] - failed_at
            self.assertGreaterEqual(waited, delay - 0.5, f"{label} reconnected after {waited:.1f} s, delay {delay} s")
            self.assertLessEqual(waited, delay + 6.0, f"{label} reconnected after {waited:.1f} s, delay {delay} s")

        # The new connections work: the card's session is served again and answers an APDU;
        # the application connection reports its settings, announces the rack and answers.
        card.serve()
        self.assertIsNotNone(servers.wait(f"from/{IDENT}/settings", 30), "no settings report on the new connection")
        self.assertEqual(servers.wait(f"from/{IDENT}/rack/{RACK}/link", 30), LINK_UP.decode())
        check_id = card_request + 1
        self.assertEqual(card.ask(check_id, apdu(READ_EF_ICC))["payload"].upper(), ICCID + "9000")
        rack_check = rack_request + 100
        servers.send(IDENT, f"rack/{RACK}/request/{rack_check}", compact({"serial_cmd": RACK_STATUS}))
        self.assertEqual(json.loads(servers.wait(f"from/{IDENT}/rack/{RACK}/response/{rack_check}", 30))["serial_err"],
                         "")
        servers.send(IDENT, "request/99999", compact({"name": "get_settings"}))
        self.assertIsNotNone(servers.wait(f"from/{IDENT}/settings/99999/done", 30))

        # The card answered the late APDU exactly once; its reply, computed after the
        # connection it came on was gone, was dropped and logged, not published on the new
        # one (the later reply has gone out, so an earlier queued one would have too).
        answered = [e for e in servers.events(0) if e.startswith(f"apdu {GET_CHALLENGE} ")]
        self.assertEqual(len(answered), 1, servers.events(0))
        self.assertEqual(servers.count(f"from/{CARD}/response/{card_request}"), 0,
                         "a reply computed for the old connection was published on the new one")
        app.wait_log(f"{CARD} | [MQTT] status=reply_dropped reason=connection_replaced "
                     f"topic=response/{card_request}")
        # The same for the rack request and for the application commands of the burst.
        self.assertEqual(servers.count(f"from/{IDENT}/rack/{RACK}/response/{rack_request}"), 0)
        app.wait_log(f"RACK {RACK} | [MQTT] status=reply_dropped reason=app_connection_changed "
                     f"topic=request/{rack_request}", timeout=10)
        burst_topics = {f"from/{IDENT}/settings/{i}/done" for i in range(burst_first, burst_first + burst_count)}
        stale = [t for t in servers.topics(f"from/{IDENT}/settings/") if t in burst_topics]
        self.assertEqual(stale, [], "replies to commands of the old connection were published on the new one")
        self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])
        return check_id + 1


# ---- pcscd killed, a card pulled: in the middle of an APDU ------------------------------------

class PcscCase(unittest.TestCase):
    def assert_session_back(self, servers, app, card, request_id):
        """After the fault: the card's session is up again, served, and exchanges APDUs."""
        self.assertIsNotNone(servers.wait(f"from/{CARD}/$connected", 60), "the card's session did not come back")
        card.serve()
        self.assertEqual(card.ask(request_id, SESSION_START)["payload"].upper(), "3B80800101")
        self.assertEqual(card.ask(request_id + 1, apdu(READ_EF_ICC))["payload"].upper(), ICCID + "9000")
        self.assertEqual(card.ask(request_id + 2, apdu(SELECT_EF_ICC))["payload"].upper(), "9000")
        self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])

    def in_flight(self, servers, card, request_id, action):
        """Sends an APDU that the card holds (`action`: "hang" or "delay MS") and waits until it is there."""
        servers.rule(0, GET_CHALLENGE, action)
        servers.clear_events(0)
        servers.send(CARD, f"request/{request_id}", apdu(GET_CHALLENGE))
        eventually(lambda: any(e.startswith(("apdu-held " + GET_CHALLENGE, "apdu-delayed " + GET_CHALLENGE))
                               for e in servers.events(0)), 20, "the APDU at the card")


class PcscdKilled(PcscCase):
    def test_pcscd_killed_mid_apdu(self):
        rounds = 5 if LONG else 1
        with card_and_app() as (servers, app, card):
            self.assertEqual(card.ask(1, SESSION_START)["payload"].upper(), "3B80800101")
            request_id = 2
            for _ in range(rounds):
                self.in_flight(servers, card, request_id, "delay 20000")
                sent = time.monotonic()
                servers.kill_pcscd()
                # The request gets the error status word, soon (not at the 30 s card deadline).
                reply = servers.wait(f"from/{CARD}/response/{request_id}", 20)
                self.assertIsNotNone(reply, "no reply to the APDU in flight when pcscd died")
                self.assertEqual(json.loads(reply), ERROR_REPLY)
                self.assertLess(time.monotonic() - sent, 20)
                # The session ends with its reader; once pcscd and the card are back it returns.
                self.assertIsNotNone(servers.wait(f"from/{CARD}/$disconnected", 30))
                servers.start_pcscd()
                servers.insert(0)
                self.assert_session_back(servers, app, card, request_id + 1)
                request_id += 10


class CardRemoved(PcscCase):
    def test_card_removed_mid_apdu(self):
        cases = [("delay 20000", "a slow APDU"), ("hang", "a hung APDU")]
        if LONG:
            cases *= 3
        with card_and_app() as (servers, app, card):
            self.assertEqual(card.ask(1, SESSION_START)["payload"].upper(), "3B80800101")
            request_id = 2
            for action, what in cases:
                with self.subTest(what):
                    self.in_flight(servers, card, request_id, action)
                    servers.remove(0)
                    reply = servers.wait(f"from/{CARD}/response/{request_id}", 40)
                    self.assertIsNotNone(reply, f"no reply to {what} when the card was removed")
                    self.assertEqual(json.loads(reply), ERROR_REPLY)
                    self.assertEqual([e for e in servers.events(0) if e.startswith(f"apdu {GET_CHALLENGE} ")], [],
                                     "the removed card answered")
                    self.assertIsNotNone(servers.wait(f"from/{CARD}/$disconnected", 30))
                    servers.card_command(0, "clear-rules")
                    servers.insert(0)
                    self.assert_session_back(servers, app, card, request_id + 1)
                    request_id += 10


# ---- a rack port hung up in the middle of an exchange ------------------------------------------

def linked_rack_app(case, prefix, log, unlimited=False, env=None, config_cards=None, **rack_config):
    """A broker ("a"; unlimited: no limit on the messages it queues for a client),
    kestrum-headless started against it with a test port list (and `env`), and a rack
    simulator on that list (with `rack_config`), linked and announced; config.yaml
    registers `config_cards`. Everything is cleaned up with `case`.
    Returns (servers, app, rack)."""
    servers = MqttServers()
    case.addCleanup(servers.close)
    port = servers.broker("a", unlimited=unlimited)
    folder = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, folder, True)
    port_list = os.path.join(folder, "ports.json")
    with open(port_list, "w") as f:
        f.write("[]")
    app = HeadlessApp(start=False, env={"VQT_TEST_PORT_LIST": port_list, "VQT_LOG": log, **(env or {})})
    case.addCleanup(app.cleanup)
    write_config_text(app.home, config_text(port, config_cards))
    app.start()
    app.wait_ready()
    case.assertIsNotNone(servers.wait("a", f"from/{IDENT}/settings", 30))
    rack = RackSim(port_list=port_list, **rack_config)
    case.addCleanup(rack.close)
    case.assertEqual(servers.wait("a", f"from/{IDENT}/rack/{RACK}/link", 30), LINK_UP)
    return servers, app, rack


class RackPortHangup(unittest.TestCase):
    def test_port_hung_up_mid_exchange_and_recreated(self):
        servers, app, rack = linked_rack_app(self, "fr-", "debug")

        def request(n, body, while_relinking=False):
            """The reply to rack request n. While the rack is being linked again
            (`while_relinking`), a request that comes between the link's end and
            its return is for a rack that is not linked: the application drops
            it with a line that says so, and nothing is published (None)."""
            topic = f"rack/{RACK}/request/{n}"
            servers.send("a", IDENT, topic, compact(body))
            dropped = f"status=ignored reason=rack_not_linked topic={topic}"
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                reply = servers.wait("a", f"from/{IDENT}/rack/{RACK}/response/{n}", 0.5)
                if reply is not None:
                    return json.loads(reply)
                if while_relinking and any(line.endswith(dropped) for line in app.log_lines()):
                    return None
            self.fail(f"no reply to rack request {n}")

        # (command, the rack's script, the reply the request must get)
        cases = [
            ("A5D1", [{"hangup": True, "recreate_ms": 500, "after_ms": 300}], {"serial_err": "no_reply",
                                                                             "serial_resp": ""}),
            ("A5D2", [{"write": "5A01", "after_ms": 0}, {"hangup": True, "recreate_ms": 500, "after_ms": 50}],
             {"serial_err": "truncated", "serial_resp": "5A01"}),
        ]
        if LONG:
            cases *= 3
        n = 100
        for reopen, (command, script, expected) in enumerate(cases, start=1):
            with self.subTest(command=command, reopen=reopen):
                rack.rule(command, script, times=1)
                self.assertEqual(request(n, {"serial_cmd": command, "deadline_ms": 5000, "idle_ms": 2000}), expected)
                n += 1
                # The port is dead (every read fails); the server's requests meanwhile fail
                # with a serial error, never hang, until the link monitor sees the dead port
                # (three failed operations) and reopens it; then they are answered again.
                # (No slot engine polls the rack yet: the server's retries are the traffic
                # that shows the port dead.)
                errors = []
                # Reopens of a port that keeps dying wait longer each time (2, 4, 8, ... s,
                # at most 60 s) within five minutes of the last one.
                deadline = time.monotonic() + min(2 ** reopen, 60) + 30
                while True:
                    reply = request(n, {"serial_cmd": RACK_STATUS, "deadline_ms": 2000}, while_relinking=True)
                    n += 1
                    if reply is None:
                        errors.append("rack_not_linked")
                    elif reply["serial_err"] == "":
                        self.assertTrue(reply["serial_resp"].startswith("5A0018"), reply)
                        break
                    else:
                        errors.append(reply["serial_err"])
                    self.assertLess(time.monotonic(), deadline, f"the rack link did not come back ({errors[-5:]})")
                    time.sleep(0.1)  # the server's pace of retries
                self.assertTrue(set(errors) <= {"write_failed", "no_reply", "rack_not_linked"}, errors)
                app.wait_log(f"RACK {RACK} | phase=presence status=port_dead failed_ops=3 action=reopen "
                             f"reopens={reopen}", timeout=15)
                self.assertEqual(servers.wait("a", f"from/{IDENT}/rack/{RACK}/link", 20), LINK_DOWN)
                self.assertEqual(servers.wait("a", f"from/{IDENT}/rack/{RACK}/link", 20), LINK_UP)
        self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(timeout=60), 0)


# ---- config.yaml saves killed with SIGKILL ------------------------------------------------------

REGISTRY = {f"FLT{i:013d}": (f"{0xA0B0C0D000000000 + i:016X}", f"Fleet card {i}") for i in range(1, 11)}
GENERATION_CARD = "GEN0000000000001"


class ConfigSavesKilled(unittest.TestCase):
    """vqt_config_saver stores the card registry again and again (the card save of the
    window's command table) and is killed with SIGKILL at a random moment, over and over:
    config.yaml is always the old or the new file, never torn or missing, and the rest of
    the registry is untouched."""

    KILLS = 1000 if LONG else 60

    def read_registry(self, home):
        with open(config_path(home), encoding="utf-8") as f:
            text = f.read()
        data = yaml.safe_load(text)
        self.assertIsInstance(data, dict, text[:400])
        return data

    def test_saves_killed_in_a_loop(self):
        saver = os.environ.get("VQT_CONFIG_SAVER")
        self.assertTrue(saver, "VQT_CONFIG_SAVER is not set")
        home = tempfile.mkdtemp(prefix="kestrum-kill-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "Documents"))
        write_config(home, 1883, REGISTRY)
        env = dict(os.environ, HOME=home)
        env.pop("VQT_LOG", None)
        rng = random.Random(int(os.environ.get("VQT_FAULTS_SEED", "0")) or None)
        generation = 0
        mid_save = 0
        for kill in range(self.KILLS):
            proc = subprocess.Popen([saver], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            try:
                first = proc.stdout.readline().decode().strip()
                self.assertEqual(first, f"ready {generation}", f"kill {kill}: the saver started with {first!r}")
                # Somewhere inside the next few saves.
                time.sleep(rng.uniform(0, 0.03))
                proc.send_signal(signal.SIGKILL)
                rest = proc.stdout.read().decode().split("\n")
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait(timeout=30)
                proc.stdout.close()
            self.assertEqual(proc.returncode, -signal.SIGKILL, f"kill {kill}: {rest[-3:]}")
            lines = [line for line in rest if line]
            self.assertFalse([line for line in lines if not line.startswith(("saving ", "saved "))], lines[-3:])
            saved = [int(line.split()[1]) for line in lines if line.startswith("saved ")]
            saving = [int(line.split()[1]) for line in lines if line.startswith("saving ")]
            last_saved = saved[-1] if saved else generation
            in_flight = saving[-1] if saving and saving[-1] > last_saved else None
            if in_flight is not None:
                mid_save += 1

            # Never torn, never lost: the file reads, and holds the last save that returned
            # or the one that was cut off, never anything older.
            data = self.read_registry(home)
            cards = data.get("cards") or {}
            record = cards.get(GENERATION_CARD)
            stored = record["expire"] if record else 0
            allowed = {last_saved} | ({in_flight} if in_flight is not None else set())
            self.assertIn(stored, allowed, f"kill {kill}: the file holds generation {stored}")
            if record:
                self.assertEqual(record["name"], f"gen-{stored}-" + "x" * (stored % 199))
            # The registry around it is intact.
            for number, (iccid, name) in REGISTRY.items():
                self.assertEqual((cards[number]["iccid"], cards[number]["name"]), (iccid, name), number)
            self.assertEqual(set(cards) - set(REGISTRY), {GENERATION_CARD} if record else set())
            self.assertEqual(data["ident"], IDENT)
            self.assertEqual(glob.glob(config_path(home) + ".corrupt.*"), [], "a torn file was backed up")
            generation = stored
        # The kills did land inside saves (most of the saver's time is spent saving).
        self.assertGreater(mid_save, self.KILLS // 4, f"only {mid_save} of {self.KILLS} kills landed mid-save")
        self.assertGreater(generation, 0)
        print(f"{self.KILLS} kills, {mid_save} inside a save, last generation {generation}", file=sys.stderr)


# ---- a full file system on save ---------------------------------------------------------------

class FullFileSystem(unittest.TestCase):
    """config.yaml's folder on a small tmpfs, filled to the last byte: a save fails with
    a clear error, the old file stays as it was, and once there is room again the
    next save works."""

    def mount_small_tmpfs(self, folder):
        os.makedirs(folder, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", folder],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here ({done.stdout.strip()}); the full-disk case needs one")
        self.addCleanup(lambda: subprocess.run(["umount", "-l", folder], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))

    def fill(self, folder):
        """Fills the file system to the last byte; returns the filler's path."""
        path = os.path.join(folder, "filler")
        with open(path, "wb", buffering=0) as f:
            for size in (1 << 16, 4096, 1):
                while True:
                    try:
                        f.write(b"\0" * size)
                    except OSError as e:
                        self.assertEqual(e.errno, 28, e)
                        break
        return path

    def test_save_on_a_full_file_system(self):
        home = tempfile.mkdtemp(prefix="kestrum-full-")
        self.addCleanup(shutil.rmtree, home, True)  # after the unmount (clean-ups run last first)
        folder = os.path.join(home, "Documents", "vqt")
        self.mount_small_tmpfs(folder)
        servers = MqttServers()
        self.addCleanup(servers.close)
        port = servers.broker("a")
        registry = dict(list(REGISTRY.items())[:3])
        write_config(home, port, registry)
        app = HeadlessApp(home=home, start=False)
        self.addCleanup(app.cleanup)
        app.start()
        app.wait_ready()
        self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/settings", 30))
        eventually(lambda: os.path.exists(app.log_path), what="the log file")

        with open(config_path(home), "rb") as f:
            before = f.read()
        filler = self.fill(folder)
        rounds = 20 if LONG else 3
        for i in range(rounds):
            # A server command and a window command that both save.
            servers.send("a", IDENT, f"request/{10 + i}",
                         compact({"name": "set_credentials", "enable": False, "save": True,
                                  "username": f"user{i}", "password": f"pw-{i}"}))
            reply = servers.wait("a", f"from/{IDENT}/credentials/{10 + i}/done", 30)
            self.assertIsNotNone(reply)
            self.assertEqual(json.loads(reply), {"error": "No space left on device (os error 28)"})
            card_reply = app.command("update_card", {"cardnumber": "NEW0000000000001",
                                                     "content": {"iccid": "00000000000000B1", "name": f"New {i}"}})
            self.assertFalse(card_reply["ok"], card_reply)
            self.assertIn("No space left on device", card_reply["error"])
            with open(config_path(home), "rb") as f:
                self.assertEqual(f.read(), before, "the old config.yaml changed")
            self.assertFalse(os.path.exists(config_path(home) + ".tmp"), "the temporary file was left behind")
        # The application goes on: it answers, and what it keeps in memory is the old file.
        servers.send("a", IDENT, "request/90", compact({"name": "get_settings"}))
        report = json.loads(servers.wait("a", f"from/{IDENT}/settings/90/done", 30))
        self.assertEqual(report["authentication"]["username"], "")

        # Room again: the next save goes through.
        os.unlink(filler)
        servers.send("a", IDENT, "request/91", compact({"name": "set_credentials", "enable": False, "save": True,
                                                         "username": "after", "password": "pw-after"}))
        self.assertEqual(json.loads(servers.wait("a", f"from/{IDENT}/credentials/91/done", 30)),
                         {"enabled": False, "name": "set_credentials", "saved": True})
        self.assertTrue(app.command("update_card", {"cardnumber": "NEW0000000000001",
                                                    "content": {"iccid": "00000000000000B1", "name": "New"}})["ok"])
        with open(config_path(home), encoding="utf-8") as f:
            data = yaml.safe_load(f)
        self.assertEqual(data["server"]["username"], "after")
        self.assertEqual(data["cards"]["NEW0000000000001"]["name"], "New")
        for number, (iccid, name) in registry.items():
            self.assertEqual((data["cards"][number]["iccid"], data["cards"][number]["name"]), (iccid, name))
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(timeout=60), 0)


# ---- a burst of server commands -----------------------------------------------------------------

class CommandBurst(unittest.TestCase):
    """10,000 commands on the application connection within seconds: every valid one is
    answered once, memory stays bounded, and a reader card's request sent in the middle
    of it is answered within its deadline."""

    COMMANDS = 10000
    # Every tenth command is not valid (no JSON; an unknown name): never answered.
    INVALID_EVERY = 10
    # What the card request may take during the burst (the card answers in under 1 ms).
    CARD_DEADLINE = 5.0
    # Resident memory the burst may add. A waiting command holds a few dozen bytes
    # (its request id and link; measured: under 1 MiB for the whole burst); a task with
    # its own copy of the report per command took about 6 KiB each (60 MiB for this
    # burst, twice that for twice the commands).
    RSS_GROWTH_KIB = 8 * 1024

    # The commands of a burst, each with the topic its answers come on: the settings
    # report; debug logging switched on for ten minutes again and again; a settings
    # change refused for its arguments; log uploads with a period that is refused before
    # any upload starts. Each answer waits its turn for room in the client's queue.
    KINDS = [
        ("get_settings", {"name": "get_settings"}, "settings"),
        ("debug_log", {"name": "debug_log", "enable": True, "duration": 600}, "debug"),
        ("set_credentials", {"name": "set_credentials", "enable": "yes"}, "credentials"),
        ("fetch_logs", {"name": "fetch_logs", "period": "1h"}, "logs"),
    ]

    def test_burst_of_commands(self):
        rounds = 5 if LONG else 1
        with card_and_app() as (servers, app, card):
            self.assertIsNotNone(servers.wait(f"from/{IDENT}/settings", 30))
            self.assertEqual(card.ask(1, SESSION_START)["payload"].upper(), "3B80800101")
            baseline = rss_kib(app.pid)
            sampler = Peak(app.pid, rss_kib)
            answered_before = {kind: 0 for kind, _, _ in self.KINDS}
            first_peak = None
            card_id = 1
            for r in range(rounds):
                for k, (kind, command, topic) in enumerate(self.KINDS):
                    with self.subTest(kind=kind, round=r):
                        card_id += 1
                        first = 100000 * (r * len(self.KINDS) + k + 1)
                        self.one_burst(servers, kind, command, f"from/{IDENT}/{topic}/", first, card_id,
                                       answered_before)
                        print(f"{kind}: peak resident memory so far {sampler.peak} KiB, now "
                              f"{rss_kib(app.pid)} KiB", file=sys.stderr)
                if first_peak is None:
                    first_peak = sampler.peak
            peak = sampler.stop()
            print(f"resident memory: {baseline} KiB before, {first_peak} KiB at the first round's peak, "
                  f"{peak} KiB at the peak", file=sys.stderr)
            self.assertLessEqual(peak - baseline, self.RSS_GROWTH_KIB,
                                 f"resident memory grew from {baseline} KiB to {peak} KiB")
            # More bursts do not make it grow further (nothing accumulates per command).
            self.assertLessEqual(peak - first_peak, 8 * 1024, "resident memory grew from burst to burst")
            self.assertEqual(servers.count(f"from/{IDENT}/$disconnected"), 0)
            self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])

    def one_burst(self, servers, kind, command, prefix, first, card_id, answered_before):
        ids = range(first, first + self.COMMANDS)
        valid = {f"{prefix}{i}/done" for n, i in enumerate(ids, start=1) if n % self.INVALID_EVERY}
        before = answered_before[kind]
        servers.burst(IDENT, first, self.COMMANDS, compact(command), invalid_every=self.INVALID_EVERY)
        # A card request in the middle of the burst.
        eventually(lambda: len(servers.topics(prefix)) - before > self.COMMANDS // 4, 60,
                   f"a quarter of the {kind} burst answered")
        sent = time.monotonic()
        servers.send(CARD, f"request/{card_id}", apdu(READ_EF_ICC))
        eventually(lambda: servers.count(f"from/{CARD}/response/{card_id}"), 30,
                   "the card request's reply", interval=0.005)
        took = time.monotonic() - sent
        still_sending = len(servers.topics(prefix)) - before < len(valid)
        reply = json.loads(servers.wait(f"from/{CARD}/response/{card_id}", 5))
        self.assertEqual(reply["payload"].upper(), ICCID + "9000")
        self.assertLess(took, self.CARD_DEADLINE, f"the card request took {took:.2f} s during the burst")
        self.assertTrue(still_sending, "the burst was over before the card request was answered")
        sent_ms = servers.burst_wait(timeout=300)
        eventually(lambda: len(servers.topics(prefix)) - before >= len(valid), 120,
                   f"every valid {kind} command answered")
        topics = servers.topics(prefix)[before:]
        self.assertEqual(len(topics), len(set(topics)), "a command was answered twice")
        self.assertEqual(set(topics), valid, "answers to commands that are not valid, or missing ones")
        answered_before[kind] += len(topics)
        print(f"{kind}: {self.COMMANDS} commands sent in {sent_ms} ms; the card request took "
              f"{took * 1000:.0f} ms",
              file=sys.stderr)



# ---- a server that floods the application connection ----------------------------------------

class CommandFlood(unittest.TestCase):
    """A scripted server writes get_settings commands on the application connection as fast
    as its socket takes them, far more than the application can answer: the replies waiting
    are bounded (commands beyond the bound are refused with a clear error, and beyond the
    refusals' own places left unanswered and counted), resident memory stays bounded during
    the flood and is given back once it has drained, the log holds a summary instead of a
    line per refused command, and a normal command sent after the flood is answered."""

    # Commands of the flood (the issue measured 600,000: 137 to 154 MB added, and a
    # normal command behind them not answered within 60 s).
    FLOOD = 600000 if LONG else 200000
    # The queue's bounds (command_reply::Limits): replies that may wait, and the further
    # places for refusals.
    REPLIES, REFUSALS = 8192, 2048
    REFUSAL = compact({"error": f"too many commands waiting for their reply ({REPLIES}); try again later"}).encode()
    # Resident memory the flood may add at its peak and keep once drained (before the
    # bound: about 237 bytes per waiting command, 47 MB for the short form, kept).
    PEAK_GROWTH_KIB = 12 * 1024
    KEPT_KIB = 4 * 1024
    # What a normal command may take to be answered once the flood is written: the
    # replies ahead of it, at most the bound, and the rest of the flood still to read.
    ANSWER_WITHIN = 60.0

    def test_flood_of_get_settings(self):
        first, last = 1, self.FLOOD
        answers = bytearray(self.FLOOD + 1)  # per flood id: 1 report, 2 refusal; 3+ answered twice
        tally = {"report": 0, "refused": 0, "other": []}
        report = {}

        def on_publish(topic, payload):
            if not (topic.startswith("settings/") and topic.endswith("/done")):
                return False
            request_id = int(topic[len("settings/"):-len("/done")])
            if not first <= request_id <= last:
                return False
            if payload == self.REFUSAL:
                kind = 2
                tally["refused"] += 1
            elif payload == report.get("text"):
                kind = 1
                tally["report"] += 1
            else:
                kind = 3
                tally["other"].append(payload)
            answers[request_id] = min(answers[request_id] + kind if answers[request_id] else kind, 255)
            return True

        with ScriptedMqtt(on_publish=on_publish) as server:
            app = HeadlessApp(start=False)
            self.addCleanup(app.cleanup)
            write_config_text(app.home, config_text(server.port))
            app.start()
            app.wait_ready()
            server.wait_connected()
            report["text"] = server.wait_publish("settings", 30)
            self.assertIsNotNone(report["text"], "no settings report after the CONNACK")
            server.send_publish("request/0", compact({"name": "get_settings"}))
            self.assertEqual(server.wait_publish("settings/0/done", 30), report["text"])
            baseline = rss_kib(app.pid)
            sampler = Peak(app.pid, rss_kib)
            started = time.monotonic()
            command = compact({"name": "get_settings"})
            server.flood((f"request/{i}", command) for i in range(first, last + 1))
            written = time.monotonic() - started

            # A normal command behind the flood, sent again (with a new id) while it is
            # refused or unanswered, as a server would.
            tries = 0
            while True:
                tries += 1
                server.send_publish(f"request/{last + tries}", command)
                reply = server.wait_publish(f"settings/{last + tries}/done", 3)
                if reply == report["text"]:
                    break
                self.assertLess(time.monotonic() - started - written, self.ANSWER_WITHIN,
                                f"a normal command was not answered within {self.ANSWER_WITHIN:.0f} s of the "
                                f"flood's end ({tries} tries; {tally['report']} reports and "
                                f"{tally['refused']} refusals so far; resident memory {baseline} KiB before, "
                                f"{sampler.peak} KiB at the peak so far)")
            answered_after = time.monotonic() - started - written

            # Each overflow logs its first refusal at WARN and, once the queue has run empty,
            # its summary: every overflow has ended when there are as many of one as of the other.
            def overflows():
                lines = app.log_lines()
                refusals = [line for line in lines if "status=command_refused" in line]
                summaries = [line for line in lines if "status=command_overflow_ended" in line]
                return (refusals, summaries) if summaries and len(summaries) == len(refusals) else None

            ended = settled(overflows, lambda found: found is not None, 60)
            peak = sampler.stop()
            # The allocator gives the memory back on the blocking pool, just after the summary.
            kept = settled(lambda: rss_kib(app.pid), lambda rss: rss - baseline <= self.KEPT_KIB, 10)
            print(f"{self.FLOOD} commands written in {written:.1f} s; {tally['report']} reports and "
                  f"{tally['refused']} refusals published; the normal command answered {answered_after:.1f} s "
                  f"after the flood's end ({tries} tries); resident memory {baseline} KiB before, {peak} KiB at "
                  f"the peak, {kept} KiB after", file=sys.stderr)
            self.assertLessEqual(peak - baseline, self.PEAK_GROWTH_KIB,
                                 f"resident memory grew from {baseline} KiB to {peak} KiB")
            self.assertLessEqual(kept - baseline, self.KEPT_KIB,
                                 f"resident memory stayed at {kept} KiB after the flood ({baseline} KiB before)")
            self.assertIsNotNone(ended, "no summary of the overflow within 60 s")
            refusal_lines, summaries = ended
            print("\n".join(summaries), file=sys.stderr)
            overflow = {"refused": 0, "unanswered": 0}
            for line in summaries:
                for key, value in re.findall(r"(refused|unanswered)=(\d+)", line):
                    overflow[key] += int(value)

            self.assertEqual(tally["other"][:3], [], "answers that are neither the report nor the refusal")
            self.assertLessEqual(max(answers), 2, "a command answered twice")
            self.assertGreater(tally["refused"], 0, "the flood never reached the bound")
            # The summaries account for every command of the flood: answered, refused with the
            # error, or unanswered (the normal command's tries may add to both figures).
            unanswered = self.FLOOD - tally["report"] - tally["refused"]
            self.assertTrue(0 <= overflow["unanswered"] - unanswered <= tries, (summaries, unanswered))
            self.assertTrue(0 <= overflow["refused"] - tally["refused"] <= tries, (summaries, tally["refused"]))
            # The log: per overflow its first refusal at WARN and its summary, no line per command.
            self.assertLessEqual(len(refusal_lines), 3, refusal_lines[:5])
            self.assertTrue(all(" WARN  " in line for line in refusal_lines + summaries), refusal_lines + summaries)
            self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(timeout=60), 0)


# ---- floods on one rack card's connection ------------------------------------------------------

class RackCardFlood(unittest.TestCase):
    """The server floods one rack card's connection as fast as the broker takes it, one
    row per kind of flood. Requests beyond the card's queue bound are answered at once
    with "request_queue_full"; "not served" answers keep one pending reconnect, not a
    task each. In every row resident memory grows by at most the row's bound, however
    long the flood (the long form sends ten times as much), and a normal request sent
    right after the flood is answered in time."""

    CARD, ICCID, SLOT = "DRV0000000000001", "0102030405060708", 3
    SLOW = "A5EE"  # the rack answers it after 5 ms
    SLOW_REPLY = "5AEE"
    # What a normal request may take right after a flood: the card's queue holds at
    # most 1 MiB of requests ahead of it (about 110 of these, some 30 ms each:
    # measured 3 to 6 s), plus the messages of the flood the session has still to read.
    # The normal request is small, so it fits where one more flood request would not.
    ANSWER_WITHIN = 15.0
    # (row, messages, resident memory the flood may add in KiB). Measured: 4 MiB and
    # nothing; before the bounds the requests row held every queued request (43 MiB
    # for the short form, kept) and the not-served row a sleeping task per answer
    # (48 MiB, kept).
    ROWS = [
        ("requests", 50000 if LONG else 5000, 8 * 1024),
        ("not_served", 100000 if LONG else 20000, 8 * 1024),
    ]

    def test_floods(self):
        set_up_rack_app(self, "fc-", lambda port: config_text(port, {self.CARD: (self.ICCID, "Rack card")}))
        servers, port, port_list, app = self.servers, self.port, self.port_list, self.app
        # The session's debug lines included; the rest logs at info level (a debug line
        # per frame would slow the flood).
        app.env["VQT_LOG"] = "info,com_port::cards::session=debug"
        # The log counts what it does not write, in a summary a second after.
        app.env["KESTRUM_TEST_LOG_REPEAT_MS"] = "1000"
        app.start()
        app.wait_ready()
        self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/settings", 30))
        rack = RackSim(port_list=port_list, events=False, atr_delay_ms=0, busy_ms=0,
                       cards=[{"slot": self.SLOT, "iccid": self.ICCID}])
        self.addCleanup(rack.close)
        rack.rule(self.SLOW, [{"write": self.SLOW_REPLY, "after_ms": 5}])
        self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/rack/{RACK}/link", 30))
        servers.send("a", IDENT, f"rack/{RACK}/cards", compact([{"slot": self.SLOT, "iccid": self.ICCID}]))
        self.assertIsNotNone(servers.wait("a", f"from/{self.CARD}/rack", 30))
        servers.send("a", self.CARD, "status", compact({"served": True}))
        app.wait_log(f"RACKCARD {self.CARD} | [MQTT] status=served slot={self.SLOT}")

        next_id = 1
        for row, count, bound_kib in self.ROWS:
            with self.subTest(row=row):
                next_id = self.one_flood(servers, app, port, row, count, bound_kib, next_id)
        self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(timeout=60), 0)

    def one_flood(self, servers, app, port, row, count, bound_kib, first):
        baseline = rss_kib(app.pid)
        sampler = Peak(app.pid, rss_kib)
        started = time.monotonic()
        ids = range(first, first + count)
        if row == "requests":
            # About 9 KiB each, for the command the rack answers late.
            body = compact({"serial_cmd": self.SLOW, "deadline_ms": 1000, "idle_ms": 20, "pad": "x" * 9000})
            burst(port, self.CARD, ((f"request/{n}", body) for n in ids))
        else:
            burst(port, self.CARD, (("status", '{"served":false}') for _ in ids))
        flooded = time.monotonic() - started
        normal = first + count
        sent = time.monotonic()
        servers.send("a", self.CARD, f"request/{normal}", compact({"serial_cmd": RACK_STATUS}))
        reply = servers.wait("a", f"from/{self.CARD}/response/{normal}", 60)
        took = time.monotonic() - sent
        time.sleep(0.5)
        peak = sampler.stop()
        after = rss_kib(app.pid)
        print(f"{row}: {count} messages in {flooded:.1f} s; the normal request "
              f"{'took %.0f ms' % (took * 1000) if reply else 'was not answered'}; resident memory "
              f"{baseline} KiB before, {peak} KiB at the peak, {after} KiB after", file=sys.stderr)
        self.assertLessEqual(peak - baseline, bound_kib,
                             f"{row}: resident memory grew from {baseline} KiB to {peak} KiB")
        self.assertIsNotNone(reply, f"{row}: no reply to the normal request within 60 s")
        self.assertEqual(json.loads(reply)["serial_err"], "", reply)
        self.assertLess(took, self.ANSWER_WITHIN, f"{row}: the normal request took {took:.1f} s")
        if row == "requests":
            # Every request of the flood answered once: run, or refused at once. A flood
            # faster than the connection carries the refusals leaves the ones beyond the
            # answers waiting unanswered (none in the short form): the log names the first
            # few and counts the rest in its summaries. The normal request came after the
            # flood, so its reply means every line is written or counted.
            flood = {f"from/{self.CARD}/response/{n}" for n in ids}

            def unanswered():
                named, held = set(), 0
                for line in app.log_lines():
                    m = re.search(r"status=request_unanswered reason=request_queue_full topic=(response/\d+) ", line)
                    if m and " repeated " not in line:
                        named.add(f"from/{self.CARD}/{m.group(1)}")
                    m = re.search(r" repeated (\d+) times in \d+s, not written: request_unanswered; first: ", line)
                    if m and self.CARD in line:
                        held += int(m.group(1))
                return named, held

            def answered():
                return flood & set(servers.topics("a"))

            def accounted():
                named, held = unanswered()
                return len(answered()) + len(named) + held >= count

            eventually(accounted, 60, "every request of the flood answered, or logged or counted as unanswered")
            named, held = unanswered()
            print(f"{row}: {len(named) + held} requests not answered", file=sys.stderr)
            if not LONG:
                self.assertEqual((named, held), (set(), 0))
            topics = [t for t in servers.topics("a") if t.startswith(f"from/{self.CARD}/response/")]
            self.assertEqual(len(topics), len(set(topics)), "a request was answered twice")
            self.assertEqual(set(topics) & named, set(), "a request logged as unanswered was answered")
            self.assertEqual(len(answered()) + len(named) + held, count)
            full = 0
            for n in (ids[0], ids[len(ids) // 2], ids[-1]):
                answer = json.loads(servers.wait("a", f"from/{self.CARD}/response/{n}", 5))
                self.assertIn(answer, ({"serial_err": "", "serial_resp": self.SLOW_REPLY},
                                       {"serial_err": "request_queue_full", "serial_resp": ""}))
                full += answer["serial_err"] == "request_queue_full"
            self.assertGreater(full, 0, "the flood never filled the card's queue")
        else:
            # The card keeps its connection (the reconnect waits its retry delay). The log
            # wrote the answers at a person's pace and counted the rest; answers that come at
            # that pace again are written again: the delay stays at its longest. The answers
            # below come 2.5 s apart, slower than the one line a second the log lets through.
            settled = (f"RACKCARD {self.CARD} | [MQTT] status=not_served reason=not_served slot={self.SLOT} "
                       f"retry_secs=300")

            def answer_written():
                servers.send("a", self.CARD, "status", '{"served":false}')
                return any(settled in line for line in app.log_lines())

            eventually(answer_written, 30, "a not-served answer with the longest retry delay", interval=2.5)
            self.assertEqual(servers.count("a", f"from/{self.CARD}/$disconnected"), 0)
        return normal + 1


# ---- many rack cards flooded at once ---------------------------------------------------------

class RackCardsFlood(unittest.TestCase):
    """The server floods many rack cards at once: 10 racks of 24 cards, each card but
    one of the first rack sent 150 requests of about 9 KiB, as fast as the broker takes
    them. Each card's queue has its own bound (128 requests, 1 MiB), and all the rack
    queues of the process together one budget (16 MiB): resident memory of the whole
    process grows by at most PEAK_GROWTH_KIB, every request is answered once (run, or
    refused at once with "request_queue_full"), a normal request to the idle card of the
    first rack is answered in time, and once the queues have drained the memory is given
    back."""

    RACKS, SLOTS = 10, 24
    REQUESTS = 150
    SLOW = "A5EE"  # each rack answers it after 5 ms
    SLOW_REPLY = "5AEE"
    # Resident memory the flood may add at its peak, and keep once every request has
    # been answered. Measured: +73 to +75 MB at the peak (16 MiB of waiting requests;
    # the rest is what 240 connections read ahead and the heap around it), +39 MB kept
    # (+74 MB without the heap given back when the budget drains; what stays is held
    # by allocations that live on). Before the budget: +282 MB at the peak, kept.
    PEAK_GROWTH_KIB = 112 * 1024
    KEPT_KIB = 48 * 1024
    # The idle card's request waits for the rack's port behind at most one exchange of
    # each of the other 23 cards (about 30 ms each), while the process reads the flood.
    ANSWER_WITHIN = 15.0

    @staticmethod
    def card(r, slot):
        """(card number, ICCID) of slot `slot` of rack index `r`."""
        return f"FLD{r + 1:02d}{slot:011d}", f"B{r:01X}{slot:014X}"

    def test_many_cards_flooded_at_once(self):
        cards = {}
        for r in range(self.RACKS):
            for slot in range(1, self.SLOTS + 1):
                number, iccid = self.card(r, slot)
                cards[number] = (iccid, f"Rack {r + 1} slot {slot}")
        # A broker that queues any number of messages for a client: the test's own
        # subscriber takes the 36,000 answers more slowly than the cards send them.
        servers = MqttServers()
        self.addCleanup(servers.close)
        port = servers.broker("a", unlimited=True)
        folder = tempfile.mkdtemp(prefix="mf-")
        self.addCleanup(shutil.rmtree, folder, True)
        port_list = os.path.join(folder, "ports.json")
        with open(port_list, "w") as f:
            f.write("[]")
        app = HeadlessApp(start=False, env={"VQT_TEST_PORT_LIST": port_list, "VQT_LOG": "info"})
        self.addCleanup(app.cleanup)
        write_config_text(app.home, config_text(port, cards))
        app.start()
        app.wait_ready()
        self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/settings", 30))
        racks = [f"SC{r + 1:04d}" for r in range(self.RACKS)]
        for r, rack_id in enumerate(racks):
            rack = RackSim(port_list=port_list, entry={"serial": rack_id}, events=False, atr_delay_ms=0,
                           busy_ms=0, slots=self.SLOTS, status_slots=self.SLOTS,
                           cards=[{"slot": s, "iccid": self.card(r, s)[1]} for s in range(1, self.SLOTS + 1)])
            self.addCleanup(rack.close)
            rack.rule(self.SLOW, [{"write": self.SLOW_REPLY, "after_ms": 5}])
        for rack_id in racks:
            self.assertEqual(servers.wait("a", f"from/{IDENT}/rack/{rack_id}/link", 60), LINK_UP, rack_id)
        for r, rack_id in enumerate(racks):
            servers.send("a", IDENT, f"rack/{rack_id}/cards",
                         compact([{"slot": s, "iccid": self.card(r, s)[1]} for s in range(1, self.SLOTS + 1)]))
        for number in cards:
            self.assertIsNotNone(servers.wait("a", f"from/{number}/rack", 60), number)
            servers.send("a", number, "status", compact({"served": True}))
        eventually(lambda: sum("[MQTT] status=served slot=" in line for line in app.log_lines()) >= len(cards), 60,
                   "every rack card served")

        idle = self.card(0, self.SLOTS)[0]
        flooded = [number for number in cards if number != idle]
        body = compact({"serial_cmd": self.SLOW, "deadline_ms": 1000, "idle_ms": 20, "pad": "x" * 9000})
        baseline = rss_kib(app.pid)
        sampler = Peak(app.pid, rss_kib)
        started = time.monotonic()

        def flood(r):
            for number in flooded[r::self.RACKS]:
                burst(port, number, ((f"request/{n}", body) for n in range(1, self.REQUESTS + 1)),
                      sender_id=f"flood{r}")

        threads = [threading.Thread(target=flood, args=(r,)) for r in range(self.RACKS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sent = time.monotonic()
        servers.send("a", idle, "request/1", compact({"serial_cmd": RACK_STATUS}))
        reply = servers.wait("a", f"from/{idle}/response/1", 60)
        took = time.monotonic() - sent
        print(f"{len(flooded) * self.REQUESTS} requests to {len(flooded)} cards handed to the broker in "
              f"{sent - started:.1f} s; the idle card's request "
              f"{'took %.0f ms' % (took * 1000) if reply else 'was not answered'}", file=sys.stderr)
        self.assertIsNotNone(reply, "the idle card's request was not answered within 60 s")
        self.assertEqual(json.loads(reply)["serial_err"], "", reply)
        self.assertLess(took, self.ANSWER_WITHIN, f"the idle card's request took {took:.1f} s")

        # Every request of the flood answered once: run, or refused at once.
        expected = {f"from/{number}/response/{n}" for number in flooded for n in range(1, self.REQUESTS + 1)}
        missing = settled(lambda: expected - set(servers.topics("a")), lambda left: not left, 120, 0.5)
        drained = time.monotonic() - started
        peak = sampler.stop()
        refusal = compact({"serial_err": "request_queue_full", "serial_resp": ""})
        ran = compact({"serial_err": "", "serial_resp": self.SLOW_REPLY})
        refused = sum(servers.count_prefix("a", f"from/{number}/response/", refusal) for number in flooded)
        answered = sum(servers.count_prefix("a", f"from/{number}/response/", ran) for number in flooded)
        print(f"{answered} requests ran, {refused} refused, {len(missing)} not answered "
              f"{drained:.1f} s after the flood began (e.g. {sorted(missing)[:3]}); resident memory "
              f"{baseline} KiB before, {peak} KiB at the peak", file=sys.stderr)
        self.assertLessEqual(peak - baseline, self.PEAK_GROWTH_KIB,
                             f"resident memory grew from {baseline} KiB to {peak} KiB")
        self.assertEqual(missing, set(), "requests of the flood not answered")
        topics = [t for t in servers.topics("a") if "/response/" in t]
        self.assertEqual(len(topics), len(set(topics)), "a request was answered twice")
        self.assertEqual(refused + answered, len(expected), "a request of the flood with another answer")
        # Once every reply is out, the process holds little more than before the flood:
        # each card's replay memory keeps its last request and reply.
        kept = settled(lambda: rss_kib(app.pid), lambda rss: rss - baseline <= self.KEPT_KIB, 30, 0.5)
        print(f"resident memory {kept} KiB once the flood was answered", file=sys.stderr)
        self.assertLessEqual(kept - baseline, self.KEPT_KIB,
                             f"resident memory stayed at {kept} KiB after the flood ({baseline} KiB before)")
        self.assertGreater(refused, 0, "the flood never filled the budget")
        self.assertEqual(servers.count("a", f"from/{idle}/$disconnected"), 0)
        self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(timeout=60), 0)


# ---- floods of rack requests ------------------------------------------------------------------------

class RackFlood(unittest.TestCase):
    """Rack requests on the application connection far faster than the rack answers them:
    the rack's request queue keeps its bound and every request beyond it is answered at
    once with "request_queue_full"; resident memory stays bounded during the flood and is
    back near its start once the queue has run; a normal request sent right after the
    flood is answered once the queue ahead of it has run, which the bound keeps short."""

    # REQUEST_QUEUE_CAPACITY: the jobs that may wait in a rack's queue.
    CAPACITY = 64
    FLOOD = "A5EE"
    # (name, requests short / long, padding bytes per request, the rack's answer to the
    # flood's command (None: silent), the shortest and the longest a flood job takes in
    # seconds). A silent rack costs each job its 20 ms deadline and the 300 ms of quiet
    # the line resynchronisation waits for; an answering rack its 20 ms of idle time.
    ROWS = [
        ("9 KB requests to a silent rack", (20000, 20000), 9000, None, (0.3, 0.5)),
        ("small requests to an answering rack", (20000, 100000), 0, "5AEE", (0.02, 0.1)),
    ]
    # Resident memory a flood may add at its peak, and what may stay once its queue has run
    # (before: 20,000 requests of 9 KB took the process from 15.5 to 200 MB and kept it;
    # 100,000 small ones added 23.5 MB).
    PEAK_GROWTH_KIB = 8 * 1024
    KEPT_KIB = 4 * 1024

    def test_flood_of_rack_requests(self):
        servers, app, rack = linked_rack_app(self, "rf-", "info", unlimited=True)
        responses = f"from/{IDENT}/rack/{RACK}/response/"

        def normal_request(n, wait=30):
            """The reply to a normal request; None when there was none within `wait` seconds."""
            servers.send("a", IDENT, f"rack/{RACK}/request/{n}", compact({"serial_cmd": RACK_STATUS}))
            reply = servers.wait("a", f"{responses}{n}", wait)
            return None if reply is None else json.loads(reply)

        # Warm up: a request has run once.
        self.assertEqual(normal_request(1)["serial_err"], "")
        baseline = rss_kib(app.pid)
        summaries = []
        for row, (name, counts, padding, answer, (job_min_s, job_max_s)) in enumerate(self.ROWS):
            with self.subTest(name):
                count = counts[1] if LONG else counts[0]
                first = 1000000 * (row + 1)  # the ids of each row above those of the row before
                rack.clear_rules()
                rack.rule(self.FLOOD, [] if answer is None else [{"write": answer, "after_ms": 0}])
                # A silent rack fails each job at its 20 ms deadline; an answering one ends each
                # reply after its 20 ms of idle time.
                body = {"serial_cmd": self.FLOOD, "deadline_ms": 20 if answer is None else 500, "idle_ms": 20}
                if padding:
                    body["pad"] = "x" * padding
                refusal = compact({"serial_err": "request_queue_full", "serial_resp": ""})
                job_reply = compact({"serial_err": "no_reply", "serial_resp": ""} if answer is None else
                                    {"serial_err": "", "serial_resp": answer})
                refused_before = servers.count_prefix("a", responses, refusal)
                ran_before = servers.count_prefix("a", responses, job_reply)
                sampler = Peak(app.pid, rss_kib)
                started = time.monotonic()
                servers.burst("a", IDENT, f"rack/{RACK}/request/", first, count, compact(body))
                sent_ms = servers.burst_wait("a", timeout=600)
                # A normal request right behind the flood (the broker may still be delivering it),
                # sent again while it is refused, or unanswered for longer than a full queue can
                # take, as the server would: once queued, it waits only for the jobs ahead of it.
                tries = unanswered_tries = 0
                while True:
                    tries += 1
                    queued = time.monotonic()
                    reply = normal_request(first + count, self.CAPACITY * job_max_s + 10)
                    unanswered_tries += reply is None
                    if reply is not None and reply["serial_err"] != "request_queue_full" or queued - started > 300:
                        break
                    time.sleep(0.2)
                took = time.monotonic() - queued
                elapsed = time.monotonic() - started
                print(f"{name}: {count} requests sent in {sent_ms} ms; the normal request answered after "
                      f"{elapsed:.1f} s, {took:.2f} s after its last of {tries} tries", file=sys.stderr)
                self.assertIsNotNone(reply, "the normal request was never answered")
                self.assertEqual(reply["serial_err"], "", reply)
                self.assertTrue(reply["serial_resp"].startswith("5A0018"), reply)
                self.assertLess(took, self.CAPACITY * job_max_s + 5,
                                f"the normal request waited {took:.1f} s in the queue")
                # The queue has run empty: the next request is queued at once, and the overflow's
                # summary is logged (the normal request's refused tries included).
                self.assertEqual(normal_request(first + count + 1), {"serial_err": "", "serial_resp": reply["serial_resp"]})
                summary = app.wait_log(lambda line: f"RACK {RACK} | [MQTT] status=request_queue_overflow_ended" in line
                                       and line not in summaries)
                summaries.append(summary)
                overflow = {k: int(v) for k, v in re.findall(r"(refused|unanswered)=(\d+)", summary)}
                # Every request of the flood answered at most once: by its job, or refused at once;
                # a refusal that found a thousand others of the rack still on their way is
                # counted in the summary instead.
                ids = [int(t[len(responses):]) for t in servers.topics("a")
                       if t.startswith(responses) and first <= int(t[len(responses):]) < first + count]
                self.assertEqual(len(ids), len(set(ids)), "a request answered twice")
                refused = servers.count_prefix("a", responses, refusal) - refused_before
                ran = servers.count_prefix("a", responses, job_reply) - ran_before
                self.assertEqual(refused + ran, len(ids), "a flood request with another answer")
                unanswered = overflow["unanswered"] - unanswered_tries
                self.assertEqual(len(ids) + unanswered, count, summary)
                self.assertEqual(refused + unanswered + tries - 1, overflow["refused"], summary)
                # Only what the queue holds, and what the rack ran meanwhile, was not refused.
                self.assertLessEqual(ran, self.CAPACITY + 1 + elapsed / job_min_s,
                                     f"{ran} requests of the flood ran in {elapsed:.1f} s")
                peak = sampler.stop()
                kept = rss_kib(app.pid)
                print(f"{name}: {refused} refused, {unanswered} unanswered, {ran} ran; resident memory "
                      f"{baseline} KiB before, {peak} KiB at the peak, {kept} KiB after", file=sys.stderr)
                self.assertLessEqual(peak - baseline, self.PEAK_GROWTH_KIB,
                                     f"resident memory grew from {baseline} KiB to {peak} KiB")
                self.assertLessEqual(kept - baseline, self.KEPT_KIB,
                                     f"resident memory stayed at {kept} KiB after the flood ({baseline} KiB before)")
        self.assertEqual(servers.count("a", f"from/{IDENT}/$disconnected"), 0)
        self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(timeout=60), 0)


# ---- floods that would rotate the log's history out ---------------------------------------------

LAUNCH_LINE = "-== Application is launched ==-"


def log_folder(app):
    return os.path.join(app.home, "Documents", "vqt")


def log_history(app):
    """Every line the log folder keeps: log.txt, log.1.txt, generations waiting for
    their archive and the archives themselves."""
    folder = log_folder(app)
    lines = []
    for path in sorted(glob.glob(os.path.join(folder, "log*.txt"))):
        with open(path, errors="replace") as f:
            lines += f.read().splitlines()
    for path in sorted(glob.glob(os.path.join(folder, "archive", "*.zip"))):
        with contextlib.suppress(zipfile.BadZipFile, OSError), zipfile.ZipFile(path) as z:
            for name in z.namelist():
                lines += z.read(name).decode(errors="replace").splitlines()
    return lines


def log_folder_bytes(app):
    return folder_bytes(log_folder(app))


def counted_lines(app, peer, kind, line):
    """The lines of the log's history that hold `line` (in order), and how many lines
    of `kind` about `peer` its summaries counted. The lines written may have rotated
    out of log.txt: the whole history."""
    written, held = [], 0
    for entry in history_lines(log_folder(app)):
        m = re.search(r" repeated (\d+) times in \d+s, not written: (.*?); first: ", entry)
        if m:
            if m.group(2) == kind and peer in entry:
                held += int(m.group(1))
        elif line in entry:
            written.append(entry)
    return written, held


class LogFlood(unittest.TestCase):
    """The server floods the application connection and a rack card's connection with
    messages that can only be refused, each about 10 KB, as fast as the broker takes
    them. The log writes each place's lines up to the budget of the place with its
    peer (a burst of 256 KiB, then 480,000 bytes a minute) and of the peer (512 KiB,
    then 960,000 bytes a minute over all its places), and counts the rest, with one
    summary line per place and period: the launch line stays in the log's history,
    the log folder grows by at most the peer's budget per flood (before: every message
    wrote its line, and the floods rotated the whole kept history out in seconds), and
    every message of the flood is either written or counted. The log's rotation size
    is cut to 256 KiB for the test (KESTRUM_TEST_LOG_MAX_BYTES), so that its whole
    history (log.1.txt and ten archives) is a few MB; the period to 2 s
    (KESTRUM_TEST_LOG_REPEAT_MS)."""

    CARD, ICCID, SLOT = "DRV0000000000001", "0102030405060708", 3
    MESSAGES = 20000 if LONG else 3000
    PAD = "x" * 9900
    PERIOD_S = 2.0
    # The budget in normal mode, in bytes: of a place with its peer, and of a peer.
    PLACE_BURST, PLACE_PACE_S = 256 * 1024, 480_000 / 60
    PEER_BURST, PEER_PACE_S = 512 * 1024, 960_000 / 60
    # A line may take a bucket below zero by its own size; the summaries of a flood.
    LONGEST = 4096
    SUMMARIES = 16 * 1024
    RSS_GROWTH_KIB = 8 * 1024
    # (row, client id, topic of message n, payload, (kind, the line it writes[, lines of
    # the request behind the flood])
    ROWS = [
        ("unknown topics on the application connection", IDENT, lambda n: f"unknown/{n}",
         compact({"name": PAD}), [("unsupported publish topic", f"{IDENT} | unsupported publish topic=")]),
        ("bad JSON on the application connection", IDENT, lambda n: f"request/{n}", "{" + PAD,
         [("parsing JSON payload issue", f"{IDENT} | parsing JSON payload issue: ")]),
        ("unknown topics on a rack card's connection", CARD, lambda n: f"unknown/{n}/{LogFlood.PAD}", "{}",
         # The request behind the flood is a command of the same place: one more line.
         [("command", f"RACKCARD {CARD} | [MQTT] event=command topic=", 1),
          ("unknown_topic", f"RACKCARD {CARD} | [MQTT] status=ignored reason=unknown_topic topic=unknown/")]),
    ]

    def test_floods_keep_the_history(self):
        servers, app, rack = linked_rack_app(
            self, "lf-", "info", unlimited=True,
            env={"KESTRUM_TEST_LOG_MAX_BYTES": str(256 * 1024),
                 "KESTRUM_TEST_LOG_REPEAT_MS": str(int(self.PERIOD_S * 1000))},
            config_cards={self.CARD: (self.ICCID, "Rack card")},
            events=False, atr_delay_ms=0, busy_ms=0, cards=[{"slot": self.SLOT, "iccid": self.ICCID}])
        servers.send("a", IDENT, f"rack/{RACK}/cards", compact([{"slot": self.SLOT, "iccid": self.ICCID}]))
        self.assertIsNotNone(servers.wait("a", f"from/{self.CARD}/rack", 30))
        servers.send("a", self.CARD, "status", compact({"served": True}))
        app.wait_log(f"RACKCARD {self.CARD} | [MQTT] status=served slot={self.SLOT}")
        self.assertTrue(any(LAUNCH_LINE in line for line in log_history(app)), "no launch line at the start")
        baseline = rss_kib(app.pid)
        marker = 0
        for row, client, topic, payload, kinds in self.ROWS:
            with self.subTest(row=row):
                before = log_folder_bytes(app)
                before_flood = [counted_lines(app, client, kind, line) for kind, line, *_ in kinds]
                sampler = Peak(app.pid, rss_kib)
                started = time.monotonic()
                burst(servers.ports["a"], client, ((topic(n), payload) for n in range(self.MESSAGES)))
                sent = time.monotonic() - started
                # Everything of the flood is handled once a request sent behind it on the same
                # connection is answered.
                marker += 1
                if client == IDENT:
                    servers.send("a", IDENT, f"request/{900000 + marker}", compact({"name": "get_settings"}))
                    done = servers.wait("a", f"from/{IDENT}/settings/{900000 + marker}/done", 120)
                else:
                    servers.send("a", client, f"request/{marker}", compact({"serial_cmd": RACK_STATUS}))
                    done = servers.wait("a", f"from/{client}/response/{marker}", 120)
                self.assertIsNotNone(done, "the request behind the flood was not answered")
                handled = time.monotonic() - started
                grown = log_folder_bytes(app) - before
                peak = sampler.stop()
                print(f"{row}: {self.MESSAGES} messages sent in {sent:.1f} s, handled in {handled:.1f} s; the log "
                      f"folder grew by {grown} bytes; resident memory {baseline} KiB before, {peak} KiB at the peak",
                      file=sys.stderr)
                self.assertTrue(any(LAUNCH_LINE in line for line in log_history(app)),
                                f"{row}: the launch line is gone")
                folder_bound = self.PEER_BURST + self.PEER_PACE_S * handled + self.SUMMARIES
                self.assertLessEqual(grown, folder_bound, f"{row}: the log folder grew by {grown} bytes")
                self.assertLessEqual(peak - baseline, self.RSS_GROWTH_KIB,
                                     f"{row}: resident memory grew from {baseline} KiB to {peak} KiB")
                # Each kind: written up to its place's budget in bytes, the rest counted in
                # summaries that come once the period has passed.
                for (kind, line, *behind), (written_before, held_before) in zip(kinds, before_flood):
                    expected = self.MESSAGES + sum(behind)

                    def counted():
                        written, held = counted_lines(app, client, kind, line)
                        new = collections.Counter(written) - collections.Counter(written_before)
                        return list(new.elements()), held - held_before
                    with contextlib.suppress(AssertionError):
                        eventually(lambda: (lambda w, h: len(w) + h >= expected)(*counted()),
                                   10 * self.PERIOD_S + 30, f"every line of {kind!r} written or counted")
                    written, held = counted()
                    took = time.monotonic() - started
                    written_bytes = sum(len(entry.encode()) + 1 for entry in written)
                    allowed = self.PLACE_BURST + self.PLACE_PACE_S * took + self.LONGEST
                    print(f"{row}: {kind}: {len(written)} lines written ({written_bytes} bytes), {held} counted",
                          file=sys.stderr)
                    self.assertEqual(len(written) + held, expected, kind)
                    self.assertLessEqual(written_bytes, allowed, f"{kind}: {len(written)} lines written in {took:.1f} s")
                    self.assertGreater(held, 0, f"{kind}: nothing was held back")
        self.assertEqual(servers.count("a", f"from/{IDENT}/$disconnected"), 0)
        self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(timeout=60), 0)


class CommandLogFlood(unittest.TestCase):
    """A scripted server floods the application connection with commands whose every
    answer wrote a log line: get_settings answered one INFO line each (report_replied),
    fetch_logs with a 10 KB bad period one WARN line each carrying the period, and
    get_settings whose replies all time out (a server that takes no more replies) one
    ERROR line each at once (reply_failed); and commands with a 10 KB unknown name, whose
    lines carried the name whole. The log writes each place's lines up to the budget of
    the place with its peer (a burst of 256 KiB, then 480,000 bytes a minute) and of
    the peer (512 KiB, then 960,000 bytes a minute), counts the rest, and cuts the
    server's text: the launch line stays in the history, the log folder grows by at
    most the peer's budget per flood, and fewer lines are written than the flood's
    messages (before: one line per message; the fetch_logs flood rotated the whole
    kept history out). One process for the four rows; the log's rotation size cut to
    256 KiB (its whole history a few MB), the replies' bound to 3 s
    (KESTRUM_HEADLESS_REPLY_BOUND_MS)."""

    MESSAGES = 20000 if LONG else 3000
    PERIOD = "x" * 9900 + "d"
    REPLY_BOUND_MS = 3000
    # The budget in normal mode, in bytes: of a place with its peer, and of a peer; a
    # line may take a bucket below zero by its own size; the summaries of a flood.
    PLACE_BURST, PLACE_PACE_S = 256 * 1024, 480_000 / 60
    PEER_BURST, PEER_PACE_S = 512 * 1024, 960_000 / 60
    LONGEST = 4096
    SUMMARIES = 16 * 1024
    # A line of the log that quotes the period: cut, whatever the period's length.
    LINE_BYTES = 1024

    def history_matching(self, app, text):
        return [line for line in log_history(app) if text in line]

    def test_command_floods_keep_the_history(self):
        with ScriptedMqtt() as server:
            app = HeadlessApp(start=False, env={"KESTRUM_TEST_LOG_MAX_BYTES": str(256 * 1024),
                                                "KESTRUM_HEADLESS_REPLY_BOUND_MS": str(self.REPLY_BOUND_MS)})
            self.addCleanup(app.cleanup)
            write_config_text(app.home, config_text(server.port))
            app.start()
            app.wait_ready()
            server.wait_connected()
            self.assertIsNotNone(server.wait_publish("settings", 30), "no settings report after the CONNACK")
            self.assertTrue(any(LAUNCH_LINE in line for line in log_history(app)), "no launch line at the start")
            get_settings = compact({"name": "get_settings"})
            first = 1
            # (row, the text of its lines, the command, the topic of its answers)
            rows = [("get_settings answered", "status=report_replied", get_settings, "settings/{}/done"),
                    ("fetch_logs with a bad period", "status=bad_period",
                     compact({"name": "fetch_logs", "period": self.PERIOD}), "logs/{}/done"),
                    ("commands with an unknown 10 KB name", "unsupported publish topic=",
                     compact({"name": self.PERIOD}), None),
                    ("get_settings whose replies time out", "[SETTINGS] status=reply_failed", get_settings,
                     "settings/{}/done")]
            for row, text, command, topic in rows:
                with self.subTest(row=row):
                    ids = range(first, first + self.MESSAGES)
                    first += self.MESSAGES
                    before = log_folder_bytes(app)
                    written_before = len(self.history_matching(app, text))
                    timing_out = "time out" in row
                    if timing_out:
                        server.hold_acknowledgements()
                    started = time.monotonic()
                    server.flood((f"request/{n}", command) for n in ids)
                    # A command behind the flood whose reply waits in the same queue, in order:
                    # once it is out (or, for the row whose replies time out, once its own
                    # failure is logged: the first of its kind, always written), every reply
                    # of the flood was handled.
                    marker = first
                    first += 1
                    if timing_out:
                        server.send_publish(f"request/{marker}", compact({"name": "set_server"}))
                        eventually(lambda: self.history_matching(app, f"status=reply_failed topic=server/{marker}/done"),
                                   120, "the reply behind the flood to time out")
                        server.release_acknowledgements()
                    else:
                        server.send_publish(f"request/{marker}", get_settings)
                        self.assertIsNotNone(server.wait_publish(f"settings/{marker}/done", 120),
                                             "the command behind the flood was not answered")
                    handled = time.monotonic() - started
                    answered = sum(1 for n in ids if topic and server.count(topic.format(n)))
                    grown = log_folder_bytes(app) - before
                    written = self.history_matching(app, text)[written_before:]
                    print(f"{row}: {self.MESSAGES} commands handled in {handled:.1f} s, {answered} answered; "
                          f"{len(written)} lines written ({sum(len(line.encode()) + 1 for line in written)} bytes); "
                          f"the log folder grew by {grown} bytes", file=sys.stderr)
                    if timing_out:
                        # The server took the first few replies (those in flight), no more.
                        self.assertLess(answered, self.MESSAGES / 2, f"{row}: {answered} replies went out")
                    elif topic:
                        self.assertEqual(answered, self.MESSAGES, f"{row}: not every command was answered")
                    self.assertGreater(len(written), 0, f"{row}: no line of the kind was written")
                    self.assertLess(len(written), self.MESSAGES, f"{row}: every line of the flood was written")
                    written_bytes = sum(len(line.encode()) + 1 for line in written)
                    self.assertLessEqual(written_bytes, self.PLACE_BURST + self.PLACE_PACE_S * handled + self.LONGEST,
                                         f"{row}: {len(written)} lines written in {handled:.1f} s")
                    longest = max(len(line.encode()) for line in written)
                    self.assertLessEqual(longest, self.LINE_BYTES, f"{row}: a line of {longest} bytes")
                    folder_bound = self.PEER_BURST + self.PEER_PACE_S * handled + self.SUMMARIES
                    self.assertLessEqual(grown, folder_bound, f"{row}: the log folder grew by {grown} bytes")
                    self.assertTrue(any(LAUNCH_LINE in line for line in log_history(app)),
                                    f"{row}: the launch line is gone")
            self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(timeout=60), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
