#!/usr/bin/env python3
"""The log's budget in bytes through the real process kestrum-headless, with
real brokers (tests/harness/broker_driver.cpp), scripted servers and the rack
simulator: what floods can add to the log folder per minute, that every line
of a flood is written or counted, and that legitimate lines are written whole
while others flood.

Minutes of a flood are seen in seconds: KESTRUM_TEST_LOG_CLOCK_RATE=N makes
the budget's clock run N times as fast (a "budget-minute" is 60/N s of wall
clock; the summaries' period follows it). The tests of legitimate lines run
in real time with their bursts divided (KESTRUM_TEST_LOG_BURST_DIVISOR), so
that after the first seconds only the paces carry them.

The growth of the log folder (every file under it, archives included) is
sampled while a flood runs: its first k budget-minutes add at most the burst
and k times the bound a budget-minute (check_growth), so each budget-minute
after the first adds at most the bound once the burst is spent. Counts come
from the log at the SIGTERM exit, whose summaries are written before the
closing line.

Each test class runs as its own CTest entry (see CMakeLists.txt)."""
import collections
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import IDENT, config_text, write_config_text  # noqa: E402
from headless import HeadlessApp  # noqa: E402
from log_folder import folder_bytes, history_lines  # noqa: E402
from mqtt_packets import packet, read_exactly, string, varint  # noqa: E402
from mqtt_servers import MqttServers  # noqa: E402
from polling import eventually  # noqa: E402
from rack_sim import RackSim  # noqa: E402
from scripted_mqtt import ScriptedMqtt  # noqa: E402
from session_servers import SessionServers  # noqa: E402

LAUNCHED = "-== Application is launched ==-"
CLOSED = "-== Application is closed by user ==-"
# The longest line with its "\n": 4 KiB, 16 KiB for debug and trace lines.
LINE_BOUND = 4096
DEBUG_LINE_BOUND = 16384
STATUS = "A501005A"
LINK_UP = b'{"cards":[],"guarded_discovery":true,"local_ops":true,"serial_transactions":true,"state":"up"}'
# The bursts of a peer (normal mode) and of the whole log.
PEER_BURST = 512 * 1024
LOG_BURST = 8 * 1024 * 1024
# A user property whose value is not UTF-8: the client refuses the publish with a WARN line.
NOT_UTF8 = b"\x26" + string(b"k") + string(b"\xff\xfe")


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def publish(topic, payload, properties=b""):
    """A QoS 0 PUBLISH (MQTT 5) with a raw property block."""
    payload = payload.encode() if isinstance(payload, str) else bytes(payload)
    return packet(0x30, string(topic) + varint(len(properties)) + properties + payload)


def pace(duration, tick, step):
    """Calls step(k) every `tick` seconds on a fixed schedule for `duration`
    seconds (the flood's pace, not a wait for the application); steps that fell
    behind are made at once, so that the rate holds. Returns the
    time.monotonic() of the first step."""
    start = time.monotonic()
    k = 0
    while True:
        at = start + k * tick
        if at - start >= duration:
            return start
        delay = at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        step(k)
        k += 1


# ---- the log folder ------------------------------------------------------------------

def log_folder(app):
    return os.path.dirname(app.log_path)


class FolderGrowth:
    """Samples the size of everything under `folder` every few milliseconds
    from a thread, until `stop()`."""

    def __init__(self, folder, interval=0.005):
        self.folder = folder
        self.samples = [(time.monotonic(), folder_bytes(folder))]
        self._interval = interval
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.wait(self._interval):
            self.samples.append((time.monotonic(), folder_bytes(self.folder)))

    def stop(self):
        self._done.set()
        self._thread.join()
        self.samples.append((time.monotonic(), folder_bytes(self.folder)))

    def size_at(self, t):
        """The folder's size at `t`, interpolated between the samples around it."""
        before = after = None
        for sample in self.samples:
            if sample[0] <= t:
                before = sample
            else:
                after = sample
                break
        if before is None:
            return self.samples[0][1]
        if after is None:
            return before[1]
        share = (t - before[0]) / (after[0] - before[0])
        return before[1] + share * (after[1] - before[1])

    def per_minute(self, start, minute_s, minutes):
        """What the folder grew by in each of `minutes` budget-minutes (of
        `minute_s` seconds of wall clock) from `start`."""
        return [round(self.size_at(start + (k + 1) * minute_s) - self.size_at(start + k * minute_s))
                for k in range(minutes)]


def history(app):
    return history_lines(log_folder(app))


LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (?:ERROR|WARN |INFO |DEBUG|TRACE) \[[^\]]*\] (.*)$")
SUMMARY = re.compile(r"^(?P<peer>.*?) ?repeated (?P<n>\d+) times in \d+s, not written: (?P<what>.*?); "
                     r"first: (?P<first>.*)$")


# A summary: its peer, how many lines it counted, what it names (a kind, or
# "lines logged at <file>:<line>") and its first line's text (with the last).
Summary = collections.namedtuple("Summary", "peer n what first")


def split_log(lines):
    """(messages of written lines, summaries) of log lines."""
    written, summaries = [], []
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        message = m.group(1)
        s = SUMMARY.match(message)
        if s:
            # A summary names its peer by its key: the label without its " |".
            peer = s.group("peer")
            assert not peer.endswith("|"), line
            summaries.append(Summary(peer, int(s.group("n")), s.group("what"), s.group("first")))
        else:
            written.append(message)
    return written, summaries


def tally(lines, is_line, is_summary):
    """(lines written, lines counted by the summaries) of one place and peer."""
    written, summaries = split_log(lines)
    return (sum(1 for m in written if is_line(m)),
            sum(s.n for s in summaries if is_summary(s)))


def place(peer, what, first=""):
    """A test of a summary: its peer, what it names, and a text of its first line."""
    return lambda s: s.peer == peer and s.what == what and first in s.first


def place_at(peer, file, first):
    """A test of a summary of a line without a kind of its own: named by its place."""
    return lambda s: (s.peer == peer and re.fullmatch(rf"lines logged at {re.escape(file)}:\d+", s.what)
                      and first in s.first)


# ---- the server's side ---------------------------------------------------------------

class Publisher:
    """A bare MQTT 3.1.1 connection to a test broker that publishes at QoS 0 to
    to/<client id>/<topic>: the relay plugin hands each message to that client,
    in the order sent."""

    def __init__(self, port, sender_id):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        connect = string("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 600) + string(sender_id)
        self.sock.sendall(packet(0x10, connect))
        if read_exactly(self.sock, 4, AssertionError)[:1] != b"\x20":
            raise AssertionError("no CONNACK for the publisher")
        self.sent = collections.Counter()

    @staticmethod
    def message(client, topic, payload):
        payload = payload.encode() if isinstance(payload, str) else bytes(payload)
        return packet(0x30, string(f"to/{client}/{topic}") + payload)

    def send(self, messages, kind=None):
        """Writes every (client, topic, payload) at once; counts them under `kind`."""
        data = bytearray()
        for client, topic, payload in messages:
            data += self.message(client, topic, payload)
            if kind:
                self.sent[kind] += 1
        self.sock.sendall(data)

    def sync(self):
        """Returns once the broker has handled everything sent before."""
        self.sock.sendall(b"\xc0\x00")
        if read_exactly(self.sock, 2, AssertionError) != b"\xd0\x00":
            raise AssertionError("no PINGRESP for the publisher")

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.sendall(b"\xe0\x00")
        self.sock.close()


class ClientSplit:
    """A TCP relay in front of two MQTT servers: each client goes to the server
    that its CONNECT's client id names in `routes`, the others to `default`. So
    the application connection can talk to a scripted server while the card
    sessions use the real broker."""

    def __init__(self, routes, default):
        self.routes = dict(routes)
        self.default = default
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._closed = threading.Event()
        self._sockets = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def _read_packet(sock):
        first = read_exactly(sock, 1)
        length, shift, raw = 0, 0, bytearray()
        while True:
            byte = read_exactly(sock, 1)
            raw += byte
            length |= (byte[0] & 0x7F) << shift
            shift += 7
            if not byte[0] & 0x80:
                break
        return first + raw + read_exactly(sock, length), len(first) + len(raw)

    @staticmethod
    def _client_id(connect, head):
        body = connect[head:]
        pos = 2 + struct.unpack("!H", body[:2])[0]  # protocol name
        level = body[pos]
        pos += 1 + 1 + 2  # level, flags, keep-alive
        if level == 5:
            length, shift = 0, 0
            while True:
                byte = body[pos]
                pos += 1
                length |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
            pos += length
        n = struct.unpack("!H", body[pos:pos + 2])[0]
        return body[pos + 2:pos + 2 + n].decode("utf-8", "replace")

    def _accept(self):
        while not self._closed.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        client.settimeout(None)
        try:
            connect, head = self._read_packet(client)
            port = self.routes.get(self._client_id(connect, head), self.default)
            upstream = socket.create_connection(("127.0.0.1", port))
        except (OSError, EOFError, IndexError, struct.error):
            client.close()
            return
        with self._lock:
            self._sockets += [client, upstream]
        upstream.sendall(connect)
        threading.Thread(target=self._pump, args=(upstream, client), daemon=True).start()
        self._pump(client, upstream)

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(262144)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)

    def close(self):
        self._closed.set()
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                with contextlib.suppress(OSError):
                    s.close()


# ---- the cases -------------------------------------------------------------------------

class BudgetCase(unittest.TestCase):
    # Wall-clock seconds of one budget-minute (KESTRUM_TEST_LOG_CLOCK_RATE).
    CLOCK_RATE = 1

    @property
    def minute_s(self):
        return 60.0 / self.CLOCK_RATE

    def new_app(self, port, cards=None, env=None, port_list=None):
        full = dict(env or {})
        if port_list:
            full["VQT_TEST_PORT_LIST"] = port_list
        app = HeadlessApp(start=False, env=full)
        self.addCleanup(app.cleanup)
        write_config_text(app.home, config_text(port, cards))
        return app

    def port_list(self):
        folder = tempfile.mkdtemp(prefix="lb-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "ports.json")
        with open(path, "w") as f:
            f.write("[]")
        return path

    def rack(self, port_list, serial, **config):
        entry = {"type": "usb", "vid": 1027, "pid": 24597, "manufacturer": "Lisle Design Ltd",
                 "product": "Smart Card Rack", "serial": serial}
        sim = RackSim(port_list=port_list, entry=entry, events=False, atr_delay_ms=0, busy_ms=0, **config)
        self.addCleanup(sim.close)
        return sim

    def stop(self, app):
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(timeout=60), 0)
        lines = history(app)
        closing = [i for i, line in enumerate(lines) if CLOSED in line]
        self.assertTrue(closing, "no closing line")
        return lines

    def check_growth(self, growth, start, minutes, bound, burst, what):
        """The folder grew by at most `bound` bytes a budget-minute after a first
        `burst`: from the flood's start to the end of its k-th budget-minute, by
        at most burst + k * bound. So every budget-minute after the first adds at
        most `bound`, plus what is left of the burst when the flood did not use it
        up in its first budget-minute. Returns the growth per budget-minute."""
        added = growth.per_minute(start, self.minute_s, minutes)
        print(f"{what}: the log folder grew by {added[0]} bytes in the first budget-minute, then by at most "
              f"{max(added[1:])} (mean {sum(added[1:]) // len(added[1:])}) per budget-minute "
              f"({self.minute_s:.1f} s each): {added}; in all {sum(added)} bytes in {minutes} budget-minutes",
              file=sys.stderr)
        over = []
        total = 0
        for k, grown in enumerate(added, start=1):
            total += grown
            if total > burst + k * bound:
                over.append((k, total))
        self.assertEqual(over, [], f"{what}: (k, bytes) where the first k budget-minutes added more than "
                                   f"{burst} + k * {bound} bytes")
        return added

    def check_line_bounds(self, lines, bound):
        long = [len(line.encode()) + 1 for line in lines if len(line.encode()) + 1 > bound]
        self.assertEqual(long, [], f"lines over {bound} bytes")

    def check_counts(self, lines, rows):
        """rows: (name, sent, is_line, is_summary): every one written or counted."""
        for name, sent, is_line, is_summary in rows:
            written, counted = tally(lines, is_line, is_summary)
            print(f"{name}: {sent} sent, {written} lines written, {counted} counted", file=sys.stderr)
            self.assertEqual(written + counted, sent, f"{name}: {written} written + {counted} counted")


class OneConnectionFlood(BudgetCase):
    """A scripted server floods its application connection through several places
    at once for 45 budget-minutes, in normal mode: publishes whose topic is 8,000
    bytes of non-ASCII text with a user property that is not UTF-8 (each refused
    with a WARN line that shows the topic cut, with its size), publishes on
    unknown topics of 300 bytes, commands whose JSON does not parse, and
    get_settings commands. The connection's lines take at most its peer's pace:
    each budget-minute after the first adds at most 1 MB to the log folder, so
    log.txt (50 MiB) still holds the launch line at the end; no line is over
    4 KiB; every publish is written or counted, and every command answered."""

    CLOCK_RATE = 60
    MINUTES = 45
    TICK = 0.01
    # Per tick: refused publishes, unknown topics, bad JSON, get_settings.
    REFUSED, UNKNOWN, BAD_JSON, SETTINGS = 20, 20, 5, 1
    TOPIC = "\u00e9" * 4000  # 8,000 bytes of UTF-8
    GROWTH = 1_000_000
    # The refused publish's line shows this much of the topic, and its size.
    TOPIC_SHOWN = 256

    def test_the_connections_flood_keeps_to_its_pace(self):
        server = ScriptedMqtt()
        self.addCleanup(server.close)
        app = self.new_app(server.port, env={"KESTRUM_TEST_LOG_CLOCK_RATE": str(self.CLOCK_RATE)})
        app.start()
        app.wait_ready()
        self.assertIsNotNone(server.wait_publish("settings", 30), "no first report")
        sent = collections.Counter()
        first_request = 1000
        unknown_pad = "u" * 300

        def step(k):
            chunk = bytearray()
            for i in range(self.REFUSED):
                chunk += publish(f"{self.TOPIC}/{k}.{i}", b"{}", NOT_UTF8)
            for i in range(self.UNKNOWN):
                chunk += publish(f"unknown/{k}.{i}/{unknown_pad}", b"{}")
            for i in range(self.BAD_JSON):
                chunk += publish(f"request/{k}", b'{"name":"get_settings",' + str(i).encode())
            for i in range(self.SETTINGS):
                chunk += publish(f"request/{first_request + sent['settings']}", b'{"name":"get_settings"}')
                sent["settings"] += 1
            server.send_raw(bytes(chunk))
            sent["refused"] += self.REFUSED
            sent["unknown"] += self.UNKNOWN
            sent["bad_json"] += self.BAD_JSON

        growth = FolderGrowth(log_folder(app))
        start = pace(self.MINUTES * self.minute_s, self.TICK, step)
        ended = time.monotonic()
        # Behind the flood on the same link: answered once all of it was handled.
        server.send_publish("request/99", b'{"name":"get_settings"}')
        self.assertIsNotNone(server.wait_publish("settings/99/done", 120), "the command behind the flood")
        growth.stop()
        print(f"{sum(sent.values())} publishes in {ended - start:.1f} s: {dict(sent)}", file=sys.stderr)
        self.check_growth(growth, start, self.MINUTES, self.GROWTH, PEER_BURST, "one connection's flood")
        answered = sum(1 for n in range(first_request, first_request + sent["settings"])
                       if server.count(f"settings/{n}/done"))
        self.assertEqual(answered, sent["settings"], "get_settings answered")
        with open(app.log_path, encoding="utf-8", errors="replace") as f:
            self.assertIn(LAUNCHED, f.readline(), "the launch line is no longer log.txt's first line")

        lines = self.stop(app)
        self.check_line_bounds(lines, LINE_BOUND)
        refused = [m for m in split_log(lines)[0] if "reason=property_not_utf8" in m]
        self.assertTrue(refused, "no refused publish was written")
        for message in refused[:1] + refused[-1:]:
            m = re.search(r" topic=(.*)\.\.\. \((\d+) bytes\)$", message)
            self.assertIsNotNone(m, message[-120:])
            self.assertLessEqual(len(m.group(1).encode()), self.TOPIC_SHOWN, message[-120:])
            self.assertGreater(int(m.group(2)), 8000, message[-120:])
        peer = IDENT
        self.check_counts(lines, [
            ("refused publishes", sent["refused"], lambda m: "reason=property_not_utf8" in m,
             place_at(peer, "mqtt/client_link.cpp", "reason=property_not_utf8")),
            ("unknown topics", sent["unknown"], lambda m: f"{IDENT} | unsupported publish topic=unknown/" in m,
             place(peer, "unsupported publish topic", "topic=unknown/")),
            ("bad JSON", sent["bad_json"], lambda m: f"{IDENT} | parsing JSON payload issue: " in m,
             place(peer, "parsing JSON payload issue")),
            ("get_settings", sent["settings"] + 1, lambda m: f"{IDENT} | [SETTINGS] status=report_replied " in m,
             place(peer, "settings report_replied")),
        ])



CARD_A, ICC_A = "DRV0000000000001", "0102030405060708"
CARD_B, ICC_B = "DRV0000000000002", "1112131415161718"
CARD_C, ICC_C = "DRV0000000000003", "2122232425262728"


class StatusRefusalFlood(BudgetCase):
    """The server answers a rack card session's status question with a refusal,
    again and again, each with a reason of its own (300 bytes of new text), far
    faster than its lines can be written, in normal mode. The reason is the
    server's text, cut in the line, never a budget of its own: each
    budget-minute after the first adds at most 1 MB to the log folder, and every
    refusal (and every publish's command line) is written or counted."""

    CLOCK_RATE = 60
    MINUTES = 20
    TICK = 0.01
    PER_TICK = 40
    GROWTH = 1_000_000
    SLOT = 3

    def test_refusals_with_new_reasons_keep_to_the_sessions_pace(self):
        servers = MqttServers()
        self.addCleanup(servers.close)
        port = servers.broker("a", unlimited=True)
        ports = self.port_list()
        app = self.new_app(port, cards={CARD_A: (ICC_A, "First")}, port_list=ports,
                           env={"KESTRUM_TEST_LOG_CLOCK_RATE": str(self.CLOCK_RATE)})
        app.start()
        app.wait_ready()
        self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/settings", 30))
        self.rack(ports, "SC0001", cards=[{"slot": self.SLOT, "iccid": ICC_A}])
        self.assertEqual(servers.wait("a", f"from/{IDENT}/rack/SC0001/link", 30), LINK_UP)
        servers.send("a", IDENT, "rack/SC0001/cards", compact([{"slot": self.SLOT, "iccid": ICC_A}]))
        self.assertIsNotNone(servers.wait("a", f"from/{CARD_A}/rack", 30), "the rack card session did not start")

        publisher = Publisher(port, "lb-status")
        self.addCleanup(publisher.close)
        pad = "r" * 300

        def step(k):
            publisher.send(((CARD_A, "status", compact({"served": False, "reason": f"refused {k}.{i} {pad}"}))
                            for i in range(self.PER_TICK)), "status")

        growth = FolderGrowth(log_folder(app))
        start = pace(self.MINUTES * self.minute_s, self.TICK, step)
        ended = time.monotonic()
        # Behind the flood on the same connection: answered once all of it was read.
        publisher.send([(CARD_A, "request/1", compact({"serial_cmd": STATUS}))])
        publisher.sync()
        self.assertIsNotNone(servers.wait("a", f"from/{CARD_A}/response/1", 120), "the request behind the flood")
        growth.stop()
        sent = publisher.sent["status"]
        print(f"{sent} refusals in {ended - start:.1f} s", file=sys.stderr)
        self.check_growth(growth, start, self.MINUTES, self.GROWTH, PEER_BURST, "a rack card session's refusals")

        lines = self.stop(app)
        self.check_line_bounds(lines, LINE_BOUND)
        peer = f"RACKCARD {CARD_A}"
        self.check_counts(lines, [
            ("refusals", sent, lambda m: f"{peer} | [MQTT] status=not_served reason=refused " in m,
             place(peer, "status not_served")),
            ("command lines", sent + 1, lambda m: f"{peer} | [MQTT] event=command topic=" in m,
             place(peer, "command")),
        ])
        written = [m for m in split_log(lines)[0] if f"{peer} | [MQTT] status=not_served" in m]
        self.assertLess(len(written), sent, "no refusal was held back: the flood did not reach the budget")


class EveryPathInDebug(BudgetCase):
    """The server opens a debug window itself (its debug_log command), then floods
    every path it has at once: its application connection with publishes whose
    topics are 9,900 bytes of control characters (each written as a debug line
    of up to 16 KiB) and publishes refused for a user property that is not
    UTF-8, the status of every card session of a card set with refusals that
    each carry a new reason, and a rack with requests. The whole log takes at
    most its debug pace: each budget-minute after the first adds at most 10 MB
    to the log folder; no line is over 16 KiB. The application connection
    reaches this process through a scripted server, the card sessions through
    the real broker (ClientSplit)."""

    CLOCK_RATE = 10
    MINUTES = 4
    TICK = 0.01
    CONTROL, REFUSED, REQUESTS, STATUSES = 2, 5, 10, 10  # per tick; STATUSES per card
    GROWTH = 10_000_000
    CARDS = [(CARD_A, ICC_A, 3), (CARD_B, ICC_B, 4), (CARD_C, ICC_C, 5)]

    def test_every_path_at_once_keeps_to_the_logs_pace(self):
        scripted = ScriptedMqtt()
        self.addCleanup(scripted.close)
        servers = MqttServers()
        self.addCleanup(servers.close)
        broker = servers.broker("a", unlimited=True)
        split = ClientSplit({IDENT: scripted.port}, broker)
        self.addCleanup(split.close)
        ports = self.port_list()
        app = self.new_app(split.port, cards={card: (iccid, f"Card {slot}") for card, iccid, slot in self.CARDS},
                           port_list=ports, env={"KESTRUM_TEST_LOG_CLOCK_RATE": str(self.CLOCK_RATE)})
        app.start()
        app.wait_ready()
        self.assertIsNotNone(scripted.wait_publish("settings", 30), "no first report")
        self.rack(ports, "SC0001", cards=[{"slot": slot, "iccid": iccid} for _, iccid, slot in self.CARDS])
        self.assertEqual(scripted.wait_publish("rack/SC0001/link", 30), LINK_UP)
        scripted.send_publish("rack/SC0001/cards",
                              compact([{"slot": slot, "iccid": iccid} for _, iccid, slot in self.CARDS]))
        for card, _, _ in self.CARDS:
            self.assertIsNotNone(servers.wait("a", f"from/{card}/rack", 30), f"{card}: no rack card session")
        scripted.send_publish("request/1", compact({"name": "debug_log", "enable": True, "duration": 600}))
        self.assertIsNotNone(scripted.wait_publish("debug/1/done", 30), "the debug window was not opened")

        publisher = Publisher(broker, "lb-cards")
        self.addCleanup(publisher.close)
        control = "".join(chr(1 + i % 31) for i in range(9900))
        topic = "\u00e9" * 4000
        pad = "r" * 300
        request = compact({"serial_cmd": STATUS})
        sent = collections.Counter()

        def step(k):
            chunk = bytearray()
            for i in range(self.CONTROL):
                chunk += publish(f"{control}{k}.{i}", b"{}")
            for i in range(self.REFUSED):
                chunk += publish(f"{topic}/{k}.{i}", b"{}", NOT_UTF8)
            for i in range(self.REQUESTS):
                chunk += publish(f"rack/SC0001/request/{1 + sent['requests'] + i}", request)
            scripted.send_raw(bytes(chunk))
            sent["control"] += self.CONTROL
            sent["refused"] += self.REFUSED
            sent["requests"] += self.REQUESTS
            publisher.send(((card, "status", compact({"served": False, "reason": f"refused {k}.{i} {pad}"}))
                            for card, _, _ in self.CARDS for i in range(self.STATUSES)), "status")

        growth = FolderGrowth(log_folder(app))
        start = pace(self.MINUTES * self.minute_s, self.TICK, step)
        ended = time.monotonic()
        scripted.send_publish("request/2", b'{"name":"get_settings"}')
        self.assertIsNotNone(scripted.wait_publish("settings/2/done", 120), "the command behind the flood")
        publisher.sync()
        growth.stop()
        print(f"in {ended - start:.1f} s: {dict(sent)} on the application connection, "
              f"{publisher.sent['status']} refusals to {len(self.CARDS)} card sessions", file=sys.stderr)
        self.check_growth(growth, start, self.MINUTES, self.GROWTH, LOG_BURST, "every path in debug")

        lines = self.stop(app)
        self.check_line_bounds(lines, DEBUG_LINE_BOUND)
        written, summaries = split_log(lines)
        rx = [m for m in written if f"{IDENT} | [MQTT] rx topic=\\x01\\x02" in m]
        self.assertTrue(rx, "no debug line of a control-character topic was written")
        held = collections.Counter()
        for s in summaries:
            held[s.peer] += s.n
        print(f"held back per peer: {dict(held)}", file=sys.stderr)
        for peer in [IDENT, "RACK SC0001"] + [f"RACKCARD {card}" for card, _, _ in self.CARDS]:
            self.assertGreater(held[peer], 0, f"{peer}: nothing was held back: its flood did not reach the budget")


class Broker:
    """The test broker of MqttServers (its broker "a") or of SessionServers (with the
    private pcscd), through one set of calls."""

    def __init__(self, servers, port, name=None):
        self.servers = servers
        self.port = port
        self.name = name

    def send(self, client, topic, payload):
        if self.name is None:
            self.servers.send(client, topic, payload.decode() if isinstance(payload, bytes) else payload)
        else:
            self.servers.send(self.name, client, topic, payload)

    def wait(self, topic, timeout=30):
        """The payload (bytes) of the first message on `topic`, taken out; None at the deadline."""
        if self.name is None:
            found = self.servers.wait(topic, timeout)
            return None if found is None else found.encode()
        return self.servers.wait(self.name, topic, timeout)

    def count_prefix(self, prefix):
        if self.name is None:
            return len(self.servers.topics(prefix))
        return self.servers.count_prefix(self.name, prefix)


class RackCase(BudgetCase):
    """A broker, a port list with racks SC0001.. on it, and the process started in
    real time with its bursts divided (so that after the first seconds only the
    paces carry what follows), all linked and with a debug window that the
    server opened. With `readers`, the broker and the private pcscd of
    SessionServers, and those cards (card number, ICCID) in its readers,
    registered, their sessions served."""

    DIVISOR = 16
    RACKS = 4

    def start_racks(self, readers=()):
        if readers:
            servers = SessionServers()
            self.addCleanup(servers.close)
            self.broker = Broker(servers, servers.port)
        else:
            servers = MqttServers()
            self.addCleanup(servers.close)
            self.broker = Broker(servers, servers.broker("a", unlimited=True), "a")
        ports = self.port_list()
        self.app = HeadlessApp(start=False, pcsc=bool(readers),
                               env={"VQT_TEST_PORT_LIST": ports, "KESTRUM_TEST_LOG_BURST_DIVISOR": str(self.DIVISOR)})
        self.addCleanup(self.app.cleanup)
        write_config_text(self.app.home, config_text(self.broker.port,
                                                     {card: (iccid, "Reader card") for card, iccid in readers}))
        for slot, (_, iccid) in enumerate(readers):
            servers.card(slot, iccid)
        self.app.start()
        self.app.wait_ready()
        self.assertIsNotNone(self.broker.wait(f"from/{IDENT}/settings", 30))
        for slot, (card, _) in enumerate(readers):
            servers.insert(slot)
            self.assertEqual(self.broker.wait(f"from/{card}/status", 30), b"{}", f"{card}: no status question")
            self.broker.send(card, "status", '{"served":true}')
        self.racks = [f"SC{n:04d}" for n in range(1, self.RACKS + 1)]
        for rack in self.racks:
            self.rack(ports, rack)
        for rack in self.racks:
            self.assertEqual(self.broker.wait(f"from/{IDENT}/rack/{rack}/link", 30), LINK_UP, rack)
        self.broker.send(IDENT, "request/1", compact({"name": "debug_log", "enable": True, "duration": 600}))
        self.assertIsNotNone(self.broker.wait(f"from/{IDENT}/debug/1/done", 30), "no debug window")
        self.publisher = Publisher(self.broker.port, "lb-server")
        self.addCleanup(self.publisher.close)

    def answered(self, rack):
        return self.broker.count_prefix(f"from/{IDENT}/rack/{rack}/response/")

    def wait_answered(self, rack, n, timeout=60):
        eventually(lambda: self.answered(rack) >= n, timeout, f"{rack}: {n} answers")

    def check_exchanges(self, written, rack, ids, with_rx=True):
        """Every request of `ids` to `rack` left its lines: its command line, its
        exchange line, an "op done" line, and the application connection's rx line."""
        def ids_of(pattern):
            return sorted(int(m.group(1)) for m in map(re.compile(pattern).search, written) if m)
        want = sorted(ids)
        commands = ids_of(rf"^RACK {rack} \| \[MQTT\] event=command topic=rack/{rack}/request/(\d+) ")
        exchanges = ids_of(rf"^RACK {rack} \| \[XCHG\] req=(\d+) ")
        done = sum(1 for m in written if m.startswith(f"RACK {rack} | [SERIAL] op done "))
        print(f"{rack}: {len(want)} requests, {len(commands)} command lines, {len(exchanges)} exchange lines, "
              f"{done} op done lines", file=sys.stderr)
        self.assertEqual(commands, want, f"{rack}: command lines")
        self.assertEqual(exchanges, want, f"{rack}: exchange lines")
        self.assertGreaterEqual(done, len(want), f"{rack}: op done lines")
        if with_rx:
            rx = ids_of(rf"^{IDENT} \| \[MQTT\] rx topic=rack/{rack}/request/(\d+) ")
            self.assertEqual(rx, want, f"{rack}: the application connection's rx lines")


class FourRacksAndTwoReaderCardsInDebug(RackCase):
    """Four racks, each answering 30 requests a second, and two reader cards in the
    private pcscd's readers authenticating at the same time (a session start, then
    an APDU every 50 ms on each), for 30 s with a debug window open: a line per
    exchange is what a debugging session is for, and the debug paces hold it. No
    summary is written (nothing was held back), and every request's lines are in
    the log: for a rack its command and exchange lines, the "op done" line of its
    serial exchange and the application connection's rx line; for a reader card
    the lines of each request and of its reply. Takes the lock pcscd."""

    DURATION = 30.0
    TICK = 1 / 60
    RACK_EVERY = 2  # ticks between two requests to a rack: 30 a second
    APDU_EVERY = 3  # ticks between two requests of a reader card's session: 50 ms
    REQUEST = compact({"serial_cmd": STATUS, "idle_ms": 5})
    READERS = [("COM0000000000001", "0102030405060708"), ("COM0000000000002", "1112131415161718")]
    GET_CHALLENGE = "0084000008"

    def test_every_exchange_of_busy_racks_and_reader_cards_is_written(self):
        self.start_racks(self.READERS)
        sent, apdus = [], []

        def step(k):
            messages = []
            if k % self.RACK_EVERY == 0:
                sent.append(len(sent) + 1)
                messages += [(IDENT, f"rack/{rack}/request/{sent[-1]}", self.REQUEST) for rack in self.racks]
            if k % self.APDU_EVERY == 0:
                apdus.append(len(apdus) + 1)
                body = {"finish": False, "payload": self.GET_CHALLENGE if len(apdus) > 1 else ""}
                messages += [(card, f"request/{apdus[-1]}", compact(body)) for card, _ in self.READERS]
            if messages:
                self.publisher.send(messages)

        start = pace(self.DURATION, self.TICK, step)
        print(f"{len(sent)} requests per rack, {len(apdus)} per reader card in {time.monotonic() - start:.1f} s",
              file=sys.stderr)
        for rack in self.racks:
            self.wait_answered(rack, len(sent))
            last = json.loads(self.broker.wait(f"from/{IDENT}/rack/{rack}/response/{sent[-1]}", 10))
            self.assertEqual(last["serial_err"], "", f"{rack}: {last}")
        for card, _ in self.READERS:
            eventually(lambda: self.broker.count_prefix(f"from/{card}/response/") >= len(apdus), 60,
                       f"{card}: {len(apdus)} answers")
            last = json.loads(self.broker.wait(f"from/{card}/response/{apdus[-1]}", 10))
            self.assertEqual(last, {"payload": "6d00"}, f"{card}: the card's answer to GET CHALLENGE")
        lines = self.stop(self.app)
        written, summaries = split_log(lines)
        self.assertEqual(summaries, [], "lines were held back")
        for rack in self.racks:
            self.check_exchanges(written, rack, sent)
        for card, _ in self.READERS:
            requests = sum(1 for m in written if m == f"{card} | Finish parameter: false")
            replies = sum(1 for m in written if m == f"{card} | MQTT response published successfully")
            print(f"{card}: {len(apdus)} requests, {requests} request lines, {replies} reply lines", file=sys.stderr)
            self.assertEqual((requests, replies), (len(apdus), len(apdus)), f"{card}: request and reply lines")


class QuietPeersBesideFloods(RackCase):
    """Two quiet peers while others flood the same places, with a debug window
    open: the window program switches debug logging on a few times (its
    set_debug_log command) while the server sends a burst of 2,500 debug_log
    commands and then 120 a second, each of which writes its line at the same
    place; and rack SC0001 answers 10 requests a second while rack SC0002 is
    flooded with 600 requests a second. Every line of the window's commands is
    written, and every exchange's lines of SC0001, while the floods' lines at
    the same places are held back."""

    RACKS = 2
    DURATION = 20.0
    TICK = 1 / 120
    SERVER_BURST = 2500
    FLOOD = 5      # requests to SC0002 per tick
    QUIET = 12     # ticks between two requests to SC0001
    WINDOW = 360   # ticks between two window commands
    REQUEST = compact({"serial_cmd": STATUS, "idle_ms": 5})
    ENABLE = compact({"name": "debug_log", "enable": True, "duration": 600})

    def test_quiet_peers_are_written_beside_floods_at_their_places(self):
        self.start_racks()
        quiet, window = [], []
        flooded = [0]
        self.publisher.send(((IDENT, f"request/{10 + n}", self.ENABLE) for n in range(self.SERVER_BURST)), "debug")

        def step(k):
            messages = [(IDENT, f"request/{100000 + k}", self.ENABLE)]
            for _ in range(self.FLOOD):
                flooded[0] += 1
                messages.append((IDENT, f"rack/SC0002/request/{flooded[0]}", self.REQUEST))
            if k % self.QUIET == 0:
                quiet.append(len(quiet) + 1)
                messages.append((IDENT, f"rack/SC0001/request/{quiet[-1]}", self.REQUEST))
            self.publisher.send(messages)
            if k % self.WINDOW == self.WINDOW // 2:
                window.append(self.app.send_command("set_debug_log", {"enabled": True, "duration": 600}))

        start = pace(self.DURATION, self.TICK, step)
        print(f"in {time.monotonic() - start:.1f} s: {len(quiet)} requests to SC0001, {flooded[0]} to SC0002, "
              f"{len(window)} window commands", file=sys.stderr)
        for command in window:
            reply = self.app.wait_reply(command)
            self.assertTrue(reply["ok"], reply)
        self.wait_answered("SC0001", len(quiet))
        lines = self.stop(self.app)
        written, summaries = split_log(lines)
        by_window = [m for m in written if re.match(r"^\[DEBUG\] status=enabled until=\d+ source=settings ", m)]
        self.assertEqual(len(by_window), len(window), "the window's lines")
        held = [s for s in summaries if s.peer == IDENT and s.first.startswith("[DEBUG] status=enabled ")
                and s.what.startswith("lines logged at ")]
        self.assertTrue(held, "the server's lines at that place were never held back")
        print(f"the server's lines held back at the window's place: {sum(s.n for s in held)}", file=sys.stderr)
        self.check_exchanges(written, "SC0001", quiet, with_rx=False)
        flood = sum(s.n for s in summaries if s.peer == "RACK SC0002" and s.what == "command")
        self.assertGreater(flood, 0, "SC0002's command lines were never held back")
        print(f"SC0002's command lines held back: {flood}", file=sys.stderr)


class APersonsPace(BudgetCase):
    """A person's pace, in real time with the bursts divided so that the paces
    alone carry it: 30 commands a minute from the server (get_settings and
    publishes on topics it does not know, in turn) and 30 from the window
    (removing a card that is not registered and switching the start at login,
    in turn). Every one of their lines is written."""

    DURATION = 24.0
    DIVISOR = 16
    GAP = 2.0  # between two commands of one side: 30 a minute

    def test_every_line_of_a_person_is_written(self):
        servers = MqttServers()
        self.addCleanup(servers.close)
        port = servers.broker("a")
        app = self.new_app(port, env={"KESTRUM_TEST_LOG_BURST_DIVISOR": str(self.DIVISOR)})
        app.start()
        app.wait_ready()
        self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/settings", 30))
        server, window = [], []

        def step(k):
            n = k // 2 + 1
            if k % 2 == 0:
                if n % 2:
                    servers.send("a", IDENT, f"request/{n}", compact({"name": "get_settings"}))
                else:
                    servers.send("a", IDENT, f"person/{n}", b"{}")
                server.append(n)
            elif n % 2:
                window.append(("remove", app.send_command("remove_card", {"cardnumber": f"DRV00000000{n:05d}"})))
            else:
                window.append(("autostart", app.send_command("autostart_set", {"enabled": n % 4 == 0})))

        pace(self.DURATION, self.GAP / 2, step)
        for _, command in window:
            app.wait_reply(command)
        for n in server:
            if n % 2:
                self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/settings/{n}/done", 30), f"get_settings {n}")
        lines = self.stop(app)
        written, summaries = split_log(lines)
        print(f"{len(server)} commands of the server, {len(window)} of the window; summaries: {summaries}",
              file=sys.stderr)
        replied = sorted(int(m.group(1)) for m in (re.search(rf"^{IDENT} \| \[SETTINGS\] status=report_replied "
                                                             r"request_id=(\d+)$", w) for w in written) if m)
        self.assertEqual(replied, [n for n in server if n % 2], "get_settings lines")
        unknown = sorted(int(m.group(1)) for m in (re.search(rf"^{IDENT} \| unsupported publish topic=person/(\d+) ", w)
                                                   for w in written) if m)
        self.assertEqual(unknown, [n for n in server if n % 2 == 0], "unknown topic lines")
        removed = [m for m in written if m.startswith("Failed to remove card from config: ")]
        self.assertEqual(len(removed), sum(1 for kind, _ in window if kind == "remove"), "remove_card lines")
        autostart = [m for m in written if m.startswith("[AUTOSTART] status=")]
        self.assertEqual(len(autostart), sum(1 for kind, _ in window if kind == "autostart"), "autostart lines")
        self.assertEqual([s for s in summaries if s.peer in (IDENT, "main window")], [],
                         "a line of the server or the window was held back")

if __name__ == "__main__":
    unittest.main(verbosity=2)
