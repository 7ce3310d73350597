#!/usr/bin/env python3
"""The application connection end to end in the real process kestrum-headless:
the settings report, the server's commands (settings, credentials, server
address, debug logging, log upload) and the reconnects, against real brokers
with the relay plugin (tests/harness/broker_driver.cpp).

Each test class runs as its own CTest entry (see CMakeLists.txt)."""
import base64
import io
import json
import math
import os
import re
import shutil
import signal
import socket
import stat
import struct
import sys
import tempfile
import time
import unittest
import zipfile
from datetime import datetime, timedelta

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import IDENT, config_path, config_text, write_config_text  # noqa: E402
from headless import HeadlessApp  # noqa: E402
from mqtt_servers import MqttServers  # noqa: E402
from polling import eventually  # noqa: E402
from proc_status import Peak, thread_count  # noqa: E402
from mqtt_packets import packet, string  # noqa: E402
from scripted_mqtt import ScriptedMqtt  # noqa: E402

CHUNK = 1048576


def compact(value):
    """JSON as the application writes it: no blanks, keys in ascending order."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def is_true(payload):
    return payload is True


def is_false(payload):
    return payload is False


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def expected_report(port, auth=None, debug=None):
    uts = os.uname()
    arch = {"x86_64": "x86_64", "aarch64": "aarch64"}.get(uts.machine, "unknown")
    return compact({
        "app_info": {"arch": arch, "os": uts.sysname, "os_release": uts.release, "version": "0.8.2"},
        "authentication": auth or {"enabled": False, "saved": False, "username": ""},
        "debug_log": debug or {"enabled": False, "until": 0},
        "server": {"host": f"127.0.0.1:{port}"},
    })


class Link:
    """The server's side of the application connection on one broker."""

    def __init__(self, servers, broker):
        self.servers = servers
        self.broker = broker

    def command(self, request_id, payload, topic=None):
        body = payload if isinstance(payload, (str, bytes)) else compact(payload)
        self.servers.send(self.broker, IDENT, topic or f"request/{request_id}", body)

    def reply(self, topic, timeout=30.0):
        """The payload (bytes) the application published on `topic`; fails at the deadline."""
        payload = self.servers.wait(self.broker, f"from/{IDENT}/{topic}", timeout)
        if payload is None:
            raise AssertionError(f"nothing on {topic} within {timeout:.0f} s (broker {self.broker}; "
                                 f"stored: {self.servers.topics(self.broker)})")
        return payload

    def connected(self, timeout=30.0):
        """The user name the application presented on its next connection ("" when none)."""
        return self.reply("$connected", timeout).decode()


class AppConnectionCase(unittest.TestCase):
    def setUp(self):
        self.servers = MqttServers()
        self.addCleanup(self.servers.close)

    def start_app(self, port, extra="", env=None, home=None):
        app = HeadlessApp(start=False, env=env, home=home)
        self.addCleanup(app.cleanup)
        write_config_text(app.home, config_text(port, extra=extra))
        return app

    def assert_log_has_no(self, app, secret):
        for line in app.log_lines():
            self.assertNotIn(secret, line)
        for message in app.messages:
            self.assertNotIn(secret, json.dumps(message))


class CommandsAndReport(AppConnectionCase):
    def test_settings_report_and_command_dispatch(self):
        port = self.servers.broker("a")
        link = Link(self.servers, "a")
        app = self.start_app(port)
        app.start()
        app.wait_ready()
        self.assertEqual(link.connected(), "")
        report = link.reply("settings")
        self.assertEqual(report, expected_report(port))
        app.wait_event("app-connection-status", is_true)
        app.wait_log(f"{IDENT} | [SETTINGS] status=report_published")

        link.command(7, {"name": "get_settings"})
        self.assertEqual(link.reply("settings/7/done"), report)
        app.wait_log(f"{IDENT} | [SETTINGS] status=report_replied request_id=7")

        # An unknown command, a name that is no text, a known command on a
        # topic without request id, and a payload that is no JSON: each is
        # logged and none is answered.
        link.command(8, {"name": "reboot"})
        link.command(9, {"name": 5})
        link.command(None, {"name": "get_settings"}, topic="status")
        link.command(10, "{not json")
        app.wait_log(f'{IDENT} | unsupported publish topic=request/8 name="reboot" bytes=17')
        app.wait_log(f"{IDENT} | unsupported publish topic=request/9 name=5 bytes=10")
        app.wait_log(f'{IDENT} | unsupported publish topic=status name="get_settings" bytes=23')
        bad_json = app.wait_log(f"{IDENT} | parsing JSON payload issue: ")
        self.assertIn(" ERROR [app_connect] ", bad_json)
        # A later command is answered; anything answered before would be stored by now.
        link.command(11, {"name": "get_settings"})
        self.assertEqual(link.reply("settings/11/done"), report)
        answered = [t for t in self.servers.topics("a") if t.startswith(f"from/{IDENT}/")]
        self.assertEqual(answered, [], "only expected replies were published")

        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(link.reply("$disconnected"), b"-1")

    def test_numbers_out_of_range_are_dropped_and_the_link_stays_up(self):
        port = self.servers.broker("a")
        link = Link(self.servers, "a")
        app = self.start_app(port)
        app.start()
        app.wait_ready()
        link.connected()
        report = link.reply("settings")

        # JSON that a parser can read only into a number it cannot hold.
        huge = "1" + "0" * 400
        payloads = ['{"name":"get_settings","x":1e400}',
                    '{"name":"get_settings","x":-1e400}',
                    '{"name":"get_settings","x":' + huge + '}',
                    '{"name":"set_server","host":"127.0.0.1:1","n":[1,{"y":1e999}]}',
                    '{"name":"debug_log","duration":1e400}',
                    '[1e400]']
        for request_id, payload in enumerate(payloads, start=12):
            link.command(request_id, payload)
        link.command(30, {"name": "get_settings"})
        self.assertEqual(link.reply("settings/30/done"), report)
        # Each is written: a few lines at a person's pace are not held back.
        issues = [line for line in app.log_lines() if f"{IDENT} | parsing JSON payload issue: " in line]
        self.assertEqual(len(issues), len(payloads), issues)
        self.assertTrue(all(" ERROR [app_connect] " in line for line in issues), issues)
        answered = [t for t in self.servers.topics("a") if t.startswith(f"from/{IDENT}/")]
        self.assertEqual(answered, [], "nothing but the last command was answered")
        self.assertEqual(self.servers.count("a", f"from/{IDENT}/$disconnected"), 0)
        self.assertFalse([line for line in app.log_lines() if "eventloop" in line and "panic" in line])

    def test_fetch_logs_sends_the_last_day_as_one_zip(self):
        port = self.servers.broker("a")
        link = Link(self.servers, "a")
        app = self.start_app(port)
        folder = os.path.join(app.home, "Documents", "vqt")
        now = datetime.now()

        def stamp(delta):
            return (now - delta).strftime("%Y-%m-%d %H:%M:%S") + ".123"

        recent_previous = (f"{stamp(timedelta(hours=1))} INFO  [app_lib] previous run, an hour ago\n"
                           "  its continuation line\n"
                           "\n"
                           f"{stamp(timedelta(minutes=30))} WARN  [app_lib] previous run, half an hour ago\n")
        # Text that compresses badly, so that the archive needs several chunks.
        noise = base64.b64encode(os.urandom(2_400_000)).decode()
        recent_previous += "".join(f"{stamp(timedelta(minutes=29))} DEBUG [app_lib] noise {noise[i:i + 96]}\n"
                                   for i in range(0, len(noise), 96))
        with open(os.path.join(folder, "log.1.txt"), "w", encoding="utf-8") as f:
            f.write(f"{stamp(timedelta(days=3))} INFO  [app_lib] previous run, three days old\n"
                    "  continuation of an old line\n"
                    f"{stamp(timedelta(days=1, minutes=5))} INFO  [app_lib] previous run, just over a day old\n"
                    + recent_previous)
        # A detached generation with recent lines: archived at start, never uploaded.
        with open(os.path.join(folder, "log.1.archiving.20260101_000000.1.txt"), "w", encoding="utf-8") as f:
            f.write(f"{stamp(timedelta(minutes=20))} INFO  [app_lib] detached generation line\n")

        app.start()
        app.wait_ready()
        link.connected()
        link.reply("settings")

        link.command(70, {"name": "fetch_logs", "period": "1d"})
        done_raw = link.reply("logs/70/done")
        done = json.loads(done_raw)
        self.assertEqual(sorted(done), ["chunks", "name", "size"], done_raw)
        self.assertEqual(done_raw, compact(done))
        self.assertRegex(done["name"], r"^vqt_logs_\d{8}_\d{4}_1d\.zip$")
        self.assertEqual(done["chunks"], math.ceil(done["size"] / CHUNK))
        self.assertGreaterEqual(done["chunks"], 2, done_raw)
        chunks = [link.reply(f"logs/70/{i}", 10) for i in range(done["chunks"])]
        self.assertTrue(all(len(c) == CHUNK for c in chunks[:-1]))
        archive = b"".join(chunks)
        self.assertEqual(len(archive), done["size"])
        self.assertEqual(self.servers.count("a", f"from/{IDENT}/logs/70/{done['chunks']}"), 0)

        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            self.assertEqual(z.namelist(), ["log.txt"])
            self.assertEqual(z.getinfo("log.txt").compress_type, zipfile.ZIP_DEFLATED)
            text = z.read("log.txt").decode("utf-8")
        # The previous file from its first line inside the day on, then the
        # current file as it stood when the upload was collected.
        self.assertTrue(text.startswith(recent_previous), text[:600])
        current_part = text[len(recent_previous):]
        self.assertIn("[LOGS] status=fetch_started request_id=70 period=1d", current_part)
        self.assertTrue(read_text(app.log_path).startswith(current_part))
        for old in ("three days old", "continuation of an old line", "just over a day old",
                    "detached generation line"):
            self.assertNotIn(old, text)
        app.wait_log(f"[LOGS] status=fetch_finished request_id=70 name={done['name']} size={done['size']} "
                     f"chunks={done['chunks']}")

        for request_id, period in ((71, "0d"), (72, "366d")):
            link.command(request_id, {"name": "fetch_logs", "period": period})
            self.assertEqual(link.reply(f"logs/{request_id}/done"),
                             compact({"error": f"unsupported log period '{period}'"}))
        app.wait_log(f"{IDENT} | [LOGS] status=bad_period period=0d")


class UploadAboveThePacketLimit(unittest.TestCase):
    """A server whose CONNACK limits packets below a log chunk: the upload cannot send its
    first chunk, and the server hears so on the closing topic instead of waiting for ever;
    the connection stays up and the next command is answered."""

    LIMIT = 65536

    def test_a_chunk_the_server_does_not_take_is_answered_on_the_done_topic(self):
        server = ScriptedMqtt(connack_properties=ScriptedMqtt.maximum_packet_size(self.LIMIT))
        self.addCleanup(server.close)
        app = HeadlessApp(start=False)
        self.addCleanup(app.cleanup)
        write_config_text(app.home, config_text(server.port))
        # An hour old, and compressing badly: the archive is larger than the limit.
        stamp = (datetime.now() - timedelta(hours=1)).strftime("%Y-%m-%d %H:%M:%S") + ".123"
        noise = base64.b64encode(os.urandom(300_000)).decode()
        with open(os.path.join(app.home, "Documents", "vqt", "log.1.txt"), "w", encoding="utf-8") as f:
            f.write("".join(f"{stamp} DEBUG [app_lib] noise {noise[i:i + 96]}\n" for i in range(0, len(noise), 96)))
        app.start()
        app.wait_ready()
        server.wait_connected()
        self.assertIsNotNone(server.wait_publish("settings", 30), "no settings report (it fits the limit)")

        server.send_publish("request/80", compact({"name": "fetch_logs", "period": "1d"}))
        done = server.wait_publish("logs/80/done", 30)
        self.assertIsNotNone(done, "the server never heard that the upload stopped")
        error = json.loads(done)["error"]
        self.assertRegex(error, r"^log upload stopped at chunk 0 of 1: the publish was refused: ", done)
        self.assertIn("larger than supported by the server", error)
        self.assertEqual(server.count("logs/80/0"), 0)
        app.wait_log(f"{IDENT} | [LOGS] status=publish_failed topic=logs/80/0 err=")
        self.assertFalse([line for line in app.log_lines() if "status=fetch_finished request_id=80" in line])

        # The link stayed up; the slot is free again for the next request.
        server.send_publish("request/81", compact({"name": "get_settings"}))
        self.assertIsNotNone(server.wait_publish("settings/81/done", 30))
        server.send_publish("request/82", compact({"name": "fetch_logs", "period": "1d"}))
        self.assertIn(b"log upload stopped at chunk 0 of 1", server.wait_publish("logs/82/done", 30) or b"")
        self.assertEqual(server.connections, 1, "the application connected again")


class Credentials(AppConnectionCase):
    def test_set_credentials_reconnects_with_the_new_user_and_keeps_the_password_secret(self):
        password = "s3cr3t-pw-5521"
        wrong = "wr0ng-pw-7713"
        port = self.servers.broker("auth", users={"bob": "bob-pw", "alice": password})
        link = Link(self.servers, "auth")
        app = self.start_app(port, "  auth_enabled: true\n  username: bob\n  password: bob-pw\n",
                             env={"VQT_LOG": "trace"})
        app.start()
        app.wait_ready()
        self.assertEqual(link.connected(), "bob")
        self.assertEqual(json.loads(link.reply("settings"))["authentication"],
                         {"enabled": True, "saved": True, "username": "bob"})

        for request_id, payload, error in (
                (20, {"enable": "yes"}, "enable must be a boolean"),
                (21, {"save": 1, "username": 5}, "save must be a boolean"),
                (22, {"username": 5}, "username must be a string"),
                (23, {"username": "alice", "password": False}, "password must be a string"),
                (24, {"username": "alice\u0000x", "password": password},
                 "username must not contain a NUL character"),
                (25, {"username": "alice", "password": password + "\u0000"},
                 "password must not contain a NUL character")):
            link.command(request_id, {"name": "set_credentials", **payload})
            self.assertEqual(link.reply(f"credentials/{request_id}/done"), compact({"error": error}), payload)
        app.wait_log(f"{IDENT} | [CONN] status=set_credentials_command request_id=20 ok=false")

        mark = app.mark()
        link.command(30, {"name": "set_credentials", "enable": True, "save": True, "username": "alice",
                          "password": password})
        self.assertEqual(link.reply("credentials/30/done"),
                         b'{"enabled":true,"name":"set_credentials","saved":true}')
        self.assertEqual(link.connected(), "alice")
        report = json.loads(link.reply("settings"))
        self.assertEqual(report["authentication"], {"enabled": True, "saved": True, "username": "alice"})
        app.wait_log("[CONN] phase=reconnect_all reason=set_credentials_command")
        app.wait_log("[CONN] status=credentials_applied auth_enabled=true saved=true active=true")
        server = app.wait_event("global-config-server", {"auth_username": "alice"}, since=mark)
        self.assertEqual(server["auth_enabled"], "true")
        self.assertEqual(stat.S_IMODE(os.stat(config_path(app.home)).st_mode), 0o600)
        saved = read_text(config_path(app.home))
        self.assertIn("username: alice", saved)
        self.assertNotIn("bob", saved)

        # One-time credentials: presented at once, never written to the file.
        link.command(32, {"name": "set_credentials", "save": False, "username": "bob", "password": "bob-pw"})
        self.assertEqual(link.reply("credentials/32/done"),
                         b'{"enabled":true,"name":"set_credentials","saved":false}')
        self.assertEqual(link.connected(), "bob")
        self.assertEqual(json.loads(link.reply("settings"))["authentication"],
                         {"enabled": True, "saved": False, "username": "bob"})
        saved = read_text(config_path(app.home))
        self.assertNotIn("username:", saved)
        self.assertNotIn("password:", saved)
        self.assertIn("auth_enabled: true", saved)

        # A password the broker refuses: the reply still comes (on the old
        # connection), then the new connection is refused.
        link.command(31, {"name": "set_credentials", "username": "alice", "password": wrong})
        self.assertEqual(link.reply("credentials/31/done"),
                         b'{"enabled":true,"name":"set_credentials","saved":true}')
        rejected = app.wait_log("[CONN] status=auth_rejected code=")
        self.assertRegex(rejected, rf" ERROR \[mqtt::client\] {IDENT} \| \[CONN\] status=auth_rejected "
                                   r"code=(BadUserNamePassword|NotAuthorized) auth_enabled=true$")
        code = re.search(r"code=(\w+)", rejected).group(1)
        refused = app.wait_log(f"[CONN] state=OFFLINE kind=conn_refused_{code} retry_in=")
        self.assertIn(" WARN  ", refused)
        notice = app.wait_event("global-notification", {"notification_type": "auth_rejected"})
        self.assertEqual(notice["message"], "The server rejected the authentication: the credentials are not set "
                                            "or invalid. Check Settings → Server authentication.")

        for secret in (password, wrong):
            self.assert_log_has_no(app, secret)
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)
        for secret in (password, wrong):
            self.assertNotIn(secret, read_text(app.log_path))


class ServerAddress(AppConnectionCase):
    def test_set_server_moves_the_connection_and_the_same_address_changes_nothing(self):
        first = self.servers.broker("a")
        second = self.servers.broker("b")
        link_a, link_b = Link(self.servers, "a"), Link(self.servers, "b")
        app = self.start_app(first)
        app.start()
        app.wait_ready()
        link_a.connected()
        self.assertEqual(link_a.reply("settings"), expected_report(first))

        for request_id, payload, error in (
                (40, {}, "host is required"),
                (41, {"host": 5}, "host must be a string"),
                (42, {"host": "127.0.0.1"}, "Host doesn't correspond to the format 'host:port'"),
                # Cut at the NUL this would be a working address (the second broker).
                (43, {"host": f"127.0.0.1\u0000evil:{second}"}, "Host contains a NUL character")):
            link_a.command(request_id, {"name": "set_server", **payload})
            self.assertEqual(link_a.reply(f"server/{request_id}/done"), compact({"error": error}))
        self.assertRegex(read_text(config_path(app.home)), rf"(?m)^  host: [\"']?127\.0\.0\.1:{first}[\"']?$")

        mark = app.mark()
        new_host = f"127.0.0.1:{second}"
        link_a.command(50, {"name": "set_server", "host": new_host})
        self.assertEqual(link_a.reply("server/50/done"), compact({"host": new_host, "name": "set_server"}))
        # No card was busy: the move follows the reply at once.
        self.assertEqual(link_b.connected(timeout=20), "")
        self.assertEqual(link_b.reply("settings"), expected_report(second))
        self.assertEqual(link_a.reply("$disconnected"), b"-1")
        app.wait_log("[CONN] phase=reconnect_all reason=set_server_command")
        app.wait_log(f"{IDENT} | [CONN] status=server_address_applied host={new_host}")
        self.assertFalse([line for line in app.log_lines() if "reconnect_postponed" in line])
        self.assertRegex(read_text(config_path(app.home)), rf"(?m)^  host: [\"']?{re.escape(new_host)}[\"']?$")
        app.wait_event("global-config-server", {"host": new_host}, since=mark)
        app.wait_event("app-connection-status", is_true, since=mark)

        # The same address again (white space around it does not count):
        # stored and answered, no reconnect.
        same = f" {new_host} "
        link_b.command(51, {"name": "set_server", "host": same})
        self.assertEqual(link_b.reply("server/51/done"), compact({"host": same, "name": "set_server"}))
        app.wait_log(f"{IDENT} | [CONN] status=reconnect_skipped reason=settings_unchanged "
                     "command=set_server_command")
        link_b.command(52, {"name": "get_settings"})
        link_b.reply("settings/52/done")
        self.assertEqual(self.servers.count("b", f"from/{IDENT}/$connected"), 0)
        self.assertEqual(self.servers.count("b", f"from/{IDENT}/$disconnected"), 0)
        self.assertEqual(sum("reconnect_all" in line for line in app.log_lines()), 1)
        self.assertEqual(self.servers.count("a", f"from/{IDENT}/$connected"), 0)


class BurstThenServerMove(AppConnectionCase):
    """A server writes a burst of QoS 1 "get_settings" commands and, in the
    same write, "set_server" to another server. Its replies fill the
    connection's request queue: the server is slow to acknowledge them (it
    holds its PUBACKs until the move is stored, then acknowledges at once
    again). The "set_server" reply still reaches the old server, before the
    connection moves: the teardown waits for room for its DISCONNECT instead
    of aborting the connection with the reply queued. One process serves
    several such moves back and forth between two scripted servers."""

    BURST = 200
    MOVES = 6
    COMMAND = b'{"name":"get_settings"}'

    @staticmethod
    def command(request_id, body, packet_id):
        """A QoS 1 PUBLISH of a command on request/<id> (no properties)."""
        return packet(0x32, string(f"request/{request_id}") + struct.pack("!H", packet_id) + b"\x00" + body)

    def test_the_reply_reaches_the_old_server_before_each_move(self):
        servers = [ScriptedMqtt(), ScriptedMqtt()]
        for server in servers:
            self.addCleanup(server.close)
        app = self.start_app(servers[0].port)
        app.start()
        app.wait_ready()
        self.assertIsNotNone(servers[0].wait_publish("settings", 30), "no first report")
        connections = [1, 0]
        applied = {}

        def lost_replies():
            return [line for line in app.log_lines()
                    if "status=force_abort" in line or ("status=reply_failed" in line and "server/" in line)]

        for move in range(self.MOVES):
            old, new = servers[move % 2], servers[(move + 1) % 2]
            request_id = 100 + move
            host = f"127.0.0.1:{new.port}"
            burst = b"".join(self.command(1000 * (move + 1) + i, self.COMMAND, i + 1) for i in range(self.BURST))
            burst += self.command(request_id, compact({"name": "set_server", "host": host}), self.BURST + 1)
            old.hold_acknowledgements()
            old.send_raw(burst)
            applied[host] = applied.get(host, 0) + 1
            eventually(lambda: sum(f"status=server_address_applied host={host}" in line
                                   for line in app.log_lines()) >= applied[host],
                       what=f"move {move}: the new address stored")
            old.release_acknowledgements()

            topic = f"server/{request_id}/done"
            eventually(lambda: old.count(topic) or lost_replies(), what=f"move {move}: the reply or its loss")
            self.assertEqual(lost_replies(), [], f"move {move}")
            self.assertEqual(old.payloads(topic), [compact({"host": host, "name": "set_server"})], f"move {move}")
            connections[(move + 1) % 2] += 1
            new.wait_connected(connections[(move + 1) % 2], timeout=30)
            eventually(lambda: new.count("settings") >= connections[(move + 1) % 2],
                       what=f"move {move}: the report on the new server")
            # Only the old server had the reply.
            self.assertEqual(new.count(topic), 0, f"move {move}")

        self.assertEqual(lost_replies(), [])
        self.assertEqual(sum(f"{IDENT} | [CONN] phase=shutdown status=closed_cleanly reason=remove_all" in line
                             for line in app.log_lines()), self.MOVES)
        self.assertIsNone(app.proc.poll())
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


class RepliesBeforeAServerMove(AppConnectionCase):
    """A server writes a burst of QoS 1 "get_settings" commands and, in the
    same write, "set_server" to another server, and acknowledges every reply
    at once. Every command queued before the move is answered on the old
    link, in order, and the move's reply comes last: 200 settings replies,
    then the server reply, then the move. One process moves back and forth
    between two scripted servers, once per round; every round is checked and
    the rounds that lost replies are named together at the end."""

    BURST = 200
    ROUNDS = 20
    COMMAND = b'{"name":"get_settings"}'

    def test_every_reply_queued_before_the_move_reaches_the_old_server_in_order(self):
        servers = [ScriptedMqtt(), ScriptedMqtt()]
        for server in servers:
            self.addCleanup(server.close)
        app = self.start_app(servers[0].port)
        app.start()
        app.wait_ready()
        self.assertIsNotNone(servers[0].wait_publish("settings", 30), "no first report")
        connections = [1, 0]
        faults = []
        for round_no in range(self.ROUNDS):
            old, new = servers[round_no % 2], servers[(round_no + 1) % 2]
            first_id = 10000 * (round_no + 1)
            move_id = first_id + self.BURST
            host = f"127.0.0.1:{new.port}"
            expected = [f"settings/{first_id + i}/done" for i in range(self.BURST)] + [f"server/{move_id}/done"]
            seen_before = len(old.published())
            burst = b"".join(BurstThenServerMove.command(first_id + i, self.COMMAND, i + 1)
                             for i in range(self.BURST))
            burst += BurstThenServerMove.command(move_id, compact({"name": "set_server", "host": host}),
                                                 self.BURST + 1)
            old.send_raw(burst)

            # The move is done once the new server has the connection and its report.
            connections[(round_no + 1) % 2] += 1
            new.wait_connected(connections[(round_no + 1) % 2], timeout=30)
            eventually(lambda: new.count("settings") >= connections[(round_no + 1) % 2], timeout=30,
                       what=f"round {round_no}: the report on the new server")
            replies = [(topic, payload) for topic, payload in old.published()[seen_before:]
                       if topic.startswith(("settings/", "server/"))]
            topics = [topic for topic, _ in replies]
            if topics != expected:
                settings = sum(topic.startswith("settings/") for topic in topics)
                faults.append(f"round {round_no}: {settings} of {self.BURST} settings replies, "
                              f"server reply {'at ' + str(topics.index(expected[-1])) if expected[-1] in topics else 'missing'}, "
                              f"{len(topics)} replies in all, in order: {topics == expected[:len(topics)]}")
                continue
            self.assertEqual(replies[-1][1], compact({"host": host, "name": "set_server"}), f"round {round_no}")
            self.assertEqual(replies[0][1], expected_report(old.port), f"round {round_no}")
            # Nothing of this round went to the new server.
            self.assertFalse([t for t, _ in new.published() if t in expected], f"round {round_no}")

        lost = [line for line in app.log_lines() if "status=reply_failed" in line or "status=force_abort" in line]
        print(f"{self.ROUNDS - len(faults)} of {self.ROUNDS} rounds answered every reply in order; "
              f"{len(lost)} reply_failed or force_abort lines", file=sys.stderr)
        for fault in faults:
            print(fault, file=sys.stderr)
        for line in lost[:5]:
            print(line, file=sys.stderr)
        self.assertEqual(faults, [])
        self.assertEqual(lost, [])
        self.assertIsNone(app.proc.poll())
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


class ExitWithTheLinkDown(AppConnectionCase):
    """SIGTERM while the application connection has no link: nothing listens
    on the server's port, the server refuses the CONNECT (the connection
    waits out its backoff), or the server takes the TCP connection and never
    answers the CONNECT (an attempt in progress). There is nothing to flush:
    the process ends at once, without aborting the connection. One process
    per row, side by side."""

    BOUND = 1.0  # seconds from the signal to the end of the process

    def rows(self):
        # First, as its attempt lasts the 5 s connect time-out: takes the
        # connection and never reads the CONNECT.
        silent = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        yield "no_connack", silent.getsockname()[1], silent, None
        # Nothing listens: a port that was free a moment ago.
        probe = socket.create_server(("127.0.0.1", 0))
        free = probe.getsockname()[1]
        probe.close()
        yield "nothing_listens", free, None, "kind=io_ConnectionRefused"
        refusing = ScriptedMqtt(first_connack=ScriptedMqtt.connack(0x87))
        self.addCleanup(refusing.close)
        yield "refused", refusing.port, None, "kind=conn_refused_NotAuthorized"

    def test_sigterm_ends_the_process_at_once(self):
        rows = []
        for name, port, silent, offline in self.rows():
            app = self.start_app(port)
            app.start()
            rows.append((name, silent, offline, app))
        for name, silent, offline, app in rows:
            with self.subTest(row=name):
                app.wait_ready()
                if offline:
                    app.wait_log(f"{IDENT} | [CONN] state=OFFLINE {offline}")
                else:
                    silent.settimeout(30)
                    conn, _ = silent.accept()
                    self.addCleanup(conn.close)
                    app.wait_log(f"[CONN] phase=connect_attempt status=initialized client_id={IDENT}")
        for name, silent, offline, app in rows:
            with self.subTest(row=name):
                signalled = time.monotonic()
                app.signal(signal.SIGTERM)
                self.assertEqual(app.wait_exit(), 0)
                took = time.monotonic() - signalled
                print(f"{name}: the process ended {took:.2f} s after SIGTERM", file=sys.stderr)
                log = app.log_lines()
                self.assertFalse([line for line in log if "status=force_abort" in line])
                self.assertTrue([line for line in log if "-== Application is closed by user ==-" in line])
                self.assertLess(took, self.BOUND)


class DebugLog(AppConnectionCase):
    def test_debug_window_raises_the_level_ends_by_itself_and_survives_a_restart(self):
        port = self.servers.broker("a")
        link = Link(self.servers, "a")
        home = tempfile.mkdtemp(prefix="kestrum-home-")
        self.addCleanup(shutil.rmtree, home, True)
        app = self.start_app(port, home=home)
        app.start()
        app.wait_ready()
        link.connected()
        self.assertEqual(link.reply("settings"), expected_report(port))

        for request_id, payload, error in (
                (57, {"duration": 604801}, "duration must be 0..=604800 seconds"),
                (58, {"duration": -1}, "duration must be 0..=604800 seconds"),
                (59, {"enable": "on"}, "enable must be a boolean")):
            link.command(request_id, {"name": "debug_log", **payload})
            self.assertEqual(link.reply(f"debug/{request_id}/done"), compact({"error": error}))

        # A window without end, then switched off by the server.
        link.command(55, {"name": "debug_log"})
        self.assertEqual(link.reply("debug/55/done"), b'{"enabled":true,"name":"debug_log","until":0}')
        app.wait_log("[DEBUG] status=enabled until=0 source=server request_id=55 version=0.8.2")
        eventually(lambda: "debug_log_until: 0" in read_text(config_path(home)), what="the stored open window")
        link.command(56, {"name": "debug_log", "enable": False})
        self.assertEqual(link.reply("debug/56/done"), b'{"enabled":false,"name":"debug_log","until":0}')
        app.wait_log("[DEBUG] status=disabled source=server request_id=56")
        eventually(lambda: "debug_log_until" not in read_text(config_path(home)), what="the window removed")

        before = int(time.time())
        link.command(60, {"name": "debug_log", "duration": 3})
        raw = link.reply("debug/60/done")
        until = json.loads(raw)["until"]
        self.assertEqual(raw, compact({"enabled": True, "name": "debug_log", "until": until}))
        self.assertGreaterEqual(until, before + 3)
        self.assertLessEqual(until, int(time.time()) + 3)
        app.wait_log(f"[DEBUG] status=enabled until={until} source=server request_id=60 version=0.8.2")
        eventually(lambda: f"debug_log_until: {until}" in read_text(config_path(home)), what="the stored window")
        # Debug lines now reach the log.
        link.command(61, {"name": "get_settings"})
        self.assertEqual(json.loads(link.reply("settings/61/done"))["debug_log"], {"enabled": True, "until": until})
        rx = app.wait_log(f"{IDENT} | [MQTT] rx topic=request/61 ")
        self.assertIn(" DEBUG [app_connect] ", rx)

        app.wait_log("[DEBUG] status=disabled source=expired", timeout=until - time.time() + 30)
        self.assertGreaterEqual(time.time(), until)
        eventually(lambda: "debug_log_until" not in read_text(config_path(home)), what="the window removed")
        link.command(62, {"name": "get_settings"})
        self.assertEqual(json.loads(link.reply("settings/62/done"))["debug_log"], {"enabled": False, "until": 0})
        app.wait_log(f"{IDENT} | [SETTINGS] status=report_replied request_id=62")
        self.assertFalse([line for line in app.log_lines() if "rx topic=request/62 " in line])

        # A window still open when the process stops is open again after the start.
        link.command(63, {"name": "debug_log", "duration": 12})
        until = json.loads(link.reply("debug/63/done"))["until"]
        eventually(lambda: f"debug_log_until: {until}" in read_text(config_path(home)), what="the stored window")
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)
        self.assertLess(time.time(), until, "the restart must begin inside the window")

        again = HeadlessApp(home=home)
        self.addCleanup(again.cleanup)
        again.wait_ready()
        again.wait_log(f"[DEBUG] status=enabled until={until} source=restart version=0.8.2")
        link.connected()
        self.assertEqual(link.reply("settings"), expected_report(port, debug={"enabled": True, "until": until}))
        link.command(64, {"name": "get_settings"})
        link.reply("settings/64/done")
        again.wait_log(f"{IDENT} | [MQTT] rx topic=request/64 ")
        eventually(lambda: sum("[DEBUG] status=disabled source=expired" in line for line in again.log_lines()) == 2,
                   timeout=until - time.time() + 30, what="the restored window's end")
        self.assertGreaterEqual(time.time(), until)
        eventually(lambda: "debug_log_until" not in read_text(config_path(home)), what="the window removed")
        again.signal(signal.SIGTERM)
        self.assertEqual(again.wait_exit(), 0)


class CommandFlood(AppConnectionCase):
    """A server that sends commands far faster than the configuration file can
    be saved: every command is answered, the process does not start a thread
    per waiting change, and the connection stays up."""

    FLOOD = 3000
    # Threads the process may add during a flood: a few for the pool's file
    # work, never one per waiting command.
    SPARE_THREADS = 16

    def start_linked_app(self):
        port = self.servers.broker("a")
        link = Link(self.servers, "a")
        app = self.start_app(port)
        app.start()
        app.wait_ready()
        link.connected()
        self.assertEqual(link.reply("settings"), expected_report(port))
        return app, link

    def assert_link_stayed_up(self, app, link):
        link.command(99999, {"name": "get_settings"})
        link.reply("settings/99999/done")
        self.assertEqual(self.servers.count("a", f"from/{IDENT}/$disconnected"), 0)
        self.assertEqual(self.servers.count("a", f"from/{IDENT}/$connected"), 0)
        self.assertFalse([line for line in app.log_lines() if "eventloop" in line and "panic" in line])

    def test_every_settings_change_of_a_flood_is_answered_without_a_thread_per_waiting_change(self):
        app, link = self.start_linked_app()
        baseline = thread_count(app.pid)
        sampler = Peak(app.pid, thread_count)
        first = 1000
        for i in range(self.FLOOD):
            # Authentication stays off: no change here makes the connection reconnect.
            link.command(first + i, {"name": "set_credentials", "enable": False, "save": True,
                                     "username": f"user{i}", "password": f"pw-{i}"})
        replies = [json.loads(link.reply(f"credentials/{first + i}/done", timeout=120))
                   for i in range(self.FLOOD)]
        peak = sampler.stop()

        ok = {"enabled": False, "name": "set_credentials", "saved": True}
        accepted = [i for i, reply in enumerate(replies) if reply == ok]
        refused = [(i, reply) for i, reply in enumerate(replies) if reply != ok]
        self.assertTrue(accepted, "no change was accepted")
        for i, reply in refused:
            self.assertRegex(reply.get("error", ""), r"^too many settings changes in progress \(\d+\); "
                                                     r"try again later$", f"command {i}: {reply}")
        self.assertLessEqual(peak, baseline + self.SPARE_THREADS,
                             f"{peak} threads at the peak, {baseline} before the flood")
        # Changes are made in arrival order: the file holds the last accepted one.
        saved = read_text(config_path(app.home))
        self.assertIn(f"username: user{accepted[-1]}\n", saved)
        self.assertIn(f"password: pw-{accepted[-1]}\n", saved)
        self.assert_link_stayed_up(app, link)

    def test_a_debug_log_flood_is_answered_and_the_file_follows_the_last_command(self):
        app, link = self.start_linked_app()
        baseline = thread_count(app.pid)
        sampler = Peak(app.pid, thread_count)
        first = 5000
        for i in range(self.FLOOD):
            link.command(first + i, {"name": "debug_log", "enable": i % 2 == 0, "duration": 600})
        replies = [json.loads(link.reply(f"debug/{first + i}/done", timeout=120)) for i in range(self.FLOOD)]
        peak = sampler.stop()

        for i, reply in enumerate(replies):
            self.assertEqual((reply["name"], reply["enabled"]), ("debug_log", i % 2 == 0), f"command {i}")
        self.assertLessEqual(peak, baseline + self.SPARE_THREADS,
                             f"{peak} threads at the peak, {baseline} before the flood")
        # The last command closed the window: the stored end goes.
        eventually(lambda: "debug_log_until" not in read_text(config_path(app.home)), what="the window removed")
        self.assert_link_stayed_up(app, link)


class BrokerOutage(AppConnectionCase):
    def test_offline_with_backoff_then_online_again_with_a_new_report(self):
        port = self.servers.broker("a")
        link = Link(self.servers, "a")
        app = self.start_app(port)
        app.start()
        app.wait_ready()
        link.connected()
        self.assertEqual(link.reply("settings"), expected_report(port))
        app.wait_event("app-connection-status", is_true)

        mark = app.mark()
        self.servers.stop("a")
        first = app.wait_log("state=ONLINE->OFFLINE kind=")
        self.assertIn(f"{IDENT} | [CONN] state=ONLINE->OFFLINE kind=", first)
        delay = int(re.search(r"retry_in=(\d+)s$", first).group(1))
        self.assertTrue(8 <= delay <= 12, first)  # 10 s +- 20 %
        app.wait_event("app-connection-status", is_false, since=mark)
        # The broker is gone: the next attempt fails too and waits twice as long.
        second = app.wait_log(lambda line: "[CONN] state=OFFLINE kind=io_ConnectionRefused" in line, timeout=40)
        delay = int(re.search(r"retry_in=(\d+)s$", second).group(1))
        self.assertTrue(16 <= delay <= 24, second)  # 20 s +- 20 %

        self.servers.restart("a")
        back = app.mark()
        self.assertEqual(link.connected(timeout=60), "")
        self.assertEqual(link.reply("settings"), expected_report(port))
        app.wait_event("app-connection-status", is_true, since=back)
        eventually(lambda: sum(f"{IDENT} | [CONN] state=OFFLINE->ONLINE cause=eventloop_poll_ok" in line
                               for line in app.log_lines()) == 2, what="the second OFFLINE->ONLINE line")
        link.command(90, {"name": "get_settings"})
        self.assertEqual(link.reply("settings/90/done"), expected_report(port))


def publish(topic, payload, properties=b"", property_length=None, qos=0):
    """A PUBLISH whose property block is given raw (its length too, when `property_length` is set)."""
    length = bytes([len(properties) if property_length is None else property_length])
    head = string(topic) + (b"\x00\x01" if qos else b"")
    return packet(0x30 | (qos << 1), head + length + properties + payload)


class MalformedPackets(AppConnectionCase):
    """A packet from the server that breaks MQTT 5's rules for its property
    block ends the link with an ERROR line before libmosquitto reads it; the
    application connects again and answers. Each row is its own process with
    its own scripted server, all running side by side (a reconnect waits out
    the 10 s backoff)."""

    COMMAND = b'{"name":"get_settings"}'
    UNKNOWN = b"\x01\x00"  # property length 1, identifier 0x00: not defined by MQTT 5

    # (name, CONNACK for the first connection or None, bytes sent once the link is up or None,
    #  the text of the ERROR line or None when the link must stay up)
    ROWS = [
        ("publish_unknown_property", None, publish("request/307", COMMAND, property_length=1, properties=b"\x00"),
         "err=malformed packet: PUBLISH property 0x00"),
        ("connack_unknown_property", packet(0x20, b"\x00\x00" + UNKNOWN), None,
         "err=malformed packet: CONNACK property 0x00"),
        ("puback_unknown_property", None, packet(0x40, b"\x7f\xff\x00" + UNKNOWN),
         "err=malformed packet: PUBACK property 0x00"),
        ("disconnect_unknown_property", None, packet(0xE0, b"\x00" + UNKNOWN),
         "err=malformed packet: DISCONNECT property 0x00"),
        ("property_length_past_the_packet", None, publish("request/307", COMMAND, property_length=0x40),
         "err=malformed packet: PUBLISH properties of 64 bytes run past the packet"),
        ("repeated_single_property", None,
         publish("request/307", COMMAND, properties=b"\x01\x01\x01\x01"),
         "err=malformed packet: PUBLISH property 0x01 appears twice"),
        ("well_formed_control", None,
         publish("request/307", COMMAND, properties=b"\x01\x01\x26\x00\x01k\x00\x01v\x26\x00\x01k\x00\x01w"),
         None),
    ]

    def test_a_malformed_property_block_ends_the_link_not_the_process(self):
        rows = []
        for name, connack, bad, error in self.ROWS:
            server = ScriptedMqtt(first_connack=connack)
            self.addCleanup(server.close)
            app = self.start_app(server.port)
            app.start()
            rows.append((name, server, bad, error, app))
        # Everything goes out first, so that the reconnects' backoffs run side by side.
        for name, server, bad, error, app in rows:
            with self.subTest(row=name):
                app.wait_ready()
                if bad is not None:
                    self.assertIsNotNone(server.wait_publish("settings", 30), "no first report")
                    server.send_raw(bad)
        for name, server, bad, error, app in rows:
            with self.subTest(row=name):
                self.check_row(name, server, error, app)

    def check_row(self, name, server, error, app):
        if error is None:
            report = server.wait_publish("settings/307/done")
            self.assertEqual(report, expected_report(server.port), "the well-formed command was not answered")
            self.assertEqual(server.connections, 1)
            self.assertFalse([text for text in app.log_lines() if "kind=unhandled" in text])
        else:
            line = app.wait_log(lambda text: f"{IDENT} | [CONN] state=" in text and error in text)
            self.assertIn(" ERROR ", line)
            self.assertRegex(line, r"state=(ONLINE->)?OFFLINE kind=unhandled err=.* retry_in=\d+s$")
            eventually(lambda: server.connections >= 2, timeout=40, what=f"{name}: the application connects again")
            eventually(lambda: server.count("settings") >= (1 if name.startswith("connack") else 2), timeout=30,
                       what=f"{name}: a report on the new link")
            server.send_raw(publish("request/308", self.COMMAND))
            self.assertIsNotNone(server.wait_publish("settings/308/done", 30),
                                 "the command on the new link was not answered")
            self.assertEqual(server.count("settings/307/done"), 0)
        self.assertIsNone(app.proc.poll(), f"the process ended: {app.stderr_lines()[-5:]}")
        self.assertFalse([text for text in app.log_lines() if "PANIC" in text])
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


class AssignedClientIdentifier(AppConnectionCase):
    """A server assigns a client identifier only to a client that sent an
    empty one, and ours never is: libmosquitto would refuse such a CONNACK
    without a reason ("A network protocol error occurred", again on every
    retry). The wire layer refuses it first with an ERROR line that names
    the property, and the connection loop goes on with its backoff."""

    def test_the_error_line_names_the_assigned_client_identifier(self):
        server = ScriptedMqtt(connack_properties=b"\x12" + string(b"assigned-by-server"))
        self.addCleanup(server.close)
        app = self.start_app(server.port)
        app.start()
        app.wait_ready()
        line = app.wait_log(lambda text: f"{IDENT} | [CONN] state=" in text and "assigned_client_identifier" in text)
        self.assertIn(" ERROR ", line)
        self.assertRegex(line, r"state=OFFLINE kind=unhandled err=protocol error: CONNACK carries "
                               r"assigned_client_identifier \(property 0x12\).* retry_in=\d+s$")
        self.assertFalse([text for text in app.log_lines() if "network protocol error" in text.lower()])
        self.assertIsNone(app.proc.poll(), f"the process ended: {app.stderr_lines()[-5:]}")
        self.assertFalse([text for text in app.log_lines() if "PANIC" in text])
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


class BurstThenTheLinkEnds(AppConnectionCase):
    """A server writes a burst of QoS 0 publishes in one write (more than the
    connection's event queue holds, so that reading pauses and resumes while
    the application takes them), and the link ends right behind it: the
    server closes, says DISCONNECT 0x8B first, or sends a malformed packet.
    The process lives, connects again and answers. One process and one
    scripted server per row, side by side (a reconnect waits out the 10 s
    backoff)."""

    COMMAND = b'{"name":"get_settings"}'
    SHUTTING_DOWN = packet(0xE0, b"\x8b\x00")
    MALFORMED = publish("request/309", COMMAND, property_length=1, properties=b"\x00")

    # (ending, bytes after the burst, the server closes afterwards, what the OFFLINE line says)
    ENDINGS = [
        ("close", b"", True, "kind=connection_aborted"),
        ("disconnect_0x8b", SHUTTING_DOWN, True, "kind=server_disconnect_ServerShuttingDown"),
        ("malformed", MALFORMED, False, "kind=unhandled err=malformed packet: PUBLISH property 0x00"),
    ]
    SIZES = [100, 1000, 5000]

    def rows(self):
        for e, (ending, tail, close, kind) in enumerate(self.ENDINGS):
            for s, size in enumerate(self.SIZES):
                # Commands and unknown topics alternate, so each ending and each size has both.
                commands = (e + s) % 2 == 0
                name = f"{ending}_after_{size}_{'commands' if commands else 'unknown_topics'}"
                yield name, size, commands, tail, close, kind

    @staticmethod
    def burst(size, commands):
        if commands:
            return b"".join(publish(f"request/{1000 + i}", BurstThenTheLinkEnds.COMMAND) for i in range(size))
        return b"".join(publish(f"unknown/{i}", b'{"n":%d}' % i) for i in range(size))

    def test_the_process_lives_and_the_link_comes_back(self):
        rows = []
        for name, size, commands, tail, close, kind in self.rows():
            server = ScriptedMqtt()
            self.addCleanup(server.close)
            app = self.start_app(server.port)
            app.start()
            rows.append((name, size, commands, tail, close, kind, server, app))
        # Every burst goes out first, so that the reconnects' backoffs run side by side.
        for name, size, commands, tail, close, kind, server, app in rows:
            with self.subTest(row=name):
                app.wait_ready()
                self.assertIsNotNone(server.wait_publish("settings", 30), "no first report")
                server.send_raw(self.burst(size, commands) + tail)
                if close:
                    server.end_client()
        for name, size, commands, tail, close, kind, server, app in rows:
            with self.subTest(row=name):
                self.check_row(name, kind, server, app)

    def check_row(self, name, kind, server, app):
        def offline():
            return [text for text in app.log_lines() if f"{IDENT} | [CONN] state=ONLINE->OFFLINE " in text]
        eventually(lambda: app.proc.poll() is not None or offline(), timeout=60, what=f"{name}: the link ends")
        self.assertIsNone(app.proc.poll(), f"{name}: the process ended ({app.proc.returncode}): "
                                           f"{app.stderr_lines()[-5:]}")
        self.assertIn(kind, offline()[0])
        eventually(lambda: app.proc.poll() is not None or server.connections >= 2, timeout=40,
                   what=f"{name}: the application connects again")
        self.assertIsNone(app.proc.poll(), f"{name}: the process ended ({app.proc.returncode}): "
                                           f"{app.stderr_lines()[-5:]}")
        eventually(lambda: server.count("settings") >= 2, timeout=30, what=f"{name}: a report on the new link")
        server.send_raw(publish("request/77", self.COMMAND))
        self.assertEqual(server.wait_publish("settings/77/done", 30), expected_report(server.port),
                         f"{name}: the command on the new link was not answered")
        self.assertIsNone(app.proc.poll(), f"{name}: the process ended: {app.stderr_lines()[-5:]}")
        self.assertFalse([text for text in app.log_lines() + app.stderr_lines() if "PANIC" in text])
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


class RepeatedLogLines(AppConnectionCase):
    """The log's budget through the real process and a scripted server. A person
    integrating a server sees every unsupported publish sent at a person's pace,
    each with its topic; a flood beyond the budget of its place and peer is
    counted, and what the log still owes when SIGTERM comes is written before the
    closing line. The bursts are divided for the test (KESTRUM_TEST_LOG_BURST_DIVISOR:
    4 KiB for the place in place of 256 KiB) so that a flood of a few thousand short
    lines goes past them and the place's pace (480,000 bytes a minute) is what it
    gets; the summaries' period stays a minute, so that only the exit writes the
    flood's count."""

    DIVISOR = 64
    ENV = {"KESTRUM_TEST_LOG_BURST_DIVISOR": str(DIVISOR)}
    PLACE_BURST = 256 * 1024 // DIVISOR
    PLACE_PACE = 480_000 / 60  # bytes a second
    LONGEST = 4096  # a line that takes the bucket below zero
    GAP = 0.4  # between two publishes of a person
    FLOOD = 5000
    CLOSED = "-== Application is closed by user ==-"

    def test_a_persons_pace_is_written_and_a_flood_is_counted_up_to_the_exit(self):
        server = ScriptedMqtt()
        self.addCleanup(server.close)
        app = self.start_app(server.port, env=self.ENV)
        app.start()
        app.wait_ready()
        self.assertIsNotNone(server.wait_publish("settings", 30), "no first report")

        def unsupported(prefix):
            return [line for line in app.log_lines()
                    if f"{IDENT} | unsupported publish topic={prefix}" in line and " repeated " not in line]

        # Five publishes the application does not take, each to another topic, a
        # person's pace apart: five WARN lines, each naming its topic.
        for n in range(5):
            if n:
                time.sleep(self.GAP)  # the sender's pace, not a wait for the application
            server.send_publish(f"integration/{n}", b'{"name":"try_me"}')
        eventually(lambda: len(unsupported("integration/")) >= 5, 30, "the five unsupported publishes")
        lines = unsupported("integration/")
        self.assertEqual([re.search(r"topic=(\S+)", line).group(1) for line in lines],
                         [f"integration/{n}" for n in range(5)])
        self.assertTrue(all(" WARN " in line for line in lines), lines)

        # A flood: written up to the place's burst and pace, counted beyond. A command
        # sent behind it on the same link is answered once every publish of the flood
        # was handled.
        started = time.monotonic()
        server.flood((f"flood/{n}", b"{}") for n in range(self.FLOOD))
        server.send_publish("request/77", b'{"name":"get_settings"}')
        self.assertIsNotNone(server.wait_publish("settings/77/done", 60), "the command behind the flood")
        took = time.monotonic() - started
        flood_lines = unsupported("flood/")
        written_bytes = sum(len(line.encode()) + 1 for line in flood_lines)
        allowed = self.PLACE_BURST + self.PLACE_PACE * took + self.LONGEST
        self.assertLessEqual(written_bytes, allowed, f"{len(flood_lines)} lines of the flood written in {took:.1f} s")
        self.assertLess(len(flood_lines), self.FLOOD, "the flood was not held back")
        self.assertFalse([line for line in app.log_lines() if "not written: unsupported publish topic" in line],
                         "a summary before its period ended")
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)

        # The count was owed: the exit wrote it, at the lines' level, with the first
        # and last topic held back, before the closing line.
        log = app.log_lines()
        summaries = [(i, line) for i, line in enumerate(log)
                     if "not written: unsupported publish topic;" in line]
        self.assertEqual(len(summaries), 1, summaries)
        at, summary = summaries[0]
        m = re.search(rf" WARN  \[app_connect\] {IDENT} repeated (\d+) times in \d+s, not written: "
                      rf"unsupported publish topic; first: {IDENT} \| unsupported publish topic=flood/(\d+) .*; "
                      rf"last: {IDENT} \| unsupported publish topic=flood/{self.FLOOD - 1} ", summary)
        self.assertIsNotNone(m, summary)
        self.assertEqual(len(unsupported("flood/")) + int(m.group(1)), self.FLOOD,
                         "every publish of the flood written or counted")
        closed = [i for i, line in enumerate(log) if self.CLOSED in line]
        self.assertEqual(len(closed), 1)
        self.assertLess(at, closed[0], "the count came after the closing line")


class AFloodThroughALineWithoutAKind(AppConnectionCase):
    """A server floods the one line that a publish with a non-UTF-8 user property
    writes, with topics of 8,000 bytes of non-ASCII text: the line names no kind
    of its own, so only the log's writer bounds it. Every line is cut to the
    bound, the log is valid UTF-8 with no raw control character (also for a
    command whose JSON carries raw bytes), the lines of the flood beyond the
    place's pace are counted, and the launch line stays in log.txt. Before, each
    publish wrote a line of about 32 KB and the flood rotated the history out."""

    FLOOD = 3000
    TOPIC = "\u00e9" * 4000  # 8,000 bytes of UTF-8
    NOT_UTF8 = b"\x26" + string(b"k") + string(b"\xff\xfe")  # a user property whose value is not UTF-8
    LAUNCHED = "-== Application is launched ==-"
    CLOSED = "-== Application is closed by user ==-"
    BOUND = 4096
    COMMAND = b'{"name":"get_settings"}'

    @staticmethod
    def folder_bytes(app):
        total = 0
        for root, _, files in os.walk(os.path.dirname(app.log_path)):
            total += sum(os.path.getsize(os.path.join(root, name)) for name in files)
        return total

    def test_every_line_is_bounded_and_the_history_stays(self):
        server = ScriptedMqtt()
        self.addCleanup(server.close)
        app = self.start_app(server.port)
        app.start()
        app.wait_ready()
        self.assertIsNotNone(server.wait_publish("settings", 30), "no first report")
        before = self.folder_bytes(app)

        # A command whose JSON breaks off at bytes that are not UTF-8.
        server.send_raw(publish("request/5", b'{"name":"x\xff\xfe"}'))
        app.wait_log("parsing JSON payload issue")

        flood = [publish(f"{self.TOPIC}/{n}", b"{}", properties=self.NOT_UTF8) for n in range(self.FLOOD)]
        for at in range(0, len(flood), 100):
            server.send_raw(b"".join(flood[at:at + 100]))
        server.send_raw(publish("request/77", self.COMMAND))
        self.assertIsNotNone(server.wait_publish("settings/77/done", 120), "the command behind the flood")
        grown = self.folder_bytes(app) - before
        self.assertLess(grown, 20_000_000, f"the log folder grew by {grown} bytes")

        with open(app.log_path, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-8")  # strict: every byte of the log is UTF-8
        lines = text.split("\n")
        self.assertEqual(lines[-1], "")
        self.assertIn(self.LAUNCHED, text, "the launch line was rotated out")
        long = [len(line.encode()) + 1 for line in lines if len(line.encode()) + 1 > self.BOUND]
        self.assertEqual(long, [], "lines over the bound")
        self.assertFalse([line for line in lines if re.search(r"[\x00-\x1f\x7f]", line)], "raw control characters")
        json_error = [line for line in lines if "parsing JSON payload issue" in line]
        self.assertIn('"x\\xff', json_error[0])  # the byte shown by its value
        flood_lines = [line for line in lines if "reason=property_not_utf8" in line]
        self.assertGreater(len(flood_lines), 0)
        self.assertTrue(all(re.search(r"\.\.\. \(\d+ bytes\)$", line) for line in flood_lines), flood_lines[0][-80:])
        self.assertLess(len(flood_lines), self.FLOOD, "the flood was not held back")

        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)
        log = app.log_lines()
        written = sum("reason=property_not_utf8" in line and " repeated " not in line for line in log)
        summaries = [(i, line) for i, line in enumerate(log)
                     if re.search(r" repeated \d+ times in \d+s, not written: lines logged at mqtt/client_link\.cpp:\d+;"
                                  r" first: .*reason=property_not_utf8", line)]
        self.assertEqual(len(summaries), 1, [line[:200] for _, line in summaries])
        at, summary = summaries[0]
        self.assertLessEqual(len(summary.encode()) + 1, self.BOUND)
        counted = int(re.search(r" repeated (\d+) times", summary).group(1))
        self.assertEqual(written + counted, self.FLOOD, "every publish of the flood written or counted")
        closed = [i for i, line in enumerate(log) if self.CLOSED in line]
        self.assertEqual(len(closed), 1)
        self.assertLess(at, closed[0])


class TheClosingLineIsTheLast(AppConnectionCase):
    """A burst of commands, a malformed packet that ends the link behind it,
    and SIGTERM while the replies are still failing: what the tasks report
    after the exit began is counted into the summaries before the closing
    line, or not written; the closing line (and the blank line after it) ends
    the log. Three processes side by side, as the timing varies."""

    ROWS = 3
    COMMAND = b'{"name":"get_settings"}'
    MALFORMED = publish("request/309", COMMAND, property_length=1, properties=b"\x00")
    CLOSED = "-== Application is closed by user ==-"

    def test_nothing_follows_the_closing_line(self):
        rows = []
        for _ in range(self.ROWS):
            server = ScriptedMqtt()
            self.addCleanup(server.close)
            app = self.start_app(server.port)
            app.start()
            rows.append((server, app))
        for server, app in rows:
            app.wait_ready()
            self.assertIsNotNone(server.wait_publish("settings", 30), "no first report")
        for server, app in rows:
            server.send_raw(b"".join(publish(f"request/{1000 + i}", self.COMMAND, qos=1) for i in range(500))
                            + self.MALFORMED)
        time.sleep(1)  # the scenario: the signal comes a second after the burst
        for server, app in rows:
            app.signal(signal.SIGTERM)
        for n, (server, app) in enumerate(rows):
            with self.subTest(row=n):
                self.assertEqual(app.wait_exit(), 0)
                log = app.log_lines()
                closing = [i for i, line in enumerate(log) if self.CLOSED in line]
                self.assertEqual(len(closing), 1, "one closing line")
                after = [line[:160] for line in log[closing[0] + 1:] if line]
                self.assertEqual(after, [], "lines after the closing line")
                self.assertEqual(log[-1], "", "the blank line after the closing line")


class ConnackAnnouncements(AppConnectionCase):
    """What the server announces in its CONNACK binds the application
    connection. One row per announcement: the real broker where a setting of
    its own makes it announce one (max_keepalive, max_qos, max_packet_size,
    max_inflight_messages), a scripted server otherwise. Each row is its own
    process with its own server, all side by side: the link stays up idle for
    several keep-alive periods and a command is answered, or the refusal is
    logged with its reason (and the link that the server then accepts
    answers). Where the server announces no keep-alive, our own is 5 s
    (KESTRUM_TEST_MQTT_KEEP_ALIVE_S), so that periods pass within seconds;
    where it does, ours is the usual 60 s."""

    OWN_KEEP_ALIVE = 5
    COMMAND = compact({"name": "get_settings"})
    # Keep-alive periods a row stays idle: PINGREQs the server answered.
    IDLE_PINGS = 2

    class Row:
        def __init__(self, name, broker=None, connack=b"", first_connack=None, idle_pings=None, kind=None,
                     own_keep_alive=True):
            self.name = name
            self.own_keep_alive = own_keep_alive  # False: our keep-alive stays 60 s
            self.broker = broker    # {setting: value} of the real broker, or None: a scripted server
            self.connack = connack  # the scripted server's CONNACK properties
            self.first_connack = first_connack
            self.idle_pings = idle_pings
            self.kind = kind        # what the row checks beyond the common part
            self.server = None
            self.link = None
            self.port = None
            self.app = None

        def pings(self, servers):
            if self.broker is None:
                return self.server.pings()
            return servers.log_count(self.name, f"Received PINGREQ from {IDENT}")

    def rows(self):
        S = ScriptedMqtt
        long_reference = "moved.example:1883/" + "x" * 981
        return [
            # A Server Keep Alive below ours: PINGREQs follow it, the broker keeps the link
            # (it takes 10 s and more), and so does a scripted server's 2 s.
            self.Row("server_keep_alive", broker={"max_keepalive": 10}, idle_pings=2, own_keep_alive=False),
            self.Row("server_keep_alive_short", connack=S.server_keep_alive(2), idle_pings=3, own_keep_alive=False),
            # A Server Keep Alive of 0: no keep-alive at all (checked after the others were idle).
            self.Row("server_keep_alive_zero", connack=S.server_keep_alive(0), kind="no_keep_alive"),
            # Maximum QoS 0: reports and replies go at QoS 0 (the broker drops a client that
            # publishes above it), one WARN per connection.
            self.Row("maximum_qos", broker={"max_qos": 0}, kind="qos0"),
            # Maximum Packet Size: a log chunk above it is refused, the server hears so.
            self.Row("maximum_packet_size", broker={"max_packet_size": 4096}, kind="packet_size"),
            # Receive Maximum 1: a burst of commands is answered one PUBACK at a time.
            self.Row("receive_maximum", broker={"max_inflight_messages": 1}, kind="burst"),
            self.Row("retain_available", connack=S.retain_available(False)),
            self.Row("topic_alias_maximum", connack=S.topic_alias_maximum(10)),
            # Refusals that point elsewhere: logged with the reason and the reference, not
            # followed: the next attempt goes to the configured server again.
            self.Row("use_another_server", first_connack=S.connack(0x9C, S.server_reference("other.example:1883")),
                     kind=("refused", "UseAnotherServer", '"other.example:1883"')),
            self.Row("server_moved", first_connack=S.connack(0x9D, S.server_reference(long_reference)),
                     kind=("refused", "ServerMoved", '"' + long_reference[:256] + '... (1000 bytes)"')),
            # Half a packet, then nothing (not even a PINGRESP), with a Server Keep Alive of 2:
            # the one PINGREQ left unanswered ends the link a keep-alive later.
            self.Row("half_packet_then_silence", connack=S.server_keep_alive(2), kind="silence",
                     own_keep_alive=False),
        ]

    def test_every_announcement_binds_the_link(self):
        rows = self.rows()
        for row in rows:
            if row.broker is None:
                row.server = ScriptedMqtt(connack_properties=row.connack, first_connack=row.first_connack)
                self.addCleanup(row.server.close)
                row.port = row.server.port
            else:
                row.port = self.servers.broker(row.name, settings=row.broker)
                row.link = Link(self.servers, row.name)
            env = {"KESTRUM_TEST_MQTT_KEEP_ALIVE_S": str(self.OWN_KEEP_ALIVE)} if row.own_keep_alive else {}
            row.app = self.start_app(row.port, env=env)
            if row.kind == "packet_size":
                self.write_old_noise(row.app)
            row.app.start()
        for row in rows:
            with self.subTest(row=row.name):
                row.app.wait_ready()
                if row.kind == "silence":
                    self.begin_silence(row)
        # The silent link first (its end is due two keep-alive periods after the silence);
        # the keep-alive of 0 last, once the others have been idle for their periods.
        for row in sorted(rows, key=lambda r: (r.kind != "silence", r.kind == "no_keep_alive")):
            with self.subTest(row=row.name):
                self.check_row(row, rows)

    @staticmethod
    def write_old_noise(app):
        """An hour-old log that compresses badly: a log upload's chunk is larger than 4 KiB."""
        stamp = (datetime.now() - timedelta(hours=1)).strftime("%Y-%m-%d %H:%M:%S") + ".123"
        noise = base64.b64encode(os.urandom(30_000)).decode()
        with open(os.path.join(app.home, "Documents", "vqt", "log.1.txt"), "w", encoding="utf-8") as f:
            f.write("".join(f"{stamp} DEBUG [app_lib] noise {noise[i:i + 96]}\n" for i in range(0, len(noise), 96)))

    # ---- the server's side of one row ----

    def report(self, row):
        if row.broker is None:
            return row.server.wait_publish("settings", 30)
        row.link.connected()
        return row.link.reply("settings")

    def command(self, row, request_id):
        if row.broker is None:
            row.server.send_raw(publish(f"request/{request_id}", self.COMMAND))
        else:
            row.link.command(request_id, {"name": "get_settings"})

    def answer(self, row, topic, timeout=30):
        if row.broker is None:
            return row.server.wait_publish(topic, timeout)
        return row.link.reply(topic, timeout)

    def reconnects(self, row):
        if row.broker is None:
            return row.server.connections - 1
        return self.servers.count(row.name, f"from/{IDENT}/$connected")

    # ---- checks ----

    def check_row(self, row, rows):
        if isinstance(row.kind, tuple):
            self.check_refusal(row, *row.kind[1:])
        elif row.kind == "silence":
            self.check_silence(row)
        else:
            self.check_idle_link(row, rows)
        app = row.app
        self.assertIsNone(app.proc.poll(), f"the process ended: {app.stderr_lines()[-5:]}")
        self.assertFalse([line for line in app.log_lines() if "PANIC" in line])
        if row.broker is None:
            # Nothing the application published asked to be retained or carried a
            # property (a topic alias among them).
            headers = row.server.headers()
            self.assertTrue(headers)
            self.assertEqual([h for h in headers if h[2] or h[3]], [])
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)

    def check_idle_link(self, row, rows):
        app = row.app
        self.assertEqual(self.report(row), expected_report(row.port))
        if row.kind == "no_keep_alive":
            # The other rows' servers answered their PINGREQs meanwhile: at least two of our
            # own keep-alive periods have passed here too, without a PINGREQ.
            for other in rows:
                if other is not row and other.idle_pings is None and other.kind in (None, "qos0", "burst", "packet_size"):
                    eventually(lambda: other.pings(self.servers) >= self.IDLE_PINGS, timeout=60,
                               what=f"{other.name}: {self.IDLE_PINGS} PINGREQs")
            self.assertEqual(row.server.pings(), 0, "PINGREQs with a Server Keep Alive of 0")
        else:
            want = row.idle_pings or self.IDLE_PINGS
            eventually(lambda: row.pings(self.servers) >= want, timeout=60,
                       what=f"{want} PINGREQs on an idle link")
        if row.kind == "burst":
            for request_id in range(40, 46):
                self.command(row, request_id)
            for request_id in range(40, 46):
                self.assertEqual(self.answer(row, f"settings/{request_id}/done"), expected_report(row.port))
        if row.kind == "packet_size":
            self.command_fetch_logs(row)
        if row.kind == "qos0":
            # Chunks confirmed without a PUBACK: written at QoS 0, nothing waits for more.
            row.link.command(36, {"name": "fetch_logs", "period": "1d"})
            done = json.loads(row.link.reply("logs/36/done"))
            self.assertEqual(sorted(done), ["chunks", "name", "size"], done)
            self.assertEqual(len(row.link.reply("logs/36/0")), done["size"])
        self.command(row, 31)
        self.assertEqual(self.answer(row, "settings/31/done"), expected_report(row.port))
        self.assertEqual(self.reconnects(row), 0, "the link was lost")
        if row.broker is not None:
            self.assertEqual(self.servers.count(row.name, f"from/{IDENT}/$disconnected"), 0)
        self.assertFalse([line for line in app.log_lines() if "state=ONLINE->OFFLINE" in line])
        dropped = [line for line in app.log_lines() if "publish dropped" in line]
        if row.kind == "packet_size":
            self.assertEqual(len(dropped), 1, dropped)
            self.assertIn("publish dropped topic=logs/32/0 err=Packet larger than supported by the server.", dropped[0])
        else:
            self.assertEqual(dropped, [])
        limited = [line for line in app.log_lines() if "[MQTT] status=qos_limited" in line]
        if row.kind == "qos0":
            self.assertEqual(len(limited), 1, limited)
            self.assertIn(" WARN ", limited[0])
            self.assertIn(f"{IDENT} | [MQTT] status=qos_limited maximum_qos=0: ", limited[0])
        else:
            self.assertEqual(limited, [])

    def command_fetch_logs(self, row):
        row.link.command(32, {"name": "fetch_logs", "period": "1d"})
        error = json.loads(row.link.reply("logs/32/done"))["error"]
        self.assertRegex(error, r"^log upload stopped at chunk 0 of 1: the publish was refused: ")
        self.assertIn("larger than supported by the server", error)
        self.assertEqual(self.servers.count(row.name, f"from/{IDENT}/logs/32/0"), 0)

    def check_refusal(self, row, reason, reference):
        app = row.app
        line = app.wait_log(f"{IDENT} | [MQTT] status=connection_refused code={reason} server_reference=")
        self.assertIn(" WARN ", line)
        self.assertTrue(line.endswith(f"server_reference={reference}"), line)
        app.wait_log(f"{IDENT} | [CONN] state=OFFLINE kind=conn_refused_{reason} retry_in=")
        # Not followed: the next attempt goes to the configured server, which accepts it.
        eventually(lambda: row.server.connections >= 2, timeout=40, what="the application connects again")
        self.assertIsNotNone(row.server.wait_publish("settings", 30), "no report on the accepted link")
        self.command(row, 33)
        self.assertEqual(self.answer(row, "settings/33/done"), expected_report(row.port))

    def begin_silence(self, row):
        self.assertEqual(self.report(row), expected_report(row.port))
        row.server.send_raw(publish("request/34", self.COMMAND)[:9])
        row.pings_answered = row.server.silence()

    def check_silence(self, row):
        app = row.app
        server = row.server
        line = app.wait_log(f"{IDENT} | [CONN] state=ONLINE->OFFLINE kind=", timeout=30)
        self.assertRegex(line, r"kind=await_ping_resp retry_in=\d+s$")
        self.assertEqual(server.pings(1) - row.pings_answered, 1, "PINGREQs on the silent link")
        eventually(lambda: server.connections >= 2, timeout=40, what="the application connects again")
        eventually(lambda: server.count("settings") >= 2, timeout=30, what="a report on the new link")
        self.command(row, 35)
        self.assertEqual(self.answer(row, "settings/35/done"), expected_report(row.port))
        self.assertEqual(server.count("settings/34/done"), 0)


class ShortServerKeepAlive(AppConnectionCase):
    """A Server Keep Alive of 1 s binds the client whatever its traffic: after
    commands every 0.7 s the link falls silent, and the next packet of the
    client (its PINGREQ) must reach the server within one and a half
    keep-alives of the last one, as it must all along, or a broker drops the
    client. libmosquitto counts its keep-alive in whole seconds of the
    monotonic clock, so when a check that wakes on a tick of its own comes
    matters: the server answers CONNECT late in a second of that clock (the
    client's ticks then fall there), and the silence of each round begins at
    another point of a second, early in one first (a tick late in the same
    second then finds nothing due yet)."""

    COMMAND = compact({"name": "get_settings"})
    KEEP_ALIVE = 1
    PERIOD = 0.7
    COMMANDS = 4                       # per round, PERIOD apart
    SILENT_PINGS = 3                   # PINGREQs the silence of each round lasts
    LAST_COMMAND_AT = (0.05, 0.3, 0.55, 0.8)  # the point of a second at which a round's last command goes
    CONNACK_AT = 0.8
    LONGEST_GAP = 1.5 * KEEP_ALIVE

    @staticmethod
    def until(phase, at_least):
        """The first instant of time.monotonic() at least `at_least` from now whose
        fraction of a second is `phase`."""
        earliest = time.monotonic() + at_least
        return earliest + (phase - earliest) % 1.0

    @staticmethod
    def sleep_until(instant):
        """The pace of the traffic (not a wait for something to happen)."""
        while (left := instant - time.monotonic()) > 0:
            time.sleep(min(left, 0.05))

    def test_no_gap_between_the_clients_packets_above_one_and_a_half_keep_alives(self):
        server = ScriptedMqtt(connack_properties=ScriptedMqtt.server_keep_alive(self.KEEP_ALIVE),
                              connack_delay=lambda: (self.CONNACK_AT - time.monotonic()) % 1.0)
        self.addCleanup(server.close)
        app = self.start_app(server.port)
        app.start()
        app.wait_ready()
        self.assertEqual(server.wait_publish("settings", 30), expected_report(server.port))
        request_id = 100
        for phase in self.LAST_COMMAND_AT:
            last = self.until(phase, 0.5 + self.PERIOD * (self.COMMANDS - 1))
            for k in range(self.COMMANDS):
                self.sleep_until(last - self.PERIOD * (self.COMMANDS - 1 - k))
                request_id += 1
                server.send_publish(f"request/{request_id}", self.COMMAND)
                self.assertIsNotNone(server.wait_publish(f"settings/{request_id}/done", 10),
                                     f"no answer to command {request_id}")
            pings = server.pings()
            eventually(lambda: server.pings() >= pings + self.SILENT_PINGS, timeout=15,
                       what=f"{self.SILENT_PINGS} PINGREQs in the silence after a command at {phase} s of a second")
        arrivals = server.arrivals()
        self.assertEqual(server.connections, 1, "the link was lost")
        # From the first packet after CONNECT (the server itself took its time to answer that).
        times = [at for at, kind in arrivals if kind != 1]
        self.assertGreater(len(times), self.COMMANDS * len(self.LAST_COMMAND_AT) + 2 * len(self.LAST_COMMAND_AT))
        gaps = [(later - earlier, earlier) for earlier, later in zip(times, times[1:])]
        longest, after = max(gaps)
        self.assertLessEqual(longest, self.LONGEST_GAP,
                             f"a gap of {longest:.2f} s between the client's packets, after one read at "
                             f"{after % 1.0:.2f} s of a second; all gaps above 1 s: "
                             f"{[round(g, 2) for g, _ in gaps if g > 1.0]}")
        self.assertIsNone(app.proc.poll(), f"the process ended: {app.stderr_lines()[-5:]}")
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


class TlsPort(AppConnectionCase):
    """Port 8883 is TLS or nothing, through the real start-up: the trusted
    certificates are those OpenSSL's default paths name (SSL_CERT_FILE,
    SSL_CERT_DIR), read once per process. Takes the lock tcp_8883."""

    def tls_app(self, env):
        app = HeadlessApp(start=False, env=env)
        self.addCleanup(app.cleanup)
        write_config_text(app.home, config_text(0).replace('"127.0.0.1:0"', '"localhost:8883"'))
        app.start()
        app.wait_ready()
        return app

    def stop_app(self, app):
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)

    def test_port_8883_never_goes_plain_and_trusts_what_ssl_cert_file_names(self):
        no_certs = tempfile.mkdtemp(prefix="kestrum-no-certs-")
        self.addCleanup(shutil.rmtree, no_certs, True)
        missing_store = {"SSL_CERT_FILE": os.path.join(no_certs, "none.pem"),
                         "SSL_CERT_DIR": os.path.join(no_certs, "none")}

        # No trusted certificate at all, and a server that takes plain MQTT
        # on 8883: one ERROR line for the TLS configuration, then TLS
        # failures retried with the backoff, and never a connection.
        self.servers.broker("plain", plain_8883=True)
        app = self.tls_app(missing_store)
        failed = app.wait_log("[CONN] state=OFFLINE kind=unhandled err=TLS is unavailable for port 8883")
        self.assertIn(" ERROR ", failed)
        self.assertRegex(failed, r"retry_in=\d+s$")
        built = [line for line in app.log_lines()
                 if "[CONN] building the TLS configuration failed (system certificates)" in line]
        self.assertEqual(len(built), 1, built)
        self.stop_app(app)
        self.assertEqual(self.servers.count("plain", f"from/{IDENT}/$connected"), 0)
        self.servers.stop("plain")

        # A TLS server whose CA is not trusted: certificate failures, never a connection.
        self.servers.broker("tls", tls=True)
        ca, other_ca = self.servers.certs("tls")
        app = self.tls_app({"SSL_CERT_FILE": other_ca, "SSL_CERT_DIR": no_certs})
        failed = app.wait_log("[CONN] state=OFFLINE kind=unhandled err=TLS error: certificate verify failed")
        self.assertIn(" ERROR ", failed)
        self.stop_app(app)
        self.assertEqual(self.servers.count("tls", f"from/{IDENT}/$connected"), 0)

        # The test CA through SSL_CERT_FILE: connected over TLS, commands answered.
        link = Link(self.servers, "tls")
        app = self.tls_app({"SSL_CERT_FILE": ca, "SSL_CERT_DIR": no_certs})
        self.assertEqual(link.connected(), "")
        self.assertEqual(json.loads(link.reply("settings"))["server"], {"host": "localhost:8883"})
        link.command(7, {"name": "get_settings"})
        link.reply("settings/7/done")
        self.assertFalse([line for line in app.log_lines() if "TLS configuration failed" in line])
        self.stop_app(app)


if __name__ == "__main__":
    unittest.main(verbosity=2)
