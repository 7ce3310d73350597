#!/usr/bin/env python3
"""Remote authentication through a card in a reader, end to end: kestrum-headless
with the private pcscd, a virtual card and the test broker. The test plays the
server: it answers the status question, sends session starts, APDUs and
finishes on request/<id>, and reads the replies on response/<id>. The virtual
card's event log shows what reached the card and when it was reset."""
import contextlib
import json
import os
import signal
import sys
import time
import unittest

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import write_config  # noqa: E402
from headless import HeadlessApp  # noqa: E402
from polling import eventually  # noqa: E402
from session_servers import READER_NAMES, SessionServers  # noqa: E402

CARD = "COM0000000000001"
ICCID = "0102030405060708"
# The virtual card's ATR (T=0 and T=1 offered, T=1 preferred).
ATR = "3B80800101"
SELECT_TACHO_DF = "00A4040C06FF544143484F"
SELECT_EF_ICC = "00A4020C020002"
READ_EF_ICC = "00B0000108"
GET_CHALLENGE = "0084000008"
ERROR_REPLY = {"payload": "6F00"}


def stored_card(app):
    """The card's record as config.yaml holds it now (None while it is not readable)."""
    path = os.path.join(app.home, "Documents", "vqt", "config.yaml")
    try:
        with open(path, encoding="utf-8") as f:
            return yaml.safe_load(f)["cards"][CARD]
    except (OSError, yaml.YAMLError, KeyError, TypeError):
        return None


def answered(events):
    """(command, response) of every APDU the card answered, in order."""
    return [tuple(e.split(" ")[1:3]) for e in events if e.startswith("apdu ")]


def power_events(events):
    return [e for e in events if e in ("power-on", "power-off", "reset")]


@contextlib.contextmanager
def served_card(env=None):
    """A registered card in reader 0, its session online and served by the test's server."""
    app_env = {"VQT_LOG": "debug"}
    app_env.update(env or {})
    with SessionServers() as servers, HeadlessApp(start=False, env=app_env, pcsc=True) as app:
        write_config(app.home, servers.port, {CARD: (ICCID, "Company card")})
        servers.card(0, ICCID)
        app.start()
        app.wait_ready()
        servers.insert(0)
        if servers.wait(f"from/{CARD}/status", 30) != "{}":
            raise AssertionError("the card's session did not ask the status question")
        servers.send(CARD, "status", '{"served":true}')
        app.wait_log(f"{CARD} | [CONN] status=served")
        yield servers, app
        app.signal(signal.SIGTERM)
        if app.wait_exit() != 0:
            raise AssertionError("the application did not exit cleanly")


def ask(servers, request_id, request, timeout=30):
    """Sends one request (a dict, or raw text) and returns the reply's text."""
    text = request if isinstance(request, str) else json.dumps(request)
    servers.send(CARD, f"request/{request_id}", text)
    reply = servers.wait(f"from/{CARD}/response/{request_id}", timeout)
    if reply is None:
        raise AssertionError(f"no reply to request {request_id} ({text}) within {timeout} s")
    return reply


def hex_payload(reply_text):
    """The "payload" of a reply that holds nothing else, in upper case."""
    reply = json.loads(reply_text)
    if set(reply) != {"payload"}:
        raise AssertionError(f"unexpected reply {reply_text}")
    return reply["payload"].upper()


def apdu(command_hex):
    return {"finish": False, "payload": command_hex}


SESSION_START = {"finish": False, "payload": ""}
FINISH = {"finish": True}


# ---- the card files of the authentication trace ------------------------------------

def name_field(code_page, text, encoding, padding=b" "):
    """A Name: the code page byte and 35 bytes of text, padded."""
    raw = text.encode(encoding)
    if len(raw) > 35:
        raise ValueError(text)
    pad = (padding * 35)[: 35 - len(raw)]
    return bytes([code_page]) + raw + pad


def name_text(field, encoding):
    """What a Name reads as: trailing 00h, 20h and FFh dropped, decoded in its code page."""
    return field[1:].rstrip(b"\x00\x20\xff").decode(encoding)


COMPANY_NAME = name_field(2, "Łódź Trans Sp. z o.o.", "iso8859_2")
# Leading white space stays; the padding mixes the three trailing bytes.
COMPANY_ADDRESS = name_field(1, " Hauptstraße 5, €-Zone", "cp1252", padding=b"\x00\xff\x20")
EXPIRY = 1893456000  # 2030-01-01 00:00:00 UTC
EF_IDENTIFICATION = (
    bytes([0x0D])                                  # cardIssuingMemberState
    + CARD.encode()                                # cardNumber
    + name_field(1, "KBA Flensburg", "cp1252")     # cardIssuingAuthorityName
    + (1700000000).to_bytes(4, "big")              # cardIssueDate
    + (1700000000).to_bytes(4, "big")              # cardValidityBegin
    + EXPIRY.to_bytes(4, "big")                    # cardExpiryDate
    + COMPANY_NAME + COMPANY_ADDRESS
    + b"pl"                                        # cardHolderPreferredLanguage
)
assert len(EF_IDENTIFICATION) == 139

# Secure messaging: the card's MAC data objects are opaque to the application.
MAC = "8E04A1B2C3D4"
SW_OK_DO = "99029000"


class RemoteAuthentication(unittest.TestCase):
    def test_session_start_apdus_and_a_repeated_request_id(self):
        with served_card() as (servers, app):
            servers.rule(0, "0088000010*", "reply " + "5A" * 128 + "9000")
            servers.clear_events(0)

            start = json.loads(ask(servers, 1, SESSION_START))
            self.assertEqual(set(start), {"payload", "protocol"})
            self.assertEqual(start["payload"].upper(), ATR)
            self.assertEqual(start["protocol"], "T1")
            self.assertEqual(answered(servers.events(0)), [], "a plain session start does not touch the card")

            commands = [
                (SELECT_TACHO_DF, "9000"),
                ("00A4020C020501", "9000"),
                ("00B0000005", "0401020005" "9000"),      # EF_Application_Identification as the card holds it
                ("00A4000C023F00", "9000"),               # back to the master file
                ("00A4020C020503", "6A82"),               # no such file: the card's own error passes through
                ("00A4020C020002", "9000"),               # EF_ICC
                ("00B0000204", "02030405" "9000"),        # at offset 2: the ICCID's 2nd to 5th bytes
                ("0088000010" + "11" * 16 + "80", "5A" * 128 + "9000"),  # scripted
            ]
            replies = {}
            for request_id, (command, expected) in enumerate(commands, start=2):
                # Either letter case is accepted on the way in.
                sent = command.lower() if request_id % 2 else command
                replies[request_id] = ask(servers, request_id, apdu(sent))
                reply = json.loads(replies[request_id])
                self.assertEqual(set(reply), {"payload"})
                self.assertEqual(bytes.fromhex(reply["payload"]), bytes.fromhex(expected), command)
            # Byte-exact both ways: the card got each command and the server got each answer.
            seen = answered(servers.events(0))
            self.assertEqual([bytes.fromhex(c) for c, _ in seen], [bytes.fromhex(c) for c, _ in commands])
            self.assertEqual([bytes.fromhex(json.loads(replies[i])["payload"]) for i in sorted(replies)],
                             [bytes.fromhex(r) for _, r in seen])
            row = app.wait_event("global-cards-sync",
                                 payload={"reader_name": READER_NAMES[0], "card_number": CARD,
                                          "authentication": True})
            self.assertTrue(row["online"])

            # The last id again, with another payload (not even JSON): the cached
            # text, and the card sees nothing of it.
            last_id = 1 + len(commands)
            servers.clear_events(0)
            self.assertEqual(ask(servers, last_id, "no json at all"), replies[last_id])
            app.wait_log(f"{CARD} | duplicate request_id=Some({last_id}): re-sending cached response, "
                         "skipping card exchange")
            # A new request afterwards is the only APDU that reaches the card.
            reply = json.loads(ask(servers, last_id + 1, apdu(READ_EF_ICC)))
            self.assertEqual(reply["payload"].upper(), ICCID + "9000")
            self.assertEqual(answered(servers.events(0)), [(READ_EF_ICC, ICCID + "9000")])

            # Numbers no parser can hold: each request is logged and dropped,
            # unanswered, and the session serves the next one (requests are
            # handled one after the other).
            servers.clear_events(0)
            dropped = ['{"finish":false,"payload":"' + READ_EF_ICC + '","x":1e400}',
                       '{"finish":true,"n":[-1e999]}',
                       '{"finish":false,"payload":"' + READ_EF_ICC + '","x":' + "9" * 400 + '}']
            for request_id, text in enumerate(dropped, start=last_id + 2):
                servers.send(CARD, f"request/{request_id}", text)
            reply = json.loads(ask(servers, last_id + 2 + len(dropped), apdu(READ_EF_ICC)))
            self.assertEqual(reply["payload"].upper(), ICCID + "9000")
            self.assertEqual(answered(servers.events(0)), [(READ_EF_ICC, ICCID + "9000")])
            issues = [line for line in app.log_lines() if f"{CARD} | parsing JSON payload issue: " in line]
            self.assertEqual(len(issues), len(dropped), issues)
            for request_id in range(last_id + 2, last_id + 2 + len(dropped)):
                self.assertEqual(servers.count(f"from/{CARD}/response/{request_id}"), 0)
            self.assertFalse([line for line in app.log_lines() if "panic" in line.lower()])

    def test_finish_records_the_authentication_and_resets_the_card_once(self):
        with served_card() as (servers, app):
            self.assertIsNone((stored_card(app) or {}).get("last_auth"))
            json.loads(ask(servers, 1, SESSION_START))
            self.assertEqual(hex_payload(ask(servers, 2, apdu(GET_CHALLENGE))), "6D00")
            servers.clear_events(0)
            mark = app.mark()

            before = int(time.time())
            sent = time.monotonic()
            self.assertEqual(json.loads(ask(servers, 3, FINISH)), {"payload": ""})
            after = time.time()
            record = eventually(lambda: (stored_card(app) or {}).get("last_auth"), 10, "last_auth in config.yaml")
            stored_after = time.monotonic() - sent
            self.assertLessEqual(stored_after, 2.0, "last_auth reached config.yaml late")
            # The time of the finish, in whole Unix seconds, and success.
            self.assertEqual(len(record), 2, record)
            self.assertIs(record[1], True)
            self.assertIsInstance(record[0], int)
            self.assertGreaterEqual(record[0], before)
            self.assertLessEqual(record[0], int(after))
            event = app.wait_event("global-card-config-updated",
                                   payload=lambda p: p["card_number"] == CARD and p["content"]["last_auth"],
                                   since=mark)
            self.assertEqual(event["content"]["last_auth"], record)

            # One reset, then the same-card check reads the ICCID again.
            events = servers.events(0)
            self.assertEqual(power_events(events), ["reset"], events)
            after_reset = events[events.index("reset"):]
            self.assertEqual(answered(after_reset), [(SELECT_EF_ICC, "9000"), (READ_EF_ICC, ICCID + "9000")])
            self.assertEqual(answered(events[:events.index("reset")]), [])

    def test_card_removed_during_an_exchange_is_answered_6f00(self):
        with served_card() as (servers, app):
            json.loads(ask(servers, 1, SESSION_START))
            servers.rule(0, GET_CHALLENGE, "delay 20000")
            servers.send(CARD, "request/2", json.dumps(apdu(GET_CHALLENGE)))
            eventually(lambda: f"apdu-delayed {GET_CHALLENGE} 20000" in servers.events(0), 20,
                       "the challenge to reach the card")
            servers.vcard(0, "remove")
            reply = servers.wait(f"from/{CARD}/response/2", 15)
            self.assertIsNotNone(reply, "no reply after the card was removed")
            self.assertEqual(json.loads(reply), ERROR_REPLY)
            events = servers.events(0)
            self.assertIn(f"apdu-dropped {GET_CHALLENGE}", events)
            self.assertEqual([c for c, _ in answered(events) if c == GET_CHALLENGE], [])

    def test_hung_card_is_answered_6f00_at_the_deadline_and_the_session_goes_on(self):
        deadline_ms = 3000
        with served_card(env={"KESTRUM_HEADLESS_CARD_DEADLINE_MS": deadline_ms}) as (servers, app):
            json.loads(ask(servers, 1, SESSION_START))
            servers.rule(0, GET_CHALLENGE, "hang")
            sent = time.monotonic()
            servers.send(CARD, "request/2", json.dumps(apdu(GET_CHALLENGE)))
            eventually(lambda: f"apdu-held {GET_CHALLENGE}" in servers.events(0), 20, "the challenge to reach the card")
            reply = servers.wait(f"from/{CARD}/response/2", 30)
            waited = time.monotonic() - sent
            self.assertIsNotNone(reply, "no reply while the card hangs")
            self.assertEqual(json.loads(reply), ERROR_REPLY)
            self.assertGreaterEqual(waited, deadline_ms / 1000)
            app.wait_log(f"{CARD} | card operation send_apdu timed out after 30s")

            # The card answers at last; the abandoned call returns and the card is free again.
            servers.release(0)
            eventually(lambda: any(e.startswith(f"apdu {GET_CHALLENGE} ") for e in servers.events(0)), 10,
                       "the held challenge to be answered")
            request_id = 3
            deadline = time.monotonic() + 20
            while True:
                reply = json.loads(ask(servers, request_id, apdu(SELECT_EF_ICC)))
                if reply != ERROR_REPLY:
                    break
                self.assertLess(time.monotonic(), deadline, "the card stayed busy after it answered")
                request_id += 1
            self.assertEqual(hex_payload(json.dumps(reply)), "9000")
            self.assertEqual(hex_payload(ask(servers, request_id + 1, apdu(READ_EF_ICC))), ICCID + "9000")
            # The same MQTT connection all along.
            self.assertEqual(servers.count(f"from/{CARD}/$connected"), 1)
            self.assertEqual(servers.count(f"from/{CARD}/$disconnected"), 0)

    def test_authentication_trace_teaches_the_card_details(self):
        with served_card() as (servers, app):
            fields = ("card_type", "structure_version", "expire", "company_name", "company_address")
            self.assertEqual({k: (stored_card(app) or {}).get(k) for k in fields}, dict.fromkeys(fields))
            json.loads(ask(servers, 1, SESSION_START))

            # Plain: the files as the card holds them. EF_Application_Identification
            # is 04 01 02 00 05 (company card, version 1.2); EF_Identification is
            # "D" followed by spaces, so 139 bytes of it carry an expiry of
            # 20202020h and two Names of code page 20h (UTF-8) whose text is
            # empty: nothing to store for the company.
            plain = [
                (SELECT_TACHO_DF, "9000"),
                ("00A4020C020501", "9000"),
                ("00B0000005", "0401020005" "9000"),
                ("00A4020C020520", "9000"),
                ("00B000008B", "44" + "20" * 138 + "9000"),
            ]
            for request_id, (command, expected) in enumerate(plain, start=2):
                self.assertEqual(hex_payload(ask(servers, request_id, apdu(command))), expected, command)
            learnt_plain = {"card_type": 4, "structure_version": [1, 2], "expire": 0x20202020,
                            "company_name": None, "company_address": None}
            eventually(lambda: {k: (stored_card(app) or {}).get(k) for k in fields} == learnt_plain, 10,
                       f"{learnt_plain} in config.yaml")

            # Secure messaging, scripted on the card: a SELECT and a READ BINARY of
            # EF_Application_Identification answered at once with a newer version,
            # then a chained SELECT and a chained READ BINARY of EF_Identification
            # whose GET RESPONSE pieces carry the company card layout in a DO 81.
            sm_select_0501 = "0CA4020C0A81020501" + MAC + "00"
            sm_read_0501 = "0CB000000997010A" + MAC + "00"
            app_id = "0401030007"
            sm_select_0520 = "0CA4020C0A81020520" + MAC + "00"
            sm_read_0520 = "0CB0000009970100" + MAC + "00"
            sm_body = "81818B" + EF_IDENTIFICATION.hex().upper() + SW_OK_DO + MAC
            self.assertEqual(len(sm_body) // 2, 152)
            servers.rule(0, sm_select_0501, "reply " + SW_OK_DO + MAC + "9000")
            servers.rule(0, sm_read_0501, "reply 8105" + app_id + SW_OK_DO + MAC + "9000")
            servers.rule(0, sm_select_0520, "reply 610A")
            servers.rule(0, "00C000000A", "reply " + SW_OK_DO + MAC + "9000")
            servers.rule(0, sm_read_0520, "reply 6198")
            servers.rule(0, "00C0000064", "reply " + sm_body[:200] + "6134")
            servers.rule(0, "00C0000034", "reply " + sm_body[200:] + "9000")
            mark = app.mark()
            secure = [
                (sm_select_0501, SW_OK_DO + MAC + "9000"),
                (sm_read_0501, "8105" + app_id + SW_OK_DO + MAC + "9000"),
                (sm_select_0520, "610A"),
                ("00C000000A", SW_OK_DO + MAC + "9000"),
                (sm_read_0520, "6198"),
                ("00C0000064", sm_body[:200] + "6134"),
                ("00C0000034", sm_body[200:] + "9000"),
            ]
            for request_id, (command, expected) in enumerate(secure, start=10):
                self.assertEqual(hex_payload(ask(servers, request_id, apdu(command))), expected, command)

            expected = {
                "card_type": 4,
                "structure_version": [1, 3],
                "expire": EXPIRY,
                "company_name": name_text(COMPANY_NAME, "iso8859_2"),
                "company_address": name_text(COMPANY_ADDRESS, "cp1252"),
            }
            self.assertEqual(expected["company_name"], "Łódź Trans Sp. z o.o.")
            self.assertEqual(expected["company_address"], " Hauptstraße 5, €-Zone")

            eventually(lambda: {k: (stored_card(app) or {}).get(k) for k in fields} == expected, 10,
                       f"{expected} in config.yaml")
            card = stored_card(app)
            self.assertEqual(card["iccid"], ICCID)
            self.assertEqual(card["name"], "Company card")
            content = app.wait_event("global-card-config-updated",
                                     payload=lambda p: p["card_number"] == CARD and all(
                                         p["content"].get(k) == v for k, v in expected.items()),
                                     since=mark)["content"]
            self.assertEqual(content["iccid"], ICCID)
            app.wait_log(f"companyName: [cp=2] \"{expected['company_name']}\"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
