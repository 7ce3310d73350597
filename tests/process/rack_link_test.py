#!/usr/bin/env python3
"""The rack link end to end in kestrum-headless: racks found through the test
port list (the rack simulator on a pseudo-terminal), linked, announced on the
application connection of a real broker with the relay plugin, unplugged and
replugged, a port held by another process, a dead port reopened; the
server's rack requests with idempotent replies, refusals and serial
transactions; the rack topic routing; and the application connection lost
and back.

Each test class runs as its own CTest entry (see CMakeLists.txt)."""
import fcntl
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import IDENT, config_text  # noqa: E402
from polling import eventually  # noqa: E402
from rack_case import set_up_rack_app  # noqa: E402
from rack_sim import RackSim  # noqa: E402

RACK = "SC0001"
UP = b'{"cards":[],"guarded_discovery":true,"local_ops":true,"serial_transactions":true,"state":"up"}'
DOWN = b'{"state":"down"}'
STATUS = "A501005A"


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def reply(err="", resp=""):
    return compact({"serial_err": err, "serial_resp": resp})


class RackCase(unittest.TestCase):
    def setUp(self):
        set_up_rack_app(self, "rl-", lambda port: config_text(port))

    def start_online(self):
        self.app.start()
        self.app.wait_ready()
        self.assertIsNotNone(self.servers.wait("a", f"from/{IDENT}/settings", 30))

    def sim(self, **kw):
        rack = RackSim(port_list=self.port_list, **kw)
        self.addCleanup(rack.close)
        return rack

    def published(self, topic, timeout=20.0):
        payload = self.servers.wait("a", f"from/{IDENT}/{topic}", timeout)
        if payload is None:
            raise AssertionError(f"nothing on {topic} (stored: {self.servers.topics('a')})")
        return payload

    def count(self, topic):
        return self.servers.count("a", f"from/{IDENT}/{topic}")

    def lines(self, text):
        return [line for line in self.app.log_lines() if text in line]

    def rack_rows(self, since=0):
        return self.app.events("rack-state", since=since)

    def request(self, n, payload, rack=RACK):
        body = payload if isinstance(payload, (bytes, str)) else compact(payload)
        self.servers.send("a", IDENT, f"rack/{rack}/request/{n}", body)

    def response(self, n, rack=RACK, timeout=20.0):
        return self.published(f"rack/{rack}/response/{n}", timeout)

    def no_response(self, n, rack=RACK, wait=1.5):
        self.assertIsNone(self.servers.wait("a", f"from/{IDENT}/rack/{rack}/response/{n}", wait))

    def wait_linked(self, timeout=10.0):
        return self.app.wait_log(f"RACK {RACK} | [LINK] phase=start", timeout=timeout)


class Presence(RackCase):
    def test_linked_announced_unplugged_and_replugged(self):
        self.start_online()
        mark = self.app.mark()
        start = time.monotonic()
        rack = self.sim()  # its port-list entry appears now
        self.wait_linked(timeout=3.0)
        self.assertLess(time.monotonic() - start, 3.0)
        self.assertEqual(self.published(f"rack/{RACK}/link"), UP)
        rows = self.rack_rows(since=mark)
        self.assertTrue(any(r and r[-1]["id"] == RACK and r[-1]["connected"] for r in rows), rows)
        time.sleep(2.5)  # a few scans: still announced once
        self.assertEqual(self.count(f"rack/{RACK}/link"), 0)

        mark = self.app.mark()
        rack.unplug()
        self.assertEqual(self.published(f"rack/{RACK}/link", 15), DOWN)
        self.assertEqual(len(self.lines(f"RACK {RACK} | phase=presence status=missing scans=1 need=2")), 1)
        self.app.wait_log(f"RACK | phase=presence status=disconnected port={rack.link} serial={RACK}")
        self.app.wait_event("rack-state", lambda p: any(r["id"] == RACK and not r["connected"] for r in p),
                            since=mark)

        rack.recreate()
        self.assertEqual(self.published(f"rack/{RACK}/link", 15), UP)
        eventually(lambda: len(self.lines(f"RACK {RACK} | [LINK] phase=start")) == 2, 10, "the second link")

    def test_port_held_by_another_process(self):
        self.start_online()
        rack = self.sim()
        # Another process holds the port: take its lock from here.
        fd = os.open(rack.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        failed = f"RACK | phase=open status=failed port={rack.link}"
        self.app.wait_log(failed)
        eventually(lambda: len(self.lines(failed)) >= 3, 15, "repeated open failures")
        lines = self.lines(failed)
        self.assertEqual(sum(" ERROR " in line for line in lines), 1, lines)
        self.assertTrue(all(" DEBUG " in line and "repeated=true" in line for line in lines[1:]), lines)
        # A busy port is not a refused permission: logged only, without the hint and
        # without the notice that sends the user to close another application, also
        # when the window reloads.
        self.assertNotIn("hint=", lines[0])
        mark = self.app.mark()
        self.app.page_event("frontend-loaded", {})
        self.app.wait_event("app-connection-status", since=mark)
        time.sleep(0.5)
        notes = [p for p in self.app.events("global-notification") if p["notification_type"] == "port_busy"]
        self.assertEqual(notes, [])
        self.assertEqual(self.count(f"rack/{RACK}/link"), 0)
        # Freed: the rack links.
        fcntl.flock(fd, fcntl.LOCK_UN)
        self.assertEqual(self.published(f"rack/{RACK}/link", 15), UP)

    def test_dead_port_is_reopened(self):
        self.start_online()
        rack = self.sim()
        self.assertEqual(self.published(f"rack/{RACK}/link"), UP)
        self.wait_linked()
        # The line hangs up and comes back 4 s later; the requests meanwhile fail.
        rack.hangup(recreate_ms=4000)
        for n in range(1, 4):
            self.request(n, {"serial_cmd": STATUS})
            body = json.loads(self.response(n))
            self.assertNotEqual(body["serial_err"], "", body)
        self.app.wait_log(f"RACK {RACK} | phase=presence status=port_dead failed_ops=3 action=reopen reopens=1",
                          timeout=15)
        self.assertEqual(self.published(f"rack/{RACK}/link", 15), DOWN)
        self.assertEqual(self.published(f"rack/{RACK}/link", 20), UP)
        self.request(10, {"serial_cmd": STATUS})
        body = json.loads(self.response(10))
        self.assertEqual(body["serial_err"], "")
        self.assertTrue(body["serial_resp"].startswith("5A0018"), body)


class Requests(RackCase):
    def setUp(self):
        super().setUp()
        self.start_online()
        self.rack = self.sim()
        self.assertEqual(self.published(f"rack/{RACK}/link"), UP)

    def test_plain_replay_and_refusals(self):
        plain = compact({"serial_cmd": STATUS})
        self.request(5, plain)
        first = self.response(5)
        body = json.loads(first)
        self.assertEqual(body["serial_err"], "")
        self.assertEqual(len(body["serial_resp"]), 56)
        before = self.rack.received()
        if before.count(bytes.fromhex(STATUS)) != 1:
            # Seen once under load in CI and not since: keep what tells why.
            print("rack received:", before.hex(), flush=True)
            for line in self.app.log_lines():
                print("log:", line, flush=True)
        self.assertEqual(before.count(bytes.fromhex(STATUS)), 1)
        # The same id and bytes: answered from memory, nothing new at the rack.
        self.request(5, plain)
        self.assertEqual(self.response(5), first)
        self.app.wait_log(f"RACK {RACK} | [XCHG] req=5 status=replayed_from_cache has_reply=true")
        self.assertEqual(self.rack.received(), before)

        cases = [
            ("whitespace differs", 5, b'{"serial_cmd": "A501005A"}', "request_conflict"),
            ("lower id", 4, plain, "stale_request"),
            ("not JSON", 6, b"{nope", "bad_json"),
            ("hold of 0", 7, {"serial_cmd": STATUS, "serial_hold_ms": 0}, "bad_serial_control"),
            ("hold as text", 8, {"serial_cmd": STATUS, "serial_hold_ms": "5"}, "bad_serial_control"),
            ("hold with fraction", 9, b'{"serial_cmd":"A501005A","serial_hold_ms":5.0}', "bad_serial_control"),
            ("two controls", 10, {"serial_cmd": STATUS, "serial_hold_ms": 5, "serial_continue": 5},
             "bad_serial_control"),
            ("release with a command", 11, {"serial_cmd": STATUS, "serial_release": 5}, "bad_serial_control"),
            ("hold without command", 12, {"serial_cmd": "", "serial_hold_ms": 5}, "bad_serial_control"),
            ("command not a string", 13, {"serial_cmd": 12}, "bad_hex"),
            ("odd hex", 14, {"serial_cmd": "0"}, "bad_hex"),
        ]
        for name, n, payload, code in cases:
            with self.subTest(name):
                self.request(n, payload)
                self.assertEqual(self.response(n), reply(code))
        self.assertEqual(self.rack.received(), before)

        # {} is ignored with a warning and no reply.
        self.request(20, b"{}")
        self.app.wait_log(f"RACK {RACK} | [MQTT] status=ignored reason=no_serial_cmd")
        self.no_response(20)
        # An empty command is answered without serial traffic.
        self.request(21, {"serial_cmd": ""})
        self.assertEqual(self.response(21), reply())
        self.assertEqual(self.rack.received(), before)

    def test_serial_transaction(self):
        # The rack pushes a frame between the two requests of a transaction:
        # the continuing request gets it.
        self.rack.rule("A5AA", [{"write": "5A01", "after_ms": 0}, {"write": "5A02", "after_ms": 400}], times=1)
        self.request(30, {"serial_cmd": "A5AA", "serial_hold_ms": 3000, "idle_ms": 100})
        self.assertEqual(self.response(30), reply("", "5A01"))
        self.request(31, {"serial_cmd": STATUS, "serial_hold_ms": 500})
        self.assertEqual(self.response(31), reply("serial_transaction_active"))
        time.sleep(0.6)
        self.rack.rule("A5BB", [{"write": "5A03", "after_ms": 0}], times=1)
        self.request(32, {"serial_cmd": "A5BB", "serial_continue": 30, "idle_ms": 100})
        self.assertEqual(self.response(32), reply("", "5A025A03"))
        # Released, then a new transaction holds 1 s and expires.
        self.request(33, {"serial_release": 30})
        self.no_response(33, wait=0.5)
        self.request(34, {"serial_cmd": STATUS, "serial_hold_ms": 1000, "idle_ms": 50})
        self.assertEqual(json.loads(self.response(34))["serial_err"], "")
        time.sleep(1.5)
        self.request(35, {"serial_cmd": STATUS, "serial_continue": 34})
        self.assertEqual(self.response(35), reply("serial_transaction_expired"))

    def test_topic_routing(self):
        cases = [
            ("rack/", "RACK | [MQTT] status=ignored reason=malformed_rack_topic topic=rack/"),
            ("rack/SC0001", "reason=malformed_rack_topic topic=rack/SC0001"),
            ("rack//request/1", "reason=malformed_rack_topic topic=rack//request/1"),
            ("rack/SC9999/request/1", "RACK SC9999 | [MQTT] status=ignored reason=rack_not_linked "
                                      "topic=rack/SC9999/request/1"),
            (f"rack/{RACK}/requests", f"RACK {RACK} | [MQTT] status=ignored reason=unknown_topic "
                                      f"topic=rack/{RACK}/requests"),
            (f"rack/{RACK}/cards", f"RACK {RACK} | [CARDS] status=ignored reason=not_an_array"),
        ]
        for topic, line in cases:
            with self.subTest(topic):
                self.servers.send("a", IDENT, topic, compact({"serial_cmd": STATUS}))
                self.app.wait_log(line)
        # A request without id runs and is answered on its own reply topic.
        self.servers.send("a", IDENT, f"rack/{RACK}/request/", compact({"serial_cmd": STATUS}))
        self.assertEqual(json.loads(self.published(f"rack/{RACK}/response/"))["serial_err"], "")
        time.sleep(1.0)
        stray = [t for t in self.servers.topics("a") if t.startswith(f"from/{IDENT}/rack/")]
        self.assertEqual(stray, [])


class Connection(RackCase):
    def test_lost_and_back(self):
        self.start_online()
        rack = self.sim()
        self.assertEqual(self.published(f"rack/{RACK}/link"), UP)
        self.request(40, {"serial_cmd": STATUS, "discovery_slot": 3})
        first = self.response(40)
        # Debug logging switched on logs the rack snapshot: one rack, generation 1, one discovery lease.
        self.servers.send("a", IDENT, "request/900", compact({"name": "debug_log", "enable": True, "duration": 600}))
        self.app.wait_log(f"[DEBUG] snapshot=racks count=1 app_online=true app_generation=1 "
                          f"racks={RACK}:port={rack.link}:port_key=")
        self.app.wait_log("[DEBUG] snapshot=slot_leases count=1")
        # A request whose reply comes after the connection went away.
        rack.rule("A5CC", [{"write": "5A05", "after_ms": 2500}], times=1)
        self.request(41, {"serial_cmd": "A5CC", "deadline_ms": 5000, "idle_ms": 100})
        rack.wait_received("A5CC")
        self.servers.stop("a")
        self.app.wait_log("RACK | [LINK] status=app_offline")
        self.app.wait_log(f"RACK {RACK} | [MQTT] status=reply_dropped reason=app_connection_changed "
                          f"topic=request/41", timeout=10)
        # While down: a second rack is linked and stays, a third comes and goes.
        other = self.sim(entry={"serial": "SC0002"})
        self.app.wait_log("RACK SC0002 | [LINK] phase=start", timeout=10)
        brief = self.sim(entry={"serial": "SC0003"})
        self.app.wait_log("RACK SC0003 | [LINK] phase=start", timeout=10)
        brief.unplug()
        self.app.wait_log("RACK | phase=presence status=disconnected port=" + brief.link, timeout=15)

        self.servers.restart("a")
        self.app.wait_log("RACK | [LINK] phase=connack racks=2", timeout=60)
        self.assertEqual(self.published(f"rack/{RACK}/link", 30), UP)
        self.assertEqual(self.published("rack/SC0002/link", 30), UP)
        time.sleep(1.0)
        self.assertEqual(self.count(f"rack/{RACK}/link"), 0)
        self.assertEqual(self.count("rack/SC0002/link"), 0)
        self.assertEqual(self.count("rack/SC0003/link"), 0)
        self.assertEqual(self.count(f"rack/{RACK}/response/41"), 0)
        # Generation raised, the server's discovery lease cancelled.
        self.servers.send("a", IDENT, "request/901", compact({"name": "debug_log", "enable": True, "duration": 600}))
        self.app.wait_log("[DEBUG] snapshot=racks count=2 app_online=true app_generation=2")
        self.app.wait_log("[DEBUG] snapshot=slot_leases count=0")
        # The memory was reset: the same request runs again on the rack.
        before = rack.received().count(bytes.fromhex(STATUS))
        self.request(40, {"serial_cmd": STATUS, "discovery_slot": 3})
        self.assertEqual(self.response(40), first)
        self.assertEqual(rack.received().count(bytes.fromhex(STATUS)), before + 1)
        other.close()


if __name__ == "__main__":
    unittest.main()
