#!/usr/bin/env python3
"""The reader sweep end to end: kestrum-headless with the private pcscd, virtual
cards in both readers and the test broker. The daemon killed under a served
card, two cards served at once, a card swapped while the other reader's probe
is slow, the retries of a card whose ICCID cannot be read, and a card number
that turns up in a second reader."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import write_config  # noqa: E402
from headless import HeadlessApp  # noqa: E402
from session_servers import READER_NAMES, SessionServers  # noqa: E402

CARDS = {
    "DRV0000000000001": "0102030405060708",
    "DRV0000000000002": "1112131415161718",
    "DRV0000000000003": "2122232425262728",
}
CARD_A, CARD_B, CARD_C = CARDS
ICCID_A, ICCID_B, ICCID_C = CARDS.values()
# The virtual card's default ATR offers T=0 and T=1; this one is a plain T=0 ATR.
OTHER_ATR = "3B021450"
# The SELECT of EF_ICC that starts every ICCID read.
SELECT_EF_ICC = "00A4020C020002"


def index_of(lines, needle, start=0):
    for i in range(start, len(lines)):
        if needle in lines[i]:
            return i
    raise AssertionError(f"no log line with {needle!r} after line {start}:\n" + "\n".join(lines[-40:]))


def lines_with(app, needle):
    return [line for line in app.log_lines() if needle in line]


class SweepCase(unittest.TestCase):
    def start(self, servers, app):
        write_config(app.home, servers.port,
                     {number: (iccid, f"Card {number[-1]}") for number, iccid in CARDS.items()})
        app.start()
        app.wait_ready()

    def assert_served(self, servers, card, timeout=20):
        self.assertIsNotNone(servers.wait(f"from/{card}/$connected", timeout), f"no client for {card}")
        self.assertEqual(servers.wait(f"from/{card}/status", 10), "{}", f"no status question from {card}")


class ReaderSweep(SweepCase):
    def test_killed_pcscd_ends_the_session_as_reader_gone_and_a_restart_serves_the_card_again(self):
        with SessionServers() as servers, HeadlessApp(start=False, env={"VQT_LOG": "debug"}, pcsc=True) as app:
            servers.card(0, ICCID_A)
            self.start(servers, app)
            servers.insert(0)
            self.assert_served(servers, CARD_A)

            # The daemon dies and is back at once (as a service manager restarts it),
            # long before the monitor's next context: every handle of the old daemon is
            # dead all the same, so the session ends and the card is found anew.
            mark = app.mark()
            servers.kill_pcscd()
            killed = time.monotonic()
            servers.start_pcscd()
            servers.insert(0)
            self.assertIsNotNone(servers.wait(f"from/{CARD_A}/$disconnected", 20),
                                 "the card's client stayed connected after pcscd died")
            self.assertLess(time.monotonic() - killed, 5, "the session outlived the daemon")
            app.wait_log(f"{CARD_A} | [CONN] phase=shutdown status=closed_cleanly reason=reader_gone")
            app.wait_log(f"Reader {READER_NAMES[0]} is gone: ending the session of card {CARD_A}")
            # Both readers leave the window.
            for reader in READER_NAMES:
                app.wait_event("global-cards-sync", since=mark,
                               payload={"reader_name": reader, "card_state": "State(UNKNOWN)", "iccid": ""})

            # The monitor's next context finds the readers and the card again.
            self.assert_served(servers, CARD_A, timeout=40)
            row = app.wait_event("global-cards-sync", since=mark,
                                 payload={"reader_name": READER_NAMES[0], "iccid": ICCID_A, "online": True})
            self.assertEqual(row["card_number"], CARD_A)
            lines = app.log_lines()
            gone = index_of(lines, f"{CARD_A} | [CONN] phase=shutdown status=closed_cleanly reason=reader_gone")
            index_of(lines, f"[CONN] phase=connect_attempt status=initialized reader={READER_NAMES[0]} "
                            f"client_id={CARD_A}", gone)

            # Killed again and left dead for a while: the same, and the card is served once it is back.
            servers.kill_pcscd()
            self.assertIsNotNone(servers.wait(f"from/{CARD_A}/$disconnected", 20))
            app.wait_log(lambda line: len(lines_with(app, f"{CARD_A} | [CONN] phase=shutdown status=closed_cleanly "
                                                          "reason=reader_gone")) == 2)
            app.wait_log("Failed to establish context: NoService")
            servers.start_pcscd()
            servers.insert(0)
            self.assert_served(servers, CARD_A, timeout=40)

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)

    def test_two_readers_serve_two_cards_at_once(self):
        with SessionServers() as servers, HeadlessApp(start=False, pcsc=True) as app:
            servers.card(0, ICCID_A)
            servers.card(1, ICCID_B)
            self.start(servers, app)
            servers.insert(0)
            servers.insert(1)
            self.assert_served(servers, CARD_A)
            self.assert_served(servers, CARD_B)
            for reader, iccid, card in ((READER_NAMES[0], ICCID_A, CARD_A), (READER_NAMES[1], ICCID_B, CARD_B)):
                # The sweep's row, then the session's own row once its link is up.
                app.wait_event("global-cards-sync", payload={"reader_name": reader, "iccid": iccid,
                                                              "card_number": card, "online": None})
                app.wait_event("global-cards-sync", payload={"reader_name": reader, "iccid": iccid,
                                                              "card_number": card, "online": True})
            # Each card was read once, in its own reader; no other client id came up.
            self.assertEqual(servers.apdus(0), 2)
            self.assertEqual(servers.apdus(1), 2)
            for iccid in (ICCID_A, ICCID_B):
                self.assertEqual(servers.count(f"from/{iccid}/$connected"), 0)
            rows = app.events("global-cards-sync")
            for row in rows:
                if row["card_number"]:
                    expected = {CARD_A: READER_NAMES[0], CARD_B: READER_NAMES[1]}[row["card_number"]]
                    self.assertEqual(row["reader_name"], expected, row)
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)
            self.assertIsNotNone(servers.wait(f"from/{CARD_A}/$disconnected", 5))
            self.assertIsNotNone(servers.wait(f"from/{CARD_B}/$disconnected", 5))

    def test_a_card_number_in_a_second_reader_takes_the_session_over(self):
        # Two cards that read the same ICCID: the second reader's probe finds the
        # card number served elsewhere and takes its session over.
        with SessionServers() as servers, HeadlessApp(start=False, env={"VQT_LOG": "debug"}, pcsc=True) as app:
            servers.card(0, ICCID_A)
            servers.card(1, ICCID_A)
            servers.card_command(1, f"set-atr {OTHER_ATR}")
            self.start(servers, app)
            servers.insert(0)
            self.assert_served(servers, CARD_A)

            servers.insert(1)
            replaced = app.wait_log("[CONN] phase=ensure_connection status=replacing_stale")
            self.assertIn(f"reader={READER_NAMES[1]} client_id={CARD_A} reason=reader_changed", replaced)
            app.wait_log(f"{CARD_A} | [CONN] phase=shutdown status=closed_cleanly reason=stale_entry_replaced")
            self.assertIsNotNone(servers.wait(f"from/{CARD_A}/$disconnected", 10))
            self.assertIsNotNone(servers.wait(f"from/{CARD_A}/$connected", 10))
            # The old session ended through the teardown, not as a broken link.
            self.assertEqual(lines_with(app, f"{CARD_A} | [CONN] phase=shutdown status=force_abort"), [])

            # While both cards stay, each sweep may hand the session back and forth;
            # once the first card leaves, the session ends up in the second reader.
            servers.remove(0)

            def settled():
                attempts = lines_with(app, f"[CONN] phase=connect_attempt status=initialized reader=")
                # Two connects and one disconnect were taken out above.
                connected = servers.count(f"from/{CARD_A}/$connected") + 2
                disconnected = servers.count(f"from/{CARD_A}/$disconnected") + 1
                return (attempts and f"reader={READER_NAMES[1]} client_id={CARD_A} " in attempts[-1]
                        and connected == disconnected + 1)

            deadline = time.monotonic() + 30
            while not settled():
                self.assertLess(time.monotonic(), deadline, "the session did not settle in the second reader")
                time.sleep(0.1)
            app.wait_event("global-cards-sync", payload={"reader_name": READER_NAMES[1], "card_number": CARD_A,
                                                         "online": True})
            for line in lines_with(app, "status=replacing_stale"):
                self.assertIn("reason=reader_changed", line)

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)


class ReaderSweepTiming(SweepCase):
    """Two scenarios that wait out real card-operation and retry delays."""

    def test_card_swapped_while_the_other_reader_hangs(self):
        with SessionServers() as servers, HeadlessApp(start=False, env={"VQT_LOG": "debug"}, timeout=60,
                                                      pcsc=True) as app:
            servers.card(0, ICCID_A)
            servers.card(1, ICCID_B)
            self.start(servers, app)
            servers.insert(0)
            self.assertIsNotNone(servers.wait(f"from/{CARD_A}/$connected", 20))

            # Reader 1's card never answers its ICCID SELECT: the sweep sits in that probe.
            servers.card_command(1, f"rule {SELECT_EF_ICC} hang")
            servers.insert(1)
            deadline = time.monotonic() + 20
            while not any(text.startswith("apdu-held") for _, text in servers.card_events(1)):
                self.assertLess(time.monotonic(), deadline, "the probe of reader 1 did not start")
                time.sleep(0.05)
            held_at = next(t for t, text in servers.card_events(1) if text.startswith("apdu-held"))

            # Meanwhile reader 0's card is swapped for another registered card.
            servers.remove(0)
            servers.card_command(0, f"set-atr {OTHER_ATR}")
            servers.card_command(0, f"set-iccid {ICCID_C}")
            servers.insert(0)

            self.assertIsNotNone(servers.wait(f"from/{CARD_C}/$connected", 60), "the swapped-in card got no client")
            served_at = time.monotonic()
            # The busy reader holds the sweep at most for its 30 s ICCID deadline.
            self.assertLess(served_at - held_at, 30 + 10)
            self.assertEqual(servers.wait(f"from/{CARD_C}/status", 10), "{}")
            self.assertIsNotNone(servers.wait(f"from/{CARD_A}/$disconnected", 10))
            app.wait_log(f"{CARD_A} | [CONN] phase=shutdown status=closed_cleanly reason=card_swapped")
            lines = app.log_lines()
            timed_out = index_of(lines, f'Reader "{READER_NAMES[1]}" | card operation get_iccid timed out after 30s')
            swapped = index_of(lines, f"Evicting ProcessingCard for reader {READER_NAMES[0]}")
            self.assertLess(timed_out, swapped, "the swap was handled before the hung probe ended")
            self.assertIn("card swapped", lines[swapped])
            row = app.wait_event("global-cards-sync", payload={"reader_name": READER_NAMES[0], "iccid": ICCID_C})
            self.assertEqual(row["card_number"], CARD_C)

            # Reader 1's PC/SC call is still stuck; once it returns the card is probed again and served.
            app.wait_log(f'Reader "{READER_NAMES[1]}": an earlier card operation is still stuck in PC/SC')
            self.assertEqual(servers.count(f"from/{CARD_B}/$connected"), 0)
            servers.card_command(1, "release")
            app.wait_log(f'Reader "{READER_NAMES[1]}": the stuck card operation returned, rescanning')
            self.assertIsNotNone(servers.wait(f"from/{CARD_B}/$connected", 30), "reader 1's card was not probed again")
            self.assertEqual(servers.wait(f"from/{CARD_B}/status", 10), "{}")

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)

    def test_a_card_whose_select_fails_is_probed_again_after_2_6_and_18_seconds_then_left_alone(self):
        with SessionServers() as servers, HeadlessApp(start=False, env={"VQT_LOG": "debug"}, timeout=60,
                                                      pcsc=True) as app:
            servers.card(0, ICCID_A)
            servers.card_command(0, f"rule {SELECT_EF_ICC} reply 6A82 0")
            self.start(servers, app)
            servers.insert(0)

            def selects():
                return [t for t, text in servers.card_events(0) if text.startswith(f"apdu {SELECT_EF_ICC} ")]

            deadline = time.monotonic() + 60
            while len(selects()) < 4:
                self.assertLess(time.monotonic(), deadline, f"probes so far at {selects()}")
                time.sleep(0.1)
            app.wait_log(lambda line: "Failed to get ICCID for reader" in line and
                         len(lines_with(app, "Failed to get ICCID for reader")) >= 4)
            # The fourth failure schedules nothing: wait a while for a fifth probe that must not come.
            time.sleep(5)
            times = selects()
            self.assertEqual(len(times), 4, f"probes at {times}")
            gaps = [round(b - a, 2) for a, b in zip(times, times[1:])]
            print(f"gaps between the probes: {gaps}", file=sys.stderr)
            for gap, want in zip(gaps, (2, 6, 18)):
                self.assertAlmostEqual(gap, want, delta=1.5, msg=f"gaps {gaps}")
            self.assertEqual([line.split("rescanning in ")[1] for line in lines_with(app, "card probe failed, rescanning in")],
                             ["2s", "6s", "18s"])
            self.assertIn("SELECT EF_ICC failed with status: 6a82", lines_with(app, "Failed to get ICCID for reader")[0])
            self.assertEqual(servers.count(f"from/{CARD_A}/$connected"), 0)
            # Every failed probe leaves the reader with an empty row.
            row = app.wait_event("global-cards-sync", payload={"reader_name": READER_NAMES[0]})
            self.assertEqual((row["iccid"], row["card_number"]), ("", ""))

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
