#!/usr/bin/env python3
"""Rack card sessions end to end in kestrum-headless: the real broker with the
relay plugin, the rack simulator with cards in its slots behind the test port
list, and a config.yaml with registered cards. A server card set starts one
MQTT session per known card; the server authenticates through it with
serial envelopes that reach the simulator; card-set changes move, drop and
refuse; a card found in a PC/SC reader leaves the rack; a broker restart
brings every session back.

Each test class runs as its own CTest entry (see CMakeLists.txt)."""
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import IDENT, config_path, config_text, write_config_text  # noqa: E402
from headless import HeadlessApp  # noqa: E402
from mqtt_burst import burst  # noqa: E402
from polling import eventually  # noqa: E402
from rack_case import set_up_rack_app  # noqa: E402
from rack_sim import RackSim  # noqa: E402
from session_servers import SessionServers  # noqa: E402

RACK = "SC0001"
CARD_A, ICC_A = "DRV0000000000001", "0102030405060708"
CARD_B, ICC_B = "DRV0000000000002", "1112131415161718"
CARD_C, ICC_C = "DRV0000000000003", "2122232425262728"  # not registered at first
STATUS = "A501005A"
READ = "00B0000008"
READ_RESP = "0A0B0C0D0E0F10119000"


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def frame(*parts):
    """A frame with its check byte: the 8-bit sum of the whole frame is 0."""
    body = bytes.fromhex("".join(parts))
    return (body + bytes([(-sum(body)) & 0xFF])).hex().upper()


def link_report(iccid, slot, rack=RACK):
    return compact({"status": {"iccid": iccid, "local_ops": False, "rack": rack, "serial_transactions": True,
                               "slot": slot}})


def cards_set(*entries):
    return compact([{"slot": slot, "iccid": iccid} for slot, iccid in entries])


def last_auth(home, card):
    """(time, success) of the card's last_auth in config.yaml, or None."""
    with open(config_path(home), encoding="utf-8") as f:
        text = f.read()
    block = re.search(rf"^  {card}:\n((?:    .*\n|      .*\n)*)", text, re.M)
    if not block:
        return None
    m = re.search(r"last_auth:\s*(?:\[\s*(\d+),\s*(true|false)\s*\]|\n\s*- (\d+)\n\s*- (true|false))", block.group(1))
    if not m:
        return None
    return int(m.group(1) or m.group(3)), (m.group(2) or m.group(4)) == "true"


class RackCardCase(unittest.TestCase):
    cards = {CARD_A: (ICC_A, "First"), CARD_B: (ICC_B, "Second")}
    sim_cards = [{"slot": 3, "iccid": ICC_A, "apdu": {READ: READ_RESP}}, {"slot": 5, "iccid": ICC_B}]

    def setUp(self):
        set_up_rack_app(self, "rc-", lambda port: config_text(port, self.cards))
        self.app.start()
        self.app.wait_ready()
        self.assertIsNotNone(self.servers.wait("a", f"from/{IDENT}/settings", 30))
        self.rack = self.sim(RACK)
        self.published(IDENT, f"rack/{RACK}/link")

    def sim(self, serial, **kw):
        entry = {"type": "usb", "vid": 1027, "pid": 24597, "manufacturer": "Lisle Design Ltd",
                 "product": "Smart Card Rack", "serial": serial}
        rack = RackSim(port_list=self.port_list, entry=entry, events=False, atr_delay_ms=0, busy_ms=0,
                       cards=self.sim_cards, **kw)
        self.addCleanup(rack.close)
        return rack

    def published(self, client, topic, timeout=20.0):
        payload = self.servers.wait("a", f"from/{client}/{topic}", timeout)
        if payload is None:
            raise AssertionError(f"nothing from {client} on {topic} (stored: {self.servers.topics('a')})")
        return payload

    def quiet(self, client, topic, wait=1.5):
        self.assertIsNone(self.servers.wait("a", f"from/{client}/{topic}", wait))

    def send_set(self, payload, rack=RACK):
        self.servers.send("a", IDENT, f"rack/{rack}/cards", payload)

    def request(self, card, n, payload):
        body = payload if isinstance(payload, (bytes, str)) else compact(payload)
        self.servers.send("a", card, f"request/{n}", body)

    def reply(self, card, n, timeout=20.0):
        return json.loads(self.published(card, f"response/{n}", timeout))

    def lines(self, text):
        return [line for line in self.app.log_lines() if text in line]

    def rows(self, rack=RACK):
        states = self.app.events("rack-state")
        for payload in reversed(states):
            for r in payload:
                if r["id"] == rack:
                    return r["cards"]
        return []

    def start_both(self):
        self.send_set(cards_set((3, ICC_A), (5, ICC_B)))
        self.assertEqual(self.published(CARD_A, "rack"), link_report(ICC_A, 3))
        self.assertEqual(self.published(CARD_B, "rack"), link_report(ICC_B, 5))


class CardSets(RackCardCase):
    def test_sessions_rows_pending_card_and_changes(self):
        mark = self.app.mark()
        self.send_set(cards_set((3, ICC_A), (5, ICC_B), (7, ICC_C)))
        # One MQTT connection per known card, each reporting where it sits.
        self.assertIsNotNone(self.published(CARD_A, "$connected"))
        self.assertEqual(self.published(CARD_A, "rack"), link_report(ICC_A, 3))
        self.assertEqual(self.published(CARD_B, "rack"), link_report(ICC_B, 5))
        # The unknown card: a row without card number, no session.
        self.app.wait_log(f"RACK {RACK} | [CARDS] status=not_served reason=unknown_card slot=7 iccid={ICC_C}")
        self.app.wait_event("rack-state", lambda p: any(
            r["id"] == RACK and [(c["slot"], c["card_number"]) for c in r["cards"]]
            == [(3, CARD_A), (5, CARD_B), (7, None)] for r in p), since=mark)
        self.quiet(CARD_C, "$connected")
        self.app.wait_log(f"RACK {RACK} | [CARDS] status=set_received count=3 rebind=true")
        # The server answers: served; the row's problem stays clear.
        self.servers.send("a", CARD_A, "status", compact({"served": True}))
        self.app.wait_log(f"RACKCARD {CARD_A} | [MQTT] status=served slot=3")

        # Saving the unknown card in the window starts it.
        self.app.call("update_card", {"cardnumber": CARD_C, "content": {"iccid": ICC_C, "name": "Third"}})
        self.app.wait_log(f"RACK | [SPAWN] status=pending_card_resolved rack={RACK} slot=7 iccid={ICC_C} card={CARD_C}")
        self.assertEqual(self.published(CARD_C, "rack"), link_report(ICC_C, 7))

        # A second rack; a set there that lists card A moves its session.
        other = self.sim("SC0002")
        self.published(IDENT, "rack/SC0002/link")
        self.send_set(cards_set((4, ICC_A)), rack="SC0002")
        self.app.wait_log(f"RACK | [SPAWN] card={CARD_A} status=aborted reason=card_moved from_rack={RACK} from_slot=3 "
                          f"to_rack=SC0002 to_slot=4")
        self.assertEqual(self.published(CARD_A, "rack"), link_report(ICC_A, 4, "SC0002"))
        other.close()

        # Card B dropped from the set; C stays where it is.
        self.send_set(cards_set((7, ICC_C)))
        self.app.wait_log(f"RACK {RACK} | [CARDS] card={CARD_B} slot=5 status=aborted reason=not_in_set iccid={ICC_B}")
        self.assertIsNotNone(self.published(CARD_B, "$disconnected"))
        self.app.wait_log(f"RACK | [SPAWN] card={CARD_C} status=skipped reason=already_running")

        # Two sets in quick succession: the second one is what stands (when
        # the first is still being applied it stops as superseded).
        self.send_set(cards_set((3, ICC_B), (7, ICC_C)))
        self.send_set(cards_set((6, ICC_B), (7, ICC_C)))
        eventually(lambda: [(c["slot"], c["iccid"]) for c in self.rows()] == [(6, ICC_B), (7, ICC_C)], 20,
                   "the second set's rows")
        deadline = time.monotonic() + 20
        while self.published(CARD_B, "rack", max(0.1, deadline - time.monotonic())) != link_report(ICC_B, 6):
            pass
        # The first set either stopped as superseded or was applied and then undone.
        superseded = self.lines(f"RACK {RACK} | [CARDS] status=superseded reason=newer_card_set")
        undone = self.lines(f"RACK {RACK} | [CARDS] card={CARD_B} slot=3 status=aborted reason=not_in_set")
        self.assertTrue(superseded or undone)

        # Card C removed in the window: its rack session ends, its row stays without card number.
        self.app.call("remove_card", {"cardnumber": CARD_C})
        self.app.wait_log(f"RACK | [SPAWN] card={CARD_C} rack={RACK} slot=7 status=aborted reason=card_removed_from_config")
        self.assertIsNotNone(self.published(CARD_C, "$disconnected"))
        eventually(lambda: [(c["slot"], c["iccid"], c["card_number"]) for c in self.rows()]
                   == [(6, ICC_B, CARD_B), (7, ICC_C, None)], 20, "card C's bare row")

    def test_parse_errors_are_reported_and_change_nothing(self):
        self.start_both()
        cases = [
            (b"[{", "bad_json: "),
            (b'{"slot":3,"iccid":"A"}', "not_an_array"),
            (b'[{"slot":65537,"iccid":"A"}]', "invalid_iccid_or_slot slot=65537"),
            (b'[{"iccid":"A"}]', "invalid_iccid_or_slot slot=0"),
            (b'[{"slot":3}]', "invalid_iccid_or_slot slot=3"),
            (b'[{"slot":3,"iccid":"A"},{"slot":3,"iccid":"B"}]', "duplicate_slot slot=3"),
            (b'[{"slot":3,"iccid":"A"},{"slot":4,"iccid":"A"}]', "duplicate_iccid slot=4"),
        ]
        for payload, error in cases:
            with self.subTest(error=error):
                self.send_set(payload)
                self.app.wait_log(f"RACK {RACK} | [CARDS] status=ignored reason={error}")
        # The sessions run on.
        self.assertEqual(len(self.lines("reason=not_in_set")), 0)
        self.quiet(CARD_A, "$disconnected", 1.0)
        self.assertEqual([(c["slot"], c["card_number"]) for c in self.rows()], [(3, CARD_A), (5, CARD_B)])


class Authentication(RackCardCase):
    def test_requests_replay_refusals_finish_and_card_busy(self):
        self.start_both()
        # Debug logging switched on writes the sessions and their rows.
        self.servers.send("a", IDENT, "request/901", compact({"name": "debug_log", "enable": True, "duration": 600}))
        self.app.wait_log(f"[DEBUG] snapshot=card_sessions count=2 sessions={RACK}/3:{CARD_A}:{ICC_A}:live,"
                          f"{RACK}/5:{CARD_B}:{ICC_B}:live")
        self.app.wait_log(f"[DEBUG] snapshot=ui_rows count=2 rows={RACK}/3:{ICC_A}:online=Some(true):auth=Some(false),"
                          f"{RACK}/5:{ICC_B}:online=Some(true):auth=Some(false)")
        self.servers.send("a", CARD_A, "status", compact({"served": True}))
        self.app.wait_log(f"RACKCARD {CARD_A} | [MQTT] status=served slot=3")
        power = frame("A50303")
        self.request(CARD_A, 1, {"serial_cmd": power, "finish": False})
        self.assertEqual(self.reply(CARD_A, 1), {"serial_err": "", "serial_resp": frame("5A038002")})
        self.request(CARD_A, 2, {"serial_cmd": frame("A50403"), "finish": False})
        atr = self.reply(CARD_A, 2)
        self.assertEqual(atr["serial_err"], "")
        self.assertTrue(atr["serial_resp"].startswith("5A0383"), atr)
        apdu = frame("A50703", "05", READ)
        step = compact({"serial_cmd": apdu, "finish": False})
        self.request(CARD_A, 3, step)
        first = self.published(CARD_A, "response/3")
        self.assertEqual(json.loads(first), {"serial_err": "", "serial_resp": frame("5A0387", "0A", READ_RESP)})
        self.assertIn(bytes.fromhex(apdu), self.rack.received())
        # Authenticating: the row says so, and the server's discovery of that slot is refused.
        eventually(lambda: [c.get("authentication") for c in self.rows() if c["slot"] == 3] == [True], 10,
                   "the row authenticating")
        self.servers.send("a", IDENT, f"rack/{RACK}/request/50", compact({"serial_cmd": STATUS, "discovery_slot": 3}))
        self.assertEqual(json.loads(self.published(IDENT, f"rack/{RACK}/response/50")),
                         {"serial_err": "card_busy", "serial_resp": ""})

        # The same id and bytes: the remembered reply, nothing new at the rack.
        before = self.rack.received()
        self.request(CARD_A, 3, step)
        self.assertEqual(self.published(CARD_A, "response/3"), first)
        self.app.wait_log(f"RACKCARD {CARD_A} | [XCHG] req=3 status=replayed_from_cache has_reply=true")
        self.request(CARD_A, 3, compact({"serial_cmd": apdu, "finish": False, "x": 1}))
        self.assertEqual(self.reply(CARD_A, 3), {"serial_err": "request_conflict", "serial_resp": ""})
        self.request(CARD_A, 2, step)
        self.assertEqual(self.reply(CARD_A, 2), {"serial_err": "stale_request", "serial_resp": ""})
        self.assertEqual(self.rack.received(), before)

        # Finished: the lease is given up and a success is recorded.
        self.request(CARD_A, 4, {"serial_cmd": "", "finish": True})
        self.assertEqual(self.reply(CARD_A, 4), {"serial_err": "", "serial_resp": ""})
        self.app.wait_log(f"RACKCARD {CARD_A} | [MQTT] status=auth_finished success=true")
        eventually(lambda: (last_auth(self.app.home, CARD_A) or (0, None))[1] is True, 15, "last_auth true")
        self.servers.send("a", IDENT, f"rack/{RACK}/request/51", compact({"serial_cmd": STATUS, "discovery_slot": 3}))
        self.assertEqual(json.loads(self.published(IDENT, f"rack/{RACK}/response/51"))["serial_err"], "")
        # That discovery holds the slot until the server releases it.
        self.servers.send("a", IDENT, f"rack/{RACK}/release", compact({"slot": 3, "request_id": 51}))

        # A finish whose exchange fails records a failure.
        self.request(CARD_A, 5, {"serial_cmd": frame("A50403"), "finish": False})
        self.assertEqual(self.reply(CARD_A, 5)["serial_err"], "")
        self.request(CARD_A, 6, {"serial_cmd": "A5FF", "deadline_ms": 300, "finish": True})
        self.assertNotEqual(self.reply(CARD_A, 6)["serial_err"], "")
        self.app.wait_log(f"RACKCARD {CARD_A} | [MQTT] status=auth_finished success=false")
        eventually(lambda: (last_auth(self.app.home, CARD_A) or (0, None))[1] is False, 15, "last_auth false")


class BrokerRestart(RackCardCase):
    def test_sessions_come_back_and_a_reply_across_the_restart_is_dropped(self):
        self.start_both()
        # A reply that the rack gives 3 s late, while the broker is away.
        slow = frame("A50703", "05", "00B0000010")
        self.rack.rule(slow, [{"write": frame("5A0387", "02", "9000"), "after_ms": 3000}], times=1)
        self.request(CARD_A, 1, {"serial_cmd": slow, "deadline_ms": 8000})
        self.rack.wait_received(slow)
        stopped = time.monotonic()
        self.servers.stop("a")
        self.servers.restart("a")
        self.app.wait_log(f"RACKCARD {CARD_A} | [MQTT] status=reply_dropped reason=connection_replaced "
                          f"topic=response/1", timeout=20)
        # Each session retries after its first backoff delay: 10 s, spread by 20 %.
        for card, iccid, slot in ((CARD_A, ICC_A, 3), (CARD_B, ICC_B, 5)):
            line = self.app.wait_log(lambda l, c=card: f"RACKCARD {c} | [MQTT] state=ONLINE->OFFLINE" in l)
            delay = int(re.search(r"retry_in=(\d+)s", line).group(1))
            self.assertTrue(8 <= delay <= 12, line)
            self.assertEqual(self.published(card, "rack", 30), link_report(iccid, slot))
            self.assertLess(time.monotonic() - stopped, 12 + 8)
        self.quiet(CARD_A, "response/1", 1.0)
        # The application connection is back too: the rack is announced with its cards, by slot.
        up = json.loads(self.published(IDENT, f"rack/{RACK}/link", 30))
        self.assertEqual(up["cards"], [{"iccid": ICC_A, "slot": 3}, {"iccid": ICC_B, "slot": 5}])


class DeadConnectionBacklog(RackCardCase):
    """Thousands of requests wait on a rack card's connection for a command the rack
    never answers when the broker drops that connection: none of them reaches the rack
    afterwards, and the first request of the new connection is answered within its own
    deadline plus the one exchange that was under way."""

    OLD_REQUESTS = 3000
    SILENT = "A5FF"  # the simulator never answers it
    SILENT_DEADLINE_MS = 200
    NEW_DEADLINE_MS = 2000

    def test_requests_of_a_dropped_connection_never_reach_the_rack(self):
        self.start_both()
        self.servers.send("a", CARD_A, "status", compact({"served": True}))
        self.app.wait_log(f"RACKCARD {CARD_A} | [MQTT] status=served slot=3")
        silent = compact({"serial_cmd": self.SILENT, "deadline_ms": self.SILENT_DEADLINE_MS})
        burst(self.port, CARD_A, ((f"request/{n}", silent) for n in range(1, self.OLD_REQUESTS + 1)))
        # The flood's own lines are counted beyond the log's pace; a publish of
        # another kind sent behind it is read after every request of it.
        self.servers.send("a", CARD_A, "behind/the/flood", "{}")
        self.app.wait_log(f"RACKCARD {CARD_A} | [MQTT] event=command topic=behind/the/flood ", timeout=60)
        # In serial order these would take OLD_REQUESTS x 200 ms (10 minutes); the card's
        # queue keeps 128 of them (25 s), and answers the rest "request_queue_full" at once.
        self.rack.wait_received(self.SILENT)

        self.servers.stop("a")
        self.servers.restart("a")
        self.app.wait_log(f"RACKCARD {CARD_A} | [MQTT] state=ONLINE->OFFLINE", timeout=20)
        silent_frame = bytes.fromhex(self.SILENT)
        at_loss = self.rack.received().count(silent_frame)
        self.assertEqual(self.published(CARD_A, "rack", 30), link_report(ICC_A, 3))

        n = self.OLD_REQUESTS + 1
        sent = time.monotonic()
        self.request(CARD_A, n, {"serial_cmd": STATUS, "deadline_ms": self.NEW_DEADLINE_MS})
        reply = self.reply(CARD_A, n, timeout=60)
        took = time.monotonic() - sent
        self.assertEqual(reply["serial_err"], "", reply)
        # Its own deadline, the one old exchange under way, and the broker's round trip.
        limit = (self.NEW_DEADLINE_MS + self.SILENT_DEADLINE_MS) / 1000 + 1.0
        self.assertLess(took, limit, f"the new connection's first request took {took:.1f} s")
        # Nothing of the old connection reached the rack after the loss (the one
        # exchange under way at that moment aside), and the drop was logged with its count.
        self.assertLessEqual(self.rack.received().count(silent_frame) - at_loss, 1)
        dropped = [int(re.search(r"count=(\d+)", line).group(1)) for line in
                   self.lines(f"RACKCARD {CARD_A} | [MQTT] status=requests_dropped reason=connection_replaced count=")]
        self.assertTrue(dropped and sum(dropped) > 0, "no drop of the old requests was logged")
        thrown_away = self.lines(f"RACKCARD {CARD_A} | [MQTT] status=reply_dropped reason=connection_replaced")
        self.assertLessEqual(len(thrown_away), 1, "old requests were still run and their replies thrown away")


class Relink(RackCardCase):
    """The ICCID of a card running in a slot is linked to another card number (here
    config.yaml is edited by hand to take it off card A, then the window adds card C
    with it): the window's save ends A's session and starts C's for that slot; the
    next card set keeps C."""

    sim_cards = [{"slot": 3, "iccid": ICC_A}]

    def test_update_card_moves_the_slot_to_the_new_card_number(self):
        self.send_set(cards_set((3, ICC_A)))
        self.assertEqual(self.published(CARD_A, "rack"), link_report(ICC_A, 3))
        self.published(CARD_A, "$connected")

        with open(config_path(self.app.home), encoding="utf-8") as f:
            text = f.read()
        edited = text.replace(f'iccid: "{ICC_A}"', 'iccid: ""', 1)
        self.assertNotEqual(edited, text)
        with open(config_path(self.app.home), "w", encoding="utf-8") as f:
            f.write(edited)
        self.app.call("update_card", {"cardnumber": CARD_C, "content": {"iccid": ICC_A, "name": "Third"}})

        self.app.wait_log(f"RACK | [SPAWN] card={CARD_A} rack={RACK} slot=3 status=aborted reason=card_relinked "
                          f"to_card={CARD_C}", timeout=10)
        self.assertIsNotNone(self.published(CARD_A, "$disconnected"))
        self.assertEqual(self.published(CARD_C, "rack"), link_report(ICC_A, 3))
        eventually(lambda: [(c["slot"], c["card_number"]) for c in self.rows()] == [(3, CARD_C)], 10,
                   "the slot's row under card C")

        # The same set again keeps C's session; A stays away.
        self.send_set(cards_set((3, ICC_A)))
        self.app.wait_log(f"RACK | [SPAWN] card={CARD_C} status=skipped reason=already_running")
        self.quiet(CARD_A, "$connected", 1.0)
        self.quiet(CARD_C, "$disconnected", 0.5)


class ReaderHandover(unittest.TestCase):
    """The same card in a rack slot and, for a while, in a PC/SC reader (the
    virtual card with the same ICCID): the reader takes it from the rack; once
    it leaves the reader, the next card set starts it in the rack again."""

    def test_reader_ends_the_rack_session_and_the_next_set_restarts_it(self):
        with SessionServers() as servers:
            folder = tempfile.mkdtemp(prefix="rc-")
            self.addCleanup(shutil.rmtree, folder, True)
            port_list = os.path.join(folder, "ports.json")
            with open(port_list, "w") as f:
                f.write("[]")
            app = HeadlessApp(start=False, pcsc=True, env={"VQT_TEST_PORT_LIST": port_list, "VQT_LOG": "debug"})
            self.addCleanup(app.cleanup)
            write_config_text(app.home, config_text(servers.port, {CARD_A: (ICC_A, "First")}))
            servers.card(0, ICC_A)
            app.start()
            app.wait_ready()
            self.assertIsNotNone(servers.wait(f"from/{IDENT}/settings", 30))
            rack = RackSim(port_list=port_list, events=False, cards=[{"slot": 3, "iccid": ICC_A}])
            self.addCleanup(rack.close)
            self.assertIsNotNone(servers.wait(f"from/{IDENT}/rack/{RACK}/link", 20))

            the_set = json.dumps([{"slot": 3, "iccid": ICC_A}])
            servers.send(IDENT, f"rack/{RACK}/cards", the_set)
            self.assertEqual(servers.wait(f"from/{CARD_A}/rack", 20), link_report(ICC_A, 3).decode())

            # Into the reader: the rack session ends and its row goes.
            servers.insert(0)
            app.wait_log(f"RACK | [SPAWN] card={CARD_A} rack={RACK} slot=3 status=aborted reason=card_now_in_reader",
                         timeout=30)
            app.wait_log(f"RACK {RACK} | [SPAWN] status=row_dropped reason=card_now_in_reader card={CARD_A}")
            self.assertEqual(servers.wait(f"from/{CARD_A}/status", 20), "{}")  # the reader session asks
            app.wait_event("rack-state", lambda p: any(r["id"] == RACK and r["cards"] == [] for r in p))

            # Out of the reader: nothing waits in the rack; the next card set starts it there.
            servers.remove(0)
            app.wait_log(f"{CARD_A} | [CONN] phase=shutdown status=closed_cleanly reason=card_removed", timeout=20)
            self.assertIsNone(servers.wait(f"from/{CARD_A}/rack", 1.5))
            servers.send(IDENT, f"rack/{RACK}/cards", the_set)
            self.assertEqual(servers.wait(f"from/{CARD_A}/rack", 20), link_report(ICC_A, 3).decode())

            # Into the reader again; a set meanwhile gives a row but no rack session,
            # and that row starts once the reader lets the card go.
            servers.insert(0)
            aborted = "status=aborted reason=card_now_in_reader"
            eventually(lambda: sum(aborted in line for line in app.log_lines()) == 2, 30, "the second hand-over")
            servers.send(IDENT, f"rack/{RACK}/cards", the_set)
            app.wait_log(f"RACK {RACK} | [SPAWN] card={CARD_A} slot=3 status=skipped reason=served_by_reader")
            self.assertIsNone(servers.wait(f"from/{CARD_A}/rack", 1.5))
            servers.remove(0)
            self.assertEqual(servers.wait(f"from/{CARD_A}/rack", 20), link_report(ICC_A, 3).decode())
            app.wait_log(f"RACK | [SPAWN] status=pending_card_resolved rack={RACK} slot=3 iccid={ICC_A} card={CARD_A}")

if __name__ == "__main__":
    unittest.main()
