#!/usr/bin/env python3
"""The local slot engine end to end in kestrum-headless: a profile published
for a rack simulator with 24 slots, one module (slots 9 to 16) absent and two
registered cards starts the engine, which identifies the cards, publishes the
slot table in "rack-state" and drives the slot lights (read back from the
simulator's LED history); removals, a moved card, a mute card's retries, a
rack event's recheck; a repeated and a bad profile; and a server card set,
watch or request that stops the engine.

Each test class runs as its own CTest entry (see CMakeLists.txt)."""
import json
import os
import re
import sys
import time
import unittest
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import IDENT, config_text  # noqa: E402
from polling import eventually  # noqa: E402
from rack_case import set_up_rack_app  # noqa: E402
from rack_sim import RackSim  # noqa: E402

RACK = "SC0001"
LABEL = f"RACK {RACK} |"
ICCID_A = "0D1113037F0A0091"
ICCID_B = "1122334455667788"
ICCID_MUTE = "99887766554433FF"
CARD_A = "DRV0000000000001"
CARD_B = "DRV0000000000002"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "rack", "profile.json")
ABSENT = list(range(9, 17))


def profile_text(**status):
    """The simulator's profile, polling every 200 ms (other status keys replaced by `status`)."""
    with open(FIXTURE, encoding="utf-8") as f:
        doc = json.load(f)
    doc["status"]["interval_ms"] = 200
    doc["status"].update(status)
    return json.dumps(doc)


def checked(body):
    """A frame of the rack grammar with its sum8 check byte, as hex."""
    data = bytes.fromhex(body)
    return (data + bytes([(-sum(data)) & 0xFF])).hex().upper()


def link_report(iccid, slot):
    """A rack card session's "rack" report while the rack's local engine runs."""
    return json.dumps({"status": {"iccid": iccid, "local_ops": True, "rack": RACK, "serial_transactions": True,
                                  "slot": slot}}, sort_keys=True, separators=(",", ":")).encode()


def log_time(line):
    return datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()


class EngineCase(unittest.TestCase):
    cards = {3: ICCID_A, 5: ICCID_B}

    def setUp(self):
        registered = {CARD_A: (ICCID_A, "First"), CARD_B: (ICCID_B, "Second")}
        set_up_rack_app(self, "se-", lambda port: config_text(port, cards=registered))
        self.app.start()
        self.app.wait_ready()
        self.assertIsNotNone(self.servers.wait("a", f"from/{IDENT}/settings", 30))
        cards = [{"slot": s, "iccid": i} for s, i in self.cards.items()]
        self.rack = RackSim(port_list=self.port_list, slots=24, absent=ABSENT, cards=cards)
        self.addCleanup(self.rack.close)
        self.assertIsNotNone(self.servers.wait("a", f"from/{IDENT}/rack/{RACK}/link", 20))
        self.app.wait_log(f"{LABEL} [LINK] phase=start", timeout=10)

    def publish(self, subtopic, payload):
        self.servers.send("a", IDENT, f"rack/{RACK}/{subtopic}", payload)

    def lines(self, text):
        return [line for line in self.app.log_lines() if text in line]

    def wait_lines(self, text, n=1, timeout=30.0):
        eventually(lambda: len(self.lines(text)) >= n, timeout, f"{n} log line(s) with {text!r}")
        return self.lines(text)

    def published(self, client, topic, timeout=20.0):
        payload = self.servers.wait("a", f"from/{client}/{topic}", timeout)
        if payload is None:
            raise AssertionError(f"nothing from {client} on {topic} (stored: {self.servers.topics('a')})")
        return payload

    def rack_rows(self):
        """The rack's card rows in the last "rack-state" event."""
        for payload in reversed(self.app.events("rack-state")):
            for row in payload:
                if row["id"] == RACK:
                    return row["cards"]
        return []

    def slot_table(self, since=0):
        """The slot tables of this rack in "rack-state" events, oldest first."""
        tables = []
        for payload in self.app.events("rack-state", since=since):
            for row in payload:
                if row["id"] == RACK and row.get("slots"):
                    tables.append(row["slots"])
        return tables

    def wait_table(self, test, timeout=30.0, since=0):
        box = []

        def found():
            box[:] = [t for t in self.slot_table(since) if test(t)]
            return bool(box)

        eventually(found, timeout, "a slot table")
        return box[0]

    def start_engine(self):
        self.publish("profile", profile_text())
        self.wait_lines(f"{LABEL} [LOCAL] status=started slots=24 identify_steps=2 interval_ms=200")

    def status_reads(self):
        return self.rack.received().count(bytes.fromhex("A501005A"))


class Discovery(EngineCase):
    def test_cards_table_lights_removal_move_and_event(self):
        mark = self.app.mark()
        self.start_engine()
        self.wait_lines(f"{LABEL} [LOCAL] status=card_identified slot=3 card_id={ICCID_A}")
        self.wait_lines(f"{LABEL} [LOCAL] status=card_identified slot=5 card_id={ICCID_B}")
        self.wait_lines(f"RACK {RACK} | phase=discovery status=scan_complete")
        # The engine's card set starts a session per card, each with its link report.
        self.assertEqual(self.published(CARD_A, "rack"), link_report(ICCID_A, 3))
        self.assertEqual(self.published(CARD_B, "rack"), link_report(ICCID_B, 5))

        free = [s for s in range(1, 25) if s not in (3, 5) and s not in ABSENT]
        table = self.wait_table(lambda t: t["states"]["discovered"] == [3, 5], since=mark)
        self.assertEqual(table, {
            "hi": 24, "total": 16, "occupied": 2, "free": 14,
            "states": {"free": free, "faulty": [], "card": [], "discovered": [3, 5], "error": [], "absent": ABSENT},
            "errors": []})
        # The table is sent only when it changes: the last one is that one.
        time.sleep(1.0)
        self.assertEqual(self.slot_table(since=mark)[-1], table)

        # Lights: one off-write per free slot, none for the absent module, a light on each card.
        def lights_settled():
            leds = self.rack.leds()
            return all(str(s) in leds for s in free + [3, 5])

        eventually(lights_settled, 20, "a light on every present slot")
        leds = self.rack.leds()
        for s in free:
            self.assertEqual(leds[str(s)], [0], f"slot {s}")
        for s in ABSENT:
            self.assertNotIn(str(s), leds)
        # The cards' sessions are online and without problem: served.
        eventually(lambda: all(self.rack.leds()[str(s)][-1] == 2 for s in (3, 5)), 20, "slots 3 and 5 served")

        # A removed card: confirmed by the probe, light off.
        self.rack.remove(5)
        self.wait_lines(f"{LABEL} [LOCAL] status=card_removed slot=5 card_id={ICCID_B}")
        self.wait_lines(f"{LABEL} [CARDS] card={CARD_B} slot=5 status=aborted reason=not_in_set iccid={ICCID_B}")
        self.assertIsNotNone(self.published(CARD_B, "$disconnected"))
        eventually(lambda: self.rack.leds()["5"][-1] == 0, 10, "slot 5 switched off")
        self.wait_table(lambda t: t["states"]["discovered"] == [3] and 5 in t["states"]["free"], since=mark)

        # A card moved from slot 3 to slot 7 while the probe of slot 3 still
        # answers "card present" (so slot 3 never confirms the removal).
        self.rack.rule(checked("A50203"), [{"write": checked("5A038001")}])
        self.rack.remove(3)
        self.rack.insert(7, ICCID_A)
        self.wait_lines(f"{LABEL} [LOCAL] status=card_moved from_slot=3 to_slot=7")
        self.wait_lines(f"{LABEL} [LOCAL] status=card_identified slot=7 card_id={ICCID_A}")
        self.wait_table(lambda t: t["states"]["discovered"] == [7], since=mark)
        self.assertEqual(self.published(CARD_A, "rack"), link_report(ICCID_A, 7))
        eventually(lambda: self.rack.leds()["7"][-1] == 2, 20, "slot 7 served")
        self.rack.clear_rules()

        # A rack event on a card slot: recheck, confirmed.
        self.rack.event(7)
        self.wait_lines(f"{LABEL} [LOCAL] status=rack_event bytes=4 slots=[7]")
        self.wait_lines(f"{LABEL} [LOCAL] status=card_recheck slot=7 card_id={ICCID_A}")
        self.wait_lines(f"{LABEL} [LOCAL] status=card_confirmed slot=7 card_id={ICCID_A}")

        # A server request stops the engine; the polling ends.
        gone = self.servers.count("a", f"from/{CARD_A}/$disconnected")
        aborted = len(self.lines(f"card={CARD_A} slot=7 status=aborted"))
        self.publish("request/1", json.dumps({"serial_cmd": "A501005A"}))
        self.wait_lines(f"RACK {RACK} | [LOCAL] status=stopped reason=server_driven")
        self.assertIsNotNone(self.servers.wait("a", f"from/{IDENT}/rack/{RACK}/response/1", 20))
        before = self.status_reads()
        time.sleep(1.5)
        self.assertEqual(self.status_reads(), before)
        # The card's session stays.
        self.assertEqual(self.servers.count("a", f"from/{CARD_A}/$disconnected"), gone)
        self.assertEqual(len(self.lines(f"card={CARD_A} slot=7 status=aborted")), aborted)
        self.assertEqual(self.rack_rows()[-1]["slot"], 7)


class Profiles(EngineCase):
    cards = {3: ICCID_A}

    def test_mute_card_retries_then_repeated_and_bad_profiles(self):
        self.rack.insert(20, ICCID_MUTE, mute=True)
        mark = self.app.mark()
        self.start_engine()
        self.wait_lines(f"{LABEL} [LOCAL] status=card_identified slot=3 card_id={ICCID_A}")
        failed = f"{LABEL} [LOCAL] status=identify_failed slot=20 reason=unexpected_reply"
        lines = self.wait_lines(failed, 4, timeout=40)[:4]
        self.assertEqual([re.search(r"retry_secs=(\d+)", l).group(1) for l in lines], ["2", "4", "8", "16"])
        gaps = [log_time(b) - log_time(a) for a, b in zip(lines, lines[1:])]
        for gap, want in zip(gaps, (2, 4, 8)):
            self.assertGreaterEqual(gap, want - 0.05, gaps)
            self.assertLess(gap, want + 1.5, gaps)
        self.wait_lines(f"{LABEL} [LOCAL] status=identify_reply_rejected slot=20 step=1")
        table = self.wait_table(lambda t: t["states"]["error"] == [20], since=mark)
        self.assertEqual(table["errors"], [{"slot": 20, "reason": "unexpected_reply"}])
        self.assertEqual(table["states"]["discovered"], [3])
        eventually(lambda: self.rack.leds().get("20", [None])[-1] == 1, 10, "slot 20 unserved")

        # The same profile again: no restart.
        self.publish("profile", profile_text())
        self.wait_lines(f"{LABEL} [LOCAL] status=profile_unchanged")
        self.assertEqual(len(self.lines("[LOCAL] status=started")), 1)
        # A bad profile: rejected, the engine polls on.
        self.publish("profile", json.dumps({"version": 2}))
        self.wait_lines(f"{LABEL} [LOCAL] status=profile_rejected reason=unsupported_version")
        before = self.status_reads()
        eventually(lambda: self.status_reads() >= before + 3, 10, "status reads go on")
        self.assertEqual(self.lines("[LOCAL] status=stopped"), [])
        # One byte changed: the engine is replaced.
        self.publish("profile", profile_text(deadline_ms=1001))
        self.wait_lines("[LOCAL] status=started", 2)
        self.assertEqual(self.lines("[LOCAL] status=stopped"), [])

        # A card set from the server stops it; card A's session stays.
        self.assertEqual(self.published(CARD_A, "rack"), link_report(ICCID_A, 3))
        gone = self.servers.count("a", f"from/{CARD_A}/$disconnected")
        self.publish("cards", json.dumps([{"slot": 3, "iccid": ICCID_A}]))
        self.wait_lines(f"RACK {RACK} | [LOCAL] status=stopped reason=server_driven")
        # A profile starts it again; a watch stops it.
        self.publish("profile", profile_text())
        self.wait_lines("[LOCAL] status=started", 3)
        self.publish("watch", json.dumps({"cmd": "A501005A"}))
        self.wait_lines(f"RACK {RACK} | [LOCAL] status=stopped reason=server_driven", 2)
        time.sleep(1.0)
        self.assertEqual(self.servers.count("a", f"from/{CARD_A}/$disconnected"), gone)
        self.assertEqual(self.lines(f"card={CARD_A} slot=3 status=aborted"), [])


if __name__ == "__main__":
    unittest.main()
