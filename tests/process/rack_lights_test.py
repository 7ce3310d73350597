#!/usr/bin/env python3
"""Slot lights end to end in kestrum-headless with the rack simulator and a
real broker: a slot blink started and stopped through the window commands
over the headless socket (patterns, timing, the final off and the
"rack-slot-blink-ended" event; the start refusals), and the exit on SIGTERM
that switches off every slot a slot engine saw or a blink lit, once and in
ascending order, within the estimate shown in "app-shutdown"; a silent
rack within the 20 s budget; a rack driven by server card sets untouched.

Each test class runs as its own CTest entry (see CMakeLists.txt)."""
import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_config import IDENT  # noqa: E402
from polling import eventually  # noqa: E402
from rack_link_test import RACK, UP, RackCase  # noqa: E402
from slot_engine_test import CARD_A, ICCID_A, EngineCase, checked, link_report  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "rack")
ENDED = "rack-slot-blink-ended"
SERVED, UNSERVED, OFF = 2, 1, 0


def profile(slots=24, led=True):
    """The test rack's profile for a rack of `slots` slots; led=False: no light templates."""
    with open(os.path.join(FIXTURES, "profile.json")) as f:
        doc = json.load(f)
    doc["status"].update({"length": slots, "len": slots + 4, "head": f"5A00{slots:02X}"})
    if not led:
        del doc["slot"]["led"]
    return json.dumps(doc).encode()


def off_command(slot):
    return f"A506{slot:02X}00{(-(0xA5 + 0x06 + slot)) & 0xFF:02X}"


class LightsCase(RackCase):
    def setUp(self):
        super().setUp()
        self.start_online()

    def rack_sim(self, serial=RACK, **config):
        rack = self.sim(entry={"serial": serial}, **config)
        self.assertEqual(self.published(f"rack/{serial}/link"), UP)
        return rack

    def start_engine(self, serial=RACK, doc=None):
        self.servers.send("a", IDENT, f"rack/{serial}/profile", doc or profile())
        self.app.wait_log(f"RACK {serial} | [LOCAL] status=started")

    def blink(self, slot, rack=RACK, until_stopped=None):
        args = {"rackId": rack, "slot": slot}
        if until_stopped is not None:
            args["untilStopped"] = until_stopped
        return self.app.command("blink_rack_slot", args)

    def led_commands(self, rack, since=0):
        """The light commands the rack received (hex), from log entry `since` on."""
        data = "".join(e["hex"].upper() for e in rack.log()[since:] if e["dir"] == "in")
        return re.findall(r"A506[0-9A-F]{6}", data)


class Blink(LightsCase):
    def test_timed_blink_through_the_window_command(self):
        rack = self.rack_sim()
        self.start_engine()
        # Let the engine paint its first lights (free slots: off), then look only at the blink.
        eventually(lambda: len(rack.slot(5)["leds"]) > 0, 20, "the engine's first light on slot 5")
        time.sleep(1.0)
        rack.clear_histories()
        mark = self.app.mark()
        started = time.monotonic()
        reply = self.blink(5)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"], 6000)
        ended = self.app.wait_event(ENDED, timeout=20, since=mark)
        self.assertEqual(list(ended.items()), [("rack_id", RACK), ("slot", 5), ("reason", "done")])
        self.assertGreaterEqual(time.monotonic() - started, 5.9)
        leds = rack.slot(5)["leds"]
        values = [e["value"] for e in leds]
        self.assertGreaterEqual(len(values), 25, values)
        self.assertEqual(values[:25], [SERVED, UNSERVED] * 12 + [OFF], values)
        times = [e["t_us"] / 1e6 for e in leds]
        # Ticks on a 250 ms grid from just after the first write: the n-th
        # write never comes before n ticks, and on average one per tick.
        for n in range(1, 25):
            self.assertGreaterEqual(times[n] - times[0], n * 0.25 - 0.03, times)
        self.assertAlmostEqual((times[23] - times[0]) / 23, 0.25, delta=0.06)
        self.assertGreater(times[24] - times[0], 5.7)
        self.assertLess(times[24] - times[0], 7.5)
        self.assertEqual(len(self.app.events(ENDED, since=mark)), 1)
        self.app.wait_log(f"RACK {RACK} | [LOCAL] status=blink_finished slot=5 reason=done")

    def test_refusals_stop_and_a_240_slot_rack(self):
        rack = self.rack_sim()
        big = self.rack_sim("SC0002", slots=240, status_slots=240)
        # No engine yet.
        self.assertEqual(self.blink(3)["error"], "not_local")
        self.start_engine()
        mark = self.app.mark()
        self.assertEqual(self.blink(3, until_stopped=True)["value"], 0)
        cases = [(3, "already_blinking"), (0, "bad_slot"), (25, "bad_slot"), (241, "bad_slot")]
        for slot, error in cases:
            with self.subTest(slot=slot):
                reply = self.blink(slot)
                self.assertFalse(reply["ok"], reply)
                self.assertEqual(reply["error"], error)
        # Stopping returns only after the end was sent to the window.
        self.assertIsNone(self.app.call("stop_blink_rack_slot", {"rackId": RACK, "slot": 3}))
        self.assertEqual(self.app.events(ENDED, since=mark), [{"rack_id": RACK, "slot": 3, "reason": "stopped"}])
        # Never blinked: returns at once, nothing sent.
        self.assertIsNone(self.app.call("stop_blink_rack_slot", {"rackId": RACK, "slot": 4}))
        self.assertEqual(len(self.app.events(ENDED, since=mark)), 1)
        self.assertEqual(rack.slot(3)["leds"][-1]["value"], OFF)

        # A profile without light templates, then a 240-slot one with them.
        self.start_engine("SC0002", profile(240, led=False))
        self.assertEqual(self.blink(240, rack="SC0002")["error"], "no_indicator")
        mark = self.app.mark()
        self.servers.send("a", IDENT, "rack/SC0002/profile", profile(240))
        eventually(lambda: len(self.lines("RACK SC0002 | [LOCAL] status=started")) == 2, 20,
                   "the second engine of SC0002")
        self.assertEqual(self.blink(240, rack="SC0002", until_stopped=True)["value"], 0)
        self.assertEqual(self.blink(241, rack="SC0002")["error"], "bad_slot")
        eventually(lambda: len(big.slot(240)["leds"]) >= 3, 10, "three patterns on slot 240")
        self.app.call("stop_blink_rack_slot", {"rackId": "SC0002", "slot": 240})
        self.assertEqual(self.app.events(ENDED, since=mark), [{"rack_id": "SC0002", "slot": 240, "reason": "stopped"}])
        values = [e["value"] for e in big.slot(240)["leds"]]
        self.assertEqual(values[:3], [SERVED, UNSERVED, SERVED], values)
        self.assertEqual(values[-1], OFF, values)


class Exit(LightsCase):
    def test_sigterm_switches_off_every_seen_slot_once_in_order(self):
        # Slots 1-6 hold modules (two with cards), 7-24 none: the engine sees 1-6.
        cards = [{"slot": 2, "iccid": "0D1113037F0A0091"}, {"slot": 5, "iccid": "0D1113037F0A0092"}]
        rack = self.rack_sim(absent=list(range(7, 25)), cards=cards)
        served = self.rack_sim("SC0002")
        self.start_engine()
        self.servers.send("a", IDENT, "rack/SC0002/cards", json.dumps([{"slot": 1, "iccid": "0D1113037F0A0093"}]))
        eventually(lambda: all(rack.slot(s)["leds"] for s in (1, 3, 4, 6)), 30, "the engine's lights on free slots")
        # Slot 12 has no module: only a blink lights it.
        self.assertEqual(self.blink(12, until_stopped=True)["value"], 0)
        eventually(lambda: len(rack.slot(12)["leds"]) >= 2, 10, "the blink on slot 12")
        since = len(rack.log())
        mark = self.app.mark()
        term = time.monotonic()
        self.app.signal(signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(60), 0)
        took = time.monotonic() - term

        expected = [off_command(s) for s in (1, 2, 3, 4, 5, 6, 12)]
        self.assertEqual(self.led_commands(rack, since), expected)
        self.assertEqual(self.led_commands(served), [])
        lines = self.app.log_lines()
        summary = [line for line in lines if f"RACK {RACK} | [LED] phase=shutdown status=off_sent written=7 " in line]
        self.assertEqual(len(summary), 1, [line for line in lines if "[LED] phase=shutdown" in line])
        self.assertFalse([line for line in lines if "RACK SC0002 | [LED]" in line])
        released = [i for i, line in enumerate(lines) if "RACK | phase=shutdown status=ports_released" in line]
        self.assertEqual(len(released), 1)
        self.assertLess(lines.index(summary[0]), released[0])

        progress = self.app.events("app-shutdown", since=mark)
        self.assertGreaterEqual(len(progress), 2, progress)
        first = progress[0]
        self.assertEqual(list(first.keys()), ["phase", "slots", "estimated_ms", "elapsed_ms"])
        self.assertEqual(first["phase"], "indicators")
        self.assertEqual(first["slots"], 7)
        self.assertGreaterEqual(first["estimated_ms"], 500)
        self.assertEqual(progress[-1]["phase"], "connections")
        elapsed = int(re.search(r"elapsed_ms=(\d+)", summary[0]).group(1))
        self.assertLessEqual(elapsed, first["estimated_ms"])
        # The light phase within its estimate; the connections close within a few seconds more.
        self.assertLess(took, first["estimated_ms"] / 1000 + 10)

    def test_silent_rack_is_written_to_within_the_budget(self):
        rack = self.rack_sim(absent=list(range(9, 25)))
        self.start_engine()
        eventually(lambda: all(rack.slot(s)["leds"] for s in range(1, 9)), 30, "the engine's lights")
        # From now on the rack answers no light command at all.
        for slot in range(1, 9):
            rack.rule(off_command(slot), [])
        term = time.monotonic()
        self.app.signal(signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(60), 0)
        self.assertLess(time.monotonic() - term, 20 + 10)
        line = self.app.wait_log(f"RACK {RACK} | [LED] phase=shutdown status=", timeout=1)
        self.assertIn("status=off_sent written=8 replies=0 framed=0", line)
        self.assertLess(int(re.search(r"elapsed_ms=(\d+)", line).group(1)), 20000)
        self.app.wait_log("RACK | phase=shutdown status=ports_released", timeout=1)


class BlinkAndAuthentication(EngineCase):
    def test_authentication_ends_the_blink_without_the_off_write(self):
        self.start_engine()
        self.assertEqual(self.published(CARD_A, "rack"), link_report(ICCID_A, 3))
        self.servers.send("a", CARD_A, "status", json.dumps({"served": True}))
        self.app.wait_log(f"RACKCARD {CARD_A} | [MQTT] status=served slot=3")
        time.sleep(1.0)  # the engine's served light
        self.rack.clear_histories()
        mark = self.app.mark()
        reply = self.app.command("blink_rack_slot", {"rackId": RACK, "slot": 3, "untilStopped": True})
        self.assertEqual(reply.get("value"), 0, reply)
        eventually(lambda: len(self.rack.slot(3)["leds"]) >= 3, 10, "the blink's patterns")
        # The server starts an authentication on the card: its serial worker takes the slot.
        self.servers.send("a", CARD_A, "request/1", json.dumps({"serial_cmd": checked("A50303"), "finish": False}))
        self.assertIsNotNone(self.servers.wait("a", f"from/{CARD_A}/response/1", 20))
        ended = self.app.wait_event(ENDED, timeout=10, since=mark)
        self.assertEqual(ended, {"rack_id": RACK, "slot": 3, "reason": "card_busy"})
        time.sleep(1.5)
        values = [e["value"] for e in self.rack.slot(3)["leds"]]
        # Only the blink's alternating patterns: no off, and nothing after the end.
        self.assertEqual(values, ([SERVED, UNSERVED] * len(values))[:len(values)], values)
        # A new blink on the slot is refused while the card authenticates.
        self.assertEqual(self.app.command("blink_rack_slot", {"rackId": RACK, "slot": 3})["error"], "card_busy")


if __name__ == "__main__":
    unittest.main()
