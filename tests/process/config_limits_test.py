#!/usr/bin/env python3
"""The configuration file at the reader's limits, in kestrum-headless: what
the application saves it reads back at the next start, and a file the
reader refuses for its size, or for a shape the YAML library cannot read
safely, keeps its ident, its server and its cards."""
import glob
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import IDENT, config_path, write_config_text  # noqa: E402
from headless import HeadlessApp  # noqa: E402

PLAIN_HEAD = f"""\
name: Kestrum
version: "0.8.2"
description: ""
ident: {IDENT}
server:
  host: "127.0.0.1:9"
"""
HEAD = PLAIN_HEAD + "  username: fleet\n  password: s3cret\n"
CARDS = """\
cards:
  DRV0000000000001:
    iccid: ""
    name: First
  DRV0000000000002:
    iccid: "0102030405060708"
    name: Second
"""

# A few hundred bytes that expand to over a hundred million nodes.
LAUGHS = "".join(f"{name}: &{name} [{', '.join([f'*{prev}'] * 10) if prev else ', '.join(['x'] * 10)}]\n"
                 for prev, name in zip([None, "a", "b", "c", "d", "e", "f"], "abcdefg")) + \
    "h: [" + ", ".join(["*g"] * 10) + "]\n"


def learnt_card(number, i):
    """A card in the application's nine-key form with every detail learnt: 24 YAML nodes."""
    return (f"  {number}:\n    iccid: \"{i:016X}\"\n    expire: 1900000000\n    name: Card {i}\n"
            f"    t_protocol: T1\n    card_type: 2\n    structure_version: [1, 2]\n    company_name: Fleet\n"
            f"    company_address: Road 1\n    last_auth: [1800000000, true]\n")


def registry(count):
    return "cards:\n" + "".join(learnt_card(f"C{i:015d}", i) for i in range(count))


class SavesReadBack(unittest.TestCase):
    def test_the_last_card_that_fits_is_saved_and_read_back_and_the_next_one_is_refused(self):
        # The application writes PLAIN_HEAD and the cards key in 17 nodes
        # (with "appearance: null"): with 10,415 learnt cards (24 each) and a
        # new card from the window (20), the file holds 249,997 of the 250,000
        # nodes that are read; a second new card would take it past them.
        with HeadlessApp(start=False) as app:
            write_config_text(app.home, PLAIN_HEAD + registry(10415))
            app.start()
            app.wait_ready()
            app.wait_log("Config initialized successfully.", timeout=30)
            path = config_path(app.home)

            reply = app.command("update_card", {"cardnumber": "NEW0000000000001",
                                                "content": {"iccid": "AB01", "name": "Last"}}, timeout=30)
            self.assertTrue(reply["ok"], reply)
            with open(path, "rb") as f:
                saved = f.read()

            reply = app.command("update_card", {"cardnumber": "NEW0000000000002",
                                                "content": {"iccid": "AB02", "name": "Too many"}}, timeout=30)
            self.assertFalse(reply["ok"], reply)
            self.assertIn("more than 250000 nodes", reply["error"])
            with open(path, "rb") as f:
                self.assertEqual(f.read(), saved, "a refused save changes nothing")
            self.assertFalse(os.path.exists(path + ".tmp"))
            # Each save is on disk before its reply: no orderly exit is needed.
            app.proc.kill()
            app.proc.wait(timeout=30)

            with HeadlessApp(home=app.home) as again:
                again.wait_ready()
                again.wait_log("Config initialized successfully.", timeout=30)
                self.assertFalse([l for l in again.log_lines() if "Config parse failed" in l])
                self.assertEqual(glob.glob(path + ".corrupt.*"), [])
                mark = again.mark()
                again.page_event("frontend-loaded", {})
                server = again.wait_event("global-config-server", since=mark)
                self.assertEqual(server["ident"], IDENT)
                again.wait_event("global-card-config-updated", payload={"card_number": "NEW0000000000001"},
                                 since=mark, timeout=30)


class RefusedForItsSizeOrShape(unittest.TestCase):
    """Each shape lost the ident, the server and the cards: the repair
    started from the defaults, as if the file were not YAML at all. The last
    one (a tab before a block indicator inside an explicit key) crashed the
    YAML library and ended the application at start with SIGSEGV before
    anything was logged, until it was refused before parsing."""

    SHAPES = [
        # (name, the text of config.yaml, the reason in the "Config parse failed" line, cards kept)
        ("more nodes than the reader takes", HEAD + registry(10440), "the document has more than 250000 nodes", None),
        ("one key nested three million deep", HEAD + CARDS + "extra: " + "[" * 3_000_000,
         "the document is nested deeper than 63 levels", ["DRV0000000000001", "DRV0000000000002"]),
        ("aliases that expand without end", HEAD + CARDS + LAUGHS, "the document is too large or too deeply nested",
         ["DRV0000000000001", "DRV0000000000002"]),
        ("the shape the YAML library crashes on", HEAD + CARDS + "? K:\t?\n",
         "a tab before the indicator '?' inside an explicit key is not supported at line 16 column 5",
         ["DRV0000000000001", "DRV0000000000002"]),
    ]

    def test_the_ident_the_server_and_the_cards_are_kept(self):
        for name, text, reason, cards in self.SHAPES:
            with self.subTest(name), HeadlessApp(start=False) as app:
                self.assertLess(len(text.encode()), 4 * 1024 * 1024)
                write_config_text(app.home, text)
                path = config_path(app.home)
                app.start()
                app.wait_ready()
                failed = app.wait_log("Config parse failed (", timeout=30)
                self.assertIn(reason, failed)
                app.wait_log("Config initialized successfully.", timeout=30)
                backups = glob.glob(path + ".corrupt.*")
                self.assertEqual(len(backups), 1, backups)
                with open(backups[0]) as f:
                    self.assertEqual(f.read(), text, "the backup holds the file as it was")
                with open(path) as f:
                    repaired = f.read()
                self.assertIn("username: fleet", repaired)
                self.assertIn("password: s3cret", repaired)

                mark = app.mark()
                app.page_event("frontend-loaded", {})
                server = app.wait_event("global-config-server", since=mark)
                self.assertEqual(server["ident"], IDENT)
                self.assertEqual(server["host"], "127.0.0.1:9")
                app.wait_event("app-connection-status", since=mark, timeout=60)
                kept = [e["card_number"] for e in app.events("global-card-config-updated", since=mark)]
                if cards is not None:
                    self.assertEqual(sorted(kept), cards)
                else:
                    # The first cards of the file, as many as a file that reads back holds.
                    self.assertGreater(len(kept), 10400)
                    self.assertEqual(sorted(kept), [f"C{i:015d}" for i in range(len(kept))])


if __name__ == "__main__":
    unittest.main(verbosity=2)
