#!/usr/bin/env python3
"""kestrum-headless with the private pcscd, a virtual card and the test broker:
a registered card is served by its own MQTT connection, an unregistered one is
not, removal and SIGTERM end the session at the broker."""
import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import IDENT, write_config  # noqa: E402
from headless import HeadlessApp  # noqa: E402
from mqtt_servers import MqttServers  # noqa: E402
from session_servers import READER_NAMES, SessionServers  # noqa: E402

CARD = "DRV0000000000001"
ICCID = "0102030405060708"
UNKNOWN_ICCID = "0A0B0C0D0E0F1011"


def index_of(lines, needle, start=0):
    for i in range(start, len(lines)):
        if needle in lines[i]:
            return i
    raise AssertionError(f"no log line with {needle!r} after line {start}:\n" + "\n".join(lines[-40:]))


class ReaderSession(unittest.TestCase):
    def test_registered_card_is_served_and_removal_disconnects_it(self):
        with SessionServers() as servers, HeadlessApp(start=False, env={"VQT_LOG": "debug"}, pcsc=True) as app:
            write_config(app.home, servers.port, {CARD: (ICCID, "First")})
            servers.card(0, ICCID)
            app.start()
            app.wait_ready()
            servers.insert(0)

            app.wait_log(f"ICCID: {ICCID}")
            self.assertIsNotNone(servers.wait(f"from/{CARD}/$connected", 20), "no client for the card")
            self.assertEqual(servers.wait(f"from/{CARD}/status", 10), "{}")
            row = app.wait_event("global-cards-sync", payload={"reader_name": READER_NAMES[0], "iccid": ICCID})
            self.assertEqual(row["card_number"], CARD)
            self.assertEqual(servers.apdus(0), 2, "only the SELECT and READ BINARY of EF_ICC")
            # The conclusive ATR's T=1 is stored in the card's record.
            deadline = time.monotonic() + 10
            config_path = os.path.join(app.home, "Documents", "vqt", "config.yaml")
            while True:
                with open(config_path, encoding="utf-8") as f:
                    text = f.read()
                if "t_protocol: T1" in text:
                    break
                self.assertLess(time.monotonic(), deadline, text)
                time.sleep(0.05)

            servers.remove(0)
            removed = time.monotonic()
            self.assertIsNotNone(servers.wait(f"from/{CARD}/$disconnected", 10))
            self.assertLess(time.monotonic() - removed, 2.5)
            app.wait_log(f"{CARD} | [CONN] phase=shutdown status=closed_cleanly reason=card_removed")

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)

    def test_unregistered_card_is_probed_once_and_gets_no_session(self):
        with SessionServers() as servers, HeadlessApp(start=False, env={"VQT_LOG": "debug"}, pcsc=True) as app:
            write_config(app.home, servers.port, {CARD: (ICCID, "First")})
            servers.card(0, UNKNOWN_ICCID)
            app.start()
            app.wait_ready()
            servers.insert(0)
            app.wait_log("ClientID is empty. Cannot ensure connection.")
            row = app.wait_event("global-cards-sync",
                                 payload={"reader_name": READER_NAMES[0], "iccid": UNKNOWN_ICCID})
            self.assertEqual(row["card_number"], "")
            # A change in the other reader sweeps again; the unserved card is skipped.
            servers.card(1, ICCID)
            servers.insert(1)
            self.assertIsNotNone(servers.wait(f"from/{CARD}/$connected", 20))
            probes = [l for l in app.log_lines() if f"[smart_card::sweep] ICCID: {UNKNOWN_ICCID}" in l]
            self.assertEqual(len(probes), 1, "\n".join(probes))
            self.assertEqual(servers.apdus(0), 2)
            self.assertEqual(servers.count(f"from/{UNKNOWN_ICCID}/$connected"), 0)
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)

    def test_sigterm_disconnects_the_sessions_before_exit(self):
        with SessionServers() as servers, HeadlessApp(start=False, pcsc=True) as app:
            write_config(app.home, servers.port, {CARD: (ICCID, "First")})
            servers.card(0, ICCID)
            app.start()
            app.wait_ready()
            servers.insert(0)
            self.assertEqual(servers.wait(f"from/{CARD}/status", 20), "{}")

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)
            self.assertIsNotNone(servers.wait(f"from/{CARD}/$disconnected", 5))
            lines = app.log_lines()
            begin = index_of(lines, "[SHUTDOWN] phase=begin")
            closed = index_of(lines, f"{CARD} | [CONN] phase=shutdown status=closed_cleanly reason=remove_all", begin)
            index_of(lines, "All card connections have been terminated and the task pool has been cleared.", closed)
            index_of(lines, "-== Application is closed by user ==-", closed)


    def test_sigterm_with_the_broker_gone_ends_at_once(self):
        """Both connections wait out their backoff when the signal comes:
        there is nothing to flush, so nothing is aborted and the process
        ends at once."""
        with SessionServers() as servers, HeadlessApp(start=False, pcsc=True) as app:
            write_config(app.home, servers.port, {CARD: (ICCID, "First")})
            servers.card(0, ICCID)
            app.start()
            app.wait_ready()
            servers.insert(0)
            self.assertEqual(servers.wait(f"from/{CARD}/status", 20), "{}")
            servers.kill_broker()
            app.wait_log(f"{CARD} | [CONN] state=ONLINE->OFFLINE")
            app.wait_log(f"{IDENT} | [CONN] state=ONLINE->OFFLINE")

            signalled = time.monotonic()
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)
            took = time.monotonic() - signalled
            print(f"the process ended {took:.2f} s after SIGTERM", file=sys.stderr)
            lines = app.log_lines()
            self.assertFalse([line for line in lines if "status=force_abort" in line])
            index_of(lines, f"{CARD} | [CONN] phase=shutdown status=closed_cleanly reason=remove_all")
            index_of(lines, f"{IDENT} | [CONN] phase=shutdown status=closed_cleanly reason=remove_all")
            self.assertLess(took, 1.0)

    def test_set_server_moves_the_card_session_to_the_new_broker(self):
        with SessionServers() as servers, MqttServers() as others, \
                HeadlessApp(start=False, env={"VQT_LOG": "debug"}, pcsc=True) as app:
            second = others.broker("b")
            write_config(app.home, servers.port, {CARD: (ICCID, "First")})
            servers.card(0, ICCID)
            app.start()
            app.wait_ready()
            servers.insert(0)
            self.assertIsNotNone(servers.wait(f"from/{IDENT}/$connected", 20), "no application connection")
            self.assertIsNotNone(servers.wait(f"from/{CARD}/$connected", 20), "no client for the card")
            self.assertEqual(servers.wait(f"from/{CARD}/status", 10), "{}")

            # The card has been quiet: everything moves to the new address at once.
            new_host = f"127.0.0.1:{second}"
            servers.send(IDENT, "request/7", json.dumps({"name": "set_server", "host": new_host}))
            self.assertIsNotNone(servers.wait(f"from/{IDENT}/server/7/done", 20))
            self.assertIsNotNone(others.wait("b", f"from/{IDENT}/$connected", 30), "the application did not move")
            self.assertIsNotNone(others.wait("b", f"from/{CARD}/$connected", 30), "the card did not move")
            self.assertEqual(others.wait("b", f"from/{CARD}/status", 10), b"{}")
            self.assertIsNotNone(servers.wait(f"from/{CARD}/$disconnected", 10))
            self.assertIsNotNone(servers.wait(f"from/{IDENT}/$disconnected", 10))
            app.wait_log("[CONN] phase=reconnect_all reason=set_server_command")
            # One move, not a string of reconnects: no further client on either broker.
            self.assertEqual(others.count("b", f"from/{CARD}/$connected"), 0)
            self.assertEqual(servers.count(f"from/{CARD}/$connected"), 0)

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
