#!/usr/bin/env python3
"""The self-update end to end, on kestrum-headless-update: a program installed
as <prefix>/versions/0.8.2 with <prefix>/current pointing at it checks the
loopback release server, downloads a signed 0.8.3 package, runs the shutdown
cleanup, switches `current` and restarts into 0.8.3 under the same process id;
a package with one flipped byte is refused and nothing changes. The program
is linked to a test broker: the restarted version connects to it again and
reports itself as 0.8.3.

kestrum-headless-update has the TEST-ONLY public key of
tests/fixtures/update-key and the manifest URL http://127.0.0.1:PORT/latest.json
compiled in (PORT: $KESTRUM_UPDATE_TEST_PORT, locked by CTest). It runs as the
version that a VERSION file next to it names."""
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "harness"))
from app_config import IDENT, write_config  # noqa: E402
from headless import HeadlessApp  # noqa: E402
from mqtt_servers import MqttServers  # noqa: E402
from session_servers import READER_NAMES, SessionServers  # noqa: E402

BINARY = os.environ.get("KESTRUM_HEADLESS_UPDATE")
PORT = int(os.environ.get("KESTRUM_UPDATE_TEST_PORT", "0"))
KEY = os.path.join(REPO, "tests", "fixtures", "update-key", "test-only-update-key.sec")
SERVER = os.path.join(REPO, "tests", "support", "update_server.py")
EXE = "kestrum-headless-update"
PACKAGE = "kestrum-0.8.3.tar.gz"
NOTICE = "Version 0.8.3 is available. Install it now? The application will restart."
# The shell's exit code of a restart request.
RESTART_CODE = 2147483647
# Generous: the package is the whole test executable, extracted and synced to disk.
INSTALL_TIMEOUT = 90


def reported_version(servers):
    """The application version of the next settings report on the broker, or None."""
    payload = servers.wait("a", f"from/{IDENT}/settings", INSTALL_TIMEOUT)
    return None if payload is None else json.loads(payload)["app_info"]["version"]


def banner(version):
    return f"-== Application is launched ==- (version: {version}, "


def index_of(lines, needle, start=0):
    for i in range(start, len(lines)):
        if needle in lines[i]:
            return i
    raise AssertionError(f"no log line with {needle!r} after line {start}:\n" + "\n".join(lines[-30:]))


class UpdateRig:
    """An installed 0.8.2, a signed 0.8.3 package and the release server.

    flip_byte: serve the package with one byte changed after signing."""

    def __init__(self, flip_byte=False):
        self.root = tempfile.mkdtemp(prefix="kestrum-update-")
        self.prefix = os.path.join(self.root, "app")
        self.www = os.path.join(self.root, "www")
        self.server = None
        try:
            self._install_old()
            self._publish_new(flip_byte)
            self._start_server()
        except BaseException:
            self.cleanup()
            raise

    @property
    def program(self):
        return os.path.join(self.prefix, "current", EXE)

    def current(self):
        return os.readlink(os.path.join(self.prefix, "current"))

    def _program_folder(self, folder, version):
        os.makedirs(folder)
        shutil.copy2(BINARY, os.path.join(folder, EXE))
        with open(os.path.join(folder, "VERSION"), "w", encoding="utf-8") as f:
            f.write(version + "\n")

    def _install_old(self):
        self._program_folder(os.path.join(self.prefix, "versions", "0.8.2"), "0.8.2")
        os.symlink(os.path.join("versions", "0.8.2"), os.path.join(self.prefix, "current"))

    def _publish_new(self, flip_byte):
        folder = os.path.join(self.root, "build-0.8.3")
        self._program_folder(folder, "0.8.3")
        os.makedirs(self.www)
        package = os.path.join(self.root, PACKAGE)
        with tarfile.open(package, "w:gz") as tar:
            for name in (EXE, "VERSION"):
                tar.add(os.path.join(folder, name), arcname=name)
        signature = package + ".minisig"
        subprocess.run(["minisign", "-S", "-s", KEY, "-m", package, "-x", signature,
                        "-t", f"timestamp:1765843200 file:{PACKAGE}"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(package, "rb") as f:
            data = bytearray(f.read())
        if flip_byte:
            data[len(data) // 2] ^= 0x01
        with open(os.path.join(self.www, PACKAGE), "wb") as f:
            f.write(data)
        with open(signature, encoding="utf-8") as f:
            minisig = f.read()
        manifest = {
            "version": "0.8.3",
            "notes": "Process test release",
            "pub_date": "2026-12-16T00:00:00Z",
            "platforms": {
                f"linux-{platform.machine()}": {
                    "url": f"http://127.0.0.1:{PORT}/{PACKAGE}",
                    "signature": minisig,
                },
            },
        }
        with open(os.path.join(self.www, "latest.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f)

    def _start_server(self):
        self.server = subprocess.Popen([sys.executable, SERVER, self.www, str(PORT)], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.server.stdout.readline().decode().strip()
        if line != str(PORT):
            self.server.kill()
            _, err = self.server.communicate(timeout=10)
            raise AssertionError(f"the release server did not start on port {PORT}: {err.decode(errors='replace')}")

    def cleanup(self):
        if self.server is not None:
            self.server.stdin.close()
            self.server.terminate()
            self.server.wait(timeout=10)
            self.server.stdout.close()
            self.server.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False


class SelfUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BINARY or not PORT:
            raise AssertionError("set KESTRUM_HEADLESS_UPDATE and KESTRUM_UPDATE_TEST_PORT (ctest does)")

    def check_finds_0_8_3(self, app):
        mark = app.mark()
        result = app.call("check_updates_now", timeout=INSTALL_TIMEOUT)
        self.assertEqual(list(result.items()), [("status", "update_available"), ("version", "0.8.3")])
        notice = app.wait_event("global-notification", since=mark)
        self.assertEqual(list(notice.items()), [("notification_type", "update"), ("message", NOTICE)])

    def test_install_switches_current_and_restarts_as_the_new_version(self):
        with UpdateRig() as rig, MqttServers() as servers, \
                HeadlessApp(binary=rig.program, start=False) as app:
            write_config(app.home, servers.broker("a"), cards={})
            app.start()
            app.wait_ready()
            app.wait_log(banner("0.8.2"))
            self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/$connected", INSTALL_TIMEOUT))
            self.assertEqual(reported_version(servers), "0.8.2")
            self.check_finds_0_8_3(app)

            pid = app.pid
            mark = app.mark()
            command_id = app.send_command("install_update")
            # The cleanup's progress ends in "installing"; then the program is
            # replaced by the new version, which connects again.
            app.wait_event("app-shutdown", payload={"phase": "installing"}, since=mark, timeout=INSTALL_TIMEOUT)
            app.wait_for(lambda m: m.get("type") == "ready" and app.connections == 2, since=mark,
                         timeout=INSTALL_TIMEOUT, what="the restarted program's ready")
            self.assertEqual(app.pid, pid)
            self.assertIsNone(app.proc.poll())
            phases = [p["phase"] for p in app.events("app-shutdown", since=mark) if p is not None]
            self.assertEqual(phases, ["indicators", "connections", "installing"])
            # The restart replaces the process before the command can answer;
            # an answer, if one ever comes first, is null.
            for reply in app.find({"type": "reply", "id": command_id}):
                self.assertEqual(reply, {"type": "reply", "id": command_id, "ok": True, "value": None})

            self.assertEqual(rig.current(), os.path.join("versions", "0.8.3"))
            with open(os.path.join(rig.prefix, "versions", "0.8.3", "VERSION"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "0.8.3\n")
            self.assertTrue(os.path.isfile(os.path.join(rig.prefix, "versions", "0.8.2", EXE)), "old version kept")
            self.assertEqual(sorted(os.listdir(rig.prefix)), ["current", "versions"], "no install leftovers")

            app.wait_log(banner("0.8.3"))
            # The cleanup closed the link; the new version opens it again.
            self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/$disconnected", INSTALL_TIMEOUT))
            self.assertIsNotNone(servers.wait("a", f"from/{IDENT}/$connected", INSTALL_TIMEOUT))
            self.assertEqual(reported_version(servers), "0.8.3")
            lines = app.log_lines()
            installed = index_of(lines, "[UPDATER] phase=install status=installed action=restart")
            # The restart takes the shell's way out: the restart request goes
            # ahead, the final exit event writes the closing line, then the
            # new version starts.
            closed = index_of(lines, "INFO  [app_lib] -== Application is closed by user ==-", installed)
            index_of(lines, banner("0.8.3"), closed)
            self.assertLess(index_of(lines, banner("0.8.2")), installed)
            first_run = app.messages[:app.messages.index({"type": "exit", "code": RESTART_CODE}) + 1]
            self.assertIn({"type": "exit_requested", "code": RESTART_CODE, "allowed": True}, first_run[mark:])

            # The new program knows itself as 0.8.3: the same release is no update.
            again = app.call("check_updates_now", timeout=INSTALL_TIMEOUT)
            self.assertEqual(again, {"status": "up_to_date", "version": "0.8.3"})

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)
            self.assertEqual(app.stderr_lines(), [], "no panic or logger failure in either version")

    def test_a_package_with_a_flipped_byte_is_refused_and_nothing_changes(self):
        with UpdateRig(flip_byte=True) as rig, HeadlessApp(binary=rig.program) as app:
            app.wait_ready()
            self.check_finds_0_8_3(app)

            mark = app.mark()
            reply = app.command("install_update", timeout=INSTALL_TIMEOUT)
            self.assertEqual(reply["ok"], False)
            self.assertEqual(reply["error"], "the update package's signature does not verify")
            app.wait_log("ERROR [updater] [UPDATER] phase=install status=failed "
                         "err=the update package's signature does not verify")

            self.assertEqual(rig.current(), os.path.join("versions", "0.8.2"))
            self.assertEqual(os.listdir(os.path.join(rig.prefix, "versions")), ["0.8.2"])
            self.assertEqual(sorted(os.listdir(rig.prefix)), ["current", "versions"])
            # Refused before the cleanup: nothing was stopped, the program runs on.
            self.assertEqual(app.events("app-shutdown", since=mark), [])
            self.assertIsNone(app.call("get_shutdown_state"))
            self.assertIsNone(app.proc.poll())
            self.assertEqual(app.connections, 1)

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)


CARD = "COM0000000000001"
ICCID = "0102030405060708"


class UpdateWhileACardAuthenticates(unittest.TestCase):
    """The install as the application wires it: a reader card in the middle of
    a remote authentication (a card request a moment ago, its row saying
    "authentication") postpones the install before anything is stopped."""

    @classmethod
    def setUpClass(cls):
        if not BINARY or not PORT or not os.environ.get("VQT_SESSION_DRIVER"):
            raise AssertionError("set KESTRUM_HEADLESS_UPDATE, KESTRUM_UPDATE_TEST_PORT and VQT_SESSION_DRIVER "
                                 "(ctest does)")

    def ask(self, servers, request_id, request):
        servers.send(CARD, f"request/{request_id}", json.dumps(request))
        reply = servers.wait(f"from/{CARD}/response/{request_id}", 30)
        self.assertIsNotNone(reply, f"no reply to request {request_id}")
        return json.loads(reply)

    def test_install_is_refused_while_a_reader_card_authenticates(self):
        with UpdateRig() as rig, SessionServers() as servers, \
                HeadlessApp(binary=rig.program, start=False, pcsc=True) as app:
            write_config(app.home, servers.port, {CARD: (ICCID, "Company card")})
            servers.card(0, ICCID)
            app.start()
            app.wait_ready()
            servers.insert(0)
            self.assertEqual(servers.wait(f"from/{CARD}/status", 30), "{}")
            servers.send(CARD, "status", '{"served":true}')
            app.wait_log(f"{CARD} | [CONN] status=served")

            # The server starts an authentication and exchanges an APDU: the
            # reader's row says "authentication" and the card request is recent.
            self.assertIn("payload", self.ask(servers, 1, {"finish": False, "payload": ""}))
            self.assertEqual(self.ask(servers, 2, {"finish": False, "payload": "00A4020C020002"}),
                             {"payload": "9000"})
            app.wait_event("global-cards-sync", payload={"reader_name": READER_NAMES[0], "card_number": CARD,
                                                         "authentication": True})
            self.assertEqual(app.call("check_updates_now", timeout=INSTALL_TIMEOUT),
                             {"status": "update_available", "version": "0.8.3"})

            mark = app.mark()
            reply = app.command("install_update", timeout=INSTALL_TIMEOUT)
            self.assertFalse(reply["ok"], reply)
            refused = re.fullmatch(r"a card authentication is in progress; retry in (\d+) seconds", reply["error"])
            self.assertIsNotNone(refused, reply["error"])
            self.assertTrue(0 < int(refused.group(1)) <= 60, reply["error"])
            app.wait_log("INFO  [updater] [UPDATER] phase=install status=postponed reason=card_activity "
                         "unattended=false quiet_secs=")

            # Refused before the download: nothing was stopped, the session
            # serves the card on, nothing was installed.
            self.assertEqual(app.events("app-shutdown", since=mark), [])
            self.assertIsNone(app.call("get_shutdown_state"))
            self.assertEqual(self.ask(servers, 3, {"finish": False, "payload": "00B0000108"}),
                             {"payload": ICCID.lower() + "9000"})
            self.assertEqual(rig.current(), os.path.join("versions", "0.8.2"))
            self.assertEqual(os.listdir(os.path.join(rig.prefix, "versions")), ["0.8.2"])
            self.assertFalse(any("status=downloading progress" in line or "status=downloaded" in line
                                 for line in app.log_lines()))
            self.assertIsNone(app.proc.poll())
            self.assertEqual(app.connections, 1)

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
