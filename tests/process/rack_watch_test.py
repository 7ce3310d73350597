#!/usr/bin/env python3
"""The server's rack watch end to end in kestrum-headless, with the rack
simulator behind the test port list and a real broker with the relay
plugin: the first publish one interval after the watch, refreshes of an
unchanged reply, a card inserted, a replacement watch, a bad watch that
leaves the running one alone, a watch that stops a running slot engine, and
a silent rack whose reads slow down to one every 30 s (timed from the
simulator's own history).

Each test class runs as its own CTest entry (see CMakeLists.txt)."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_config import IDENT  # noqa: E402
from polling import eventually  # noqa: E402
from rack_link_test import RACK, STATUS, UP, RackCase, compact  # noqa: E402
from slot_engine_test import CARD_A, ICCID_A, EngineCase, link_report, log_time  # noqa: E402

PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "rack", "profile.json")
WATCH_TOPIC = f"rack/{RACK}/watch"


class WatchCase(RackCase):
    def setUp(self):
        super().setUp()
        self.start_online()
        self.rack = self.sim()
        self.assertEqual(self.published(f"rack/{RACK}/link"), UP)

    def watch(self, request):
        body = request if isinstance(request, (bytes, str)) else compact(request)
        self.servers.send("a", IDENT, WATCH_TOPIC, body)

    def next_report(self, timeout=10.0):
        """(receipt time, decoded payload) of the next watch publish, or None."""
        payload = self.servers.wait("a", f"from/{IDENT}/{WATCH_TOPIC}", timeout)
        if payload is None:
            return None
        return time.monotonic(), json.loads(payload)

    def reads(self, hex_):
        """CLOCK_MONOTONIC seconds of every time the rack received `hex_`."""
        want = hex_.upper()
        return [e["t_us"] / 1e6 for e in self.rack.log() if e["dir"] == "in" and e["hex"].upper() == want]


class Watch(WatchCase):
    def test_first_report_after_one_interval_then_per_refresh(self):
        start = time.monotonic()
        self.watch({"cmd": STATUS.lower(), "interval_ms": 300, "refresh_ms": 1000, "idle_ms": 40,
                    "deadline_ms": 1000})
        self.app.wait_log(f"RACK {RACK} | [WATCH] status=armed interval=300ms cmd_bytes=4 idle_ms=40 "
                          f"deadline_ms=1000")
        first = self.next_report()
        self.assertIsNotNone(first)
        self.assertEqual(first[1]["serial_err"], "")
        self.assertTrue(first[1]["serial_resp"].startswith("5A0018"), first)
        reads = self.reads(STATUS)
        self.assertGreaterEqual(reads[0] - start, 0.3, "the first read comes one interval after the watch")
        # An unchanged reply: one publish per refresh period, not one per read.
        reports = [first]
        while time.monotonic() - start < 6.0:
            report = self.next_report(timeout=3.0)
            self.assertIsNotNone(report, "a refresh of the unchanged reply")
            reports.append(report)
        self.assertTrue(all(r[1] == first[1] for r in reports), reports)
        reads = self.reads(STATUS)
        # About three reads per publish; at least two even on a slow machine.
        self.assertGreaterEqual(len(reads), 2 * len(reports) - 1, (len(reads), len(reports)))
        # Timed by the application's own log: a refresh comes at least 1 s after the publish before it.
        detected = self.lines(f"RACK {RACK} | [WATCH] status=change_detected rx_bytes=28 end=silence")
        self.assertGreaterEqual(len(detected), len(reports))
        times = [log_time(line) for line in detected]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(g >= 0.999 for g in gaps), gaps)

    def test_inserted_card_is_reported_at_the_next_read(self):
        self.watch({"cmd": STATUS, "interval_ms": 300, "refresh_ms": 300000, "idle_ms": 40, "deadline_ms": 1000})
        before = self.next_report()
        self.assertIsNotNone(before)
        slot5 = slice(2 * 7, 2 * 8)  # head 5A 00 18, then slot 1 at byte 3
        self.assertEqual(before[1]["serial_resp"][slot5], "01")
        inserted = time.monotonic()
        self.rack.insert(5)
        after = self.next_report(timeout=10.0)
        self.assertIsNotNone(after, "the changed status is published")
        self.assertEqual(after[1]["serial_resp"][slot5], "02")
        self.assertLess(after[0] - inserted, 5.0)
        # Unchanged again, refresh far away: nothing more.
        self.assertIsNone(self.next_report(timeout=2.0))

    def test_replacement_wins_and_a_bad_watch_leaves_it_running(self):
        self.rack.rule("A5AB", [{"write": "5A02"}])
        self.watch({"cmd": STATUS, "interval_ms": 300, "refresh_ms": 1000, "idle_ms": 40})
        self.assertIsNotNone(self.next_report())
        self.watch({"cmd": "a5ab", "interval_ms": 300, "refresh_ms": 1000, "idle_ms": 40})
        # Drain what the first watch published before it was replaced.
        eventually(lambda: (self.next_report(timeout=3.0) or (0, {}))[1].get("serial_resp") == "5A02", 15,
                   "a report of the new watch")
        status_reads = len(self.reads(STATUS))
        self.watch({"cmd": "A5 AB", "interval_ms": 20})
        self.app.wait_log(f"RACK {RACK} | [WATCH] status=ignored reason=bad_cmd_hex")
        self.watch(b"{nope")
        self.app.wait_log(f"RACK {RACK} | [WATCH] status=ignored reason=bad_json err=")
        self.watch({"interval_ms": 20})
        self.app.wait_log(f"RACK {RACK} | [WATCH] status=ignored reason=no_cmd_field")
        for _ in range(3):
            report = self.next_report(timeout=5.0)
            self.assertIsNotNone(report, "the running watch goes on")
            self.assertEqual(report[1], {"serial_err": "", "serial_resp": "5A02"})
        self.assertEqual(len(self.reads(STATUS)), status_reads, "the replaced watch reads no more")
        self.assertEqual(len(self.lines("[WATCH] status=armed")), 2)

    def test_watch_stops_a_running_slot_engine(self):
        with open(PROFILE, "rb") as f:
            self.servers.send("a", IDENT, f"rack/{RACK}/profile", f.read())
        self.app.wait_log(f"RACK {RACK} | [LOCAL] status=started")
        self.watch({"cmd": STATUS, "interval_ms": 300})
        self.app.wait_log(f"RACK {RACK} | [LOCAL] status=stopped reason=server_driven")
        self.assertIsNotNone(self.next_report())
        # The rack stays linked and its watch stays: nothing else was stopped.
        time.sleep(1.0)
        self.assertEqual(self.lines(f"RACK {RACK} | [WATCH] status=stopped"), [])
        self.assertEqual(self.lines(f"RACK {RACK} | [LINK] phase=stop"), [])


class SilentRack(WatchCase):
    def test_reads_slow_down_to_one_every_30_s_and_nothing_is_published(self):
        # "A5EE" starts a frame the rack never completes: no reply at all.
        self.watch({"cmd": "A5EE", "interval_ms": 1000, "idle_ms": 20, "deadline_ms": 100})
        eventually(lambda: len(self.reads("A5EE")) >= 6, 90, "six reads of the silent rack")
        times = self.reads("A5EE")
        gaps = [b - a for a, b in zip(times, times[1:])]
        # Waits of 2, 4, 8, 16 s and then the 30 s cap (each read adds its 100 ms deadline).
        for gap, wait in zip(gaps, [2, 4, 8, 16, 30]):
            self.assertGreaterEqual(gap, wait, gaps)
            self.assertLess(gap, wait + 2.5, gaps)
        self.assertEqual(self.count(WATCH_TOPIC), 0)
        self.assertEqual(self.lines("[WATCH] status=change_detected"), [])
        self.assertEqual(self.lines("[WATCH] status=ended"), [])


class WatchAndCardSessions(EngineCase):
    def test_watch_stops_the_engine_and_the_card_sessions_stay(self):
        self.start_engine()
        self.assertEqual(self.published(CARD_A, "rack"), link_report(ICCID_A, 3))
        gone = self.servers.count("a", f"from/{CARD_A}/$disconnected")
        self.publish("watch", compact({"cmd": STATUS, "interval_ms": 300}))
        self.wait_lines(f"RACK {RACK} | [LOCAL] status=stopped reason=server_driven")
        self.assertIsNotNone(self.servers.wait("a", f"from/{IDENT}/{WATCH_TOPIC}", 20))
        time.sleep(1.5)
        self.assertEqual(self.servers.count("a", f"from/{CARD_A}/$disconnected"), gone)
        self.assertEqual(self.lines(f"card={CARD_A} slot=3 status=aborted"), [])
        self.assertEqual([row["slot"] for row in self.rack_rows()], [3, 5])


if __name__ == "__main__":
    unittest.main()
