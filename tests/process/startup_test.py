#!/usr/bin/env python3
"""The real start-up in kestrum-headless: state re-sent on "frontend-loaded",
the orderly exit on signals, and a configuration that recovers."""
import glob
import os
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from app_config import config_path, write_config_text  # noqa: E402
from headless import HeadlessApp  # noqa: E402

CONFIG = """\
name: Kestrum
version: "0.8.2"
description: ""
ident: VQT1734000000001
server:
  host: "127.0.0.1:9"
cards:
  DRV0000000000002:
    iccid: "0102030405060708"
    name: Second
  DRV0000000000001:
    iccid: ""
    name: First
"""


def write_config(home, text=CONFIG):
    write_config_text(home, text)


def index_of(lines, needle, start=0):
    for i in range(start, len(lines)):
        if needle in lines[i]:
            return i
    raise AssertionError(f"no log line with {needle!r} after line {start}:\n" + "\n".join(lines[-30:]))


class StartUp(unittest.TestCase):
    def test_frontend_loaded_resends_the_state_in_order(self):
        with HeadlessApp(start=False, env={"VQT_LOG": "debug"}) as app:
            write_config(app.home)
            app.start()
            app.wait_ready()
            app.wait_log("Config initialized successfully.")
            banner = app.wait_log("-== Application is launched ==- (version: 0.8.2, log level: debug)")
            self.assertIn(" INFO  [logger] ", banner)

            mark = app.mark()
            app.page_event("frontend-loaded", {"message": "Hello from frontend!"})
            app.wait_event("app-connection-status", since=mark)
            sent = [m for m in app.messages[mark:] if m.get("type") == "event"]
            names = [m["event"] for m in sent]
            # Server settings, card records (in card-number order), then the connection state.
            self.assertEqual(names[:4], ["global-config-server", "global-card-config-updated",
                                         "global-card-config-updated", "app-connection-status"], names)
            self.assertEqual(sent[0]["payload"]["ident"], "VQT1734000000001")
            self.assertNotIn("password", sent[0]["payload"])
            self.assertEqual([m["payload"]["card_number"] for m in sent[1:3]],
                             ["DRV0000000000001", "DRV0000000000002"])
            self.assertEqual(sent[2]["payload"]["content"]["iccid"], "0102030405060708")
            self.assertIs(sent[3]["payload"], False)
            # No access notice: both the log and the configuration are fine.
            self.assertFalse([m for m in sent if m["event"] == "global-notification"])
            app.wait_log('frontend-loaded: payload="{\\"message\\":\\"Hello from frontend!\\"}"')

            # A reload re-sends everything again.
            again = app.mark()
            app.page_event("frontend-loaded", {})
            app.wait_event("app-connection-status", since=again)
            self.assertEqual(len(app.events("global-card-config-updated", since=again)), 2)

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)

    def test_minimized_under_a_tray_creates_the_window_hidden(self):
        # Created hidden, not shown and hidden again: a window that is never
        # shown never starts the web engine. Only the exact flag counts, and
        # only with a tray; otherwise the window is shown so the app stays reachable.
        cases = [
            (["--minimized"], True, False),
            (["--minimized"], False, True),
            (["--Minimized"], True, True),
            (["--minimized=1"], True, True),
            ([], True, True),
        ]
        for args, tray, visible in cases:
            with self.subTest(args=args, tray=tray):
                with HeadlessApp(args=args, tray=tray) as app:
                    app.wait_ready()
                    created = app.find({"type": "window", "action": "create", "label": "main"})
                    self.assertEqual(len(created), 1)
                    self.assertIs(created[0]["visible"], visible)
                    self.assertEqual(app.window_actions(), ["create"])
                    app.signal(signal.SIGTERM)
                    self.assertEqual(app.wait_exit(), 0)

    def test_sigterm_runs_the_orderly_exit(self):
        with HeadlessApp() as app:
            app.wait_ready()
            mark = app.mark()
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)
            lines = app.log_lines()
            request = index_of(lines, "[SHUTDOWN] phase=request signal=SIGTERM")
            begin = index_of(lines, "[SHUTDOWN] phase=begin slots=0 estimated_ms=500", request)
            index_of(lines, "-== Application is closed by user ==-", begin)
            self.assertEqual(lines[-1], "", "the last log line ends with an empty line")
            # The window is shown for the cleanup, which reports its phases.
            self.assertIn("show", app.window_actions(since=mark))
            phases = [p["phase"] for p in app.events("app-shutdown", since=mark)]
            self.assertEqual(phases, ["indicators", "connections"])
            allowed = [m["allowed"] for m in app.messages[mark:] if m.get("type") == "exit_requested"]
            self.assertEqual(allowed, [False, True])

    def test_signals_back_to_back_give_one_shutdown(self):
        with HeadlessApp() as app:
            app.wait_ready()
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGTERM):
                os.kill(app.pid, sig)
            self.assertEqual(app.wait_exit(), 0)
            lines = app.log_lines()
            self.assertEqual(sum("[SHUTDOWN] phase=request" in l for l in lines), 1, "\n".join(lines))
            self.assertEqual(sum("[SHUTDOWN] phase=begin" in l for l in lines), 1)
            self.assertEqual(sum("-== Application is closed by user ==-" in l for l in lines), 1)

    def test_unavailable_configuration_recovers_on_a_kick(self):
        with HeadlessApp(start=False) as app:
            # A folder where the file should be: the configuration cannot be read.
            blocker = os.path.join(app.home, "Documents", "vqt", "config.yaml")
            os.makedirs(blocker)
            app.start()
            app.wait_ready()
            app.wait_log("Failed to initialize config: ")
            notice = app.wait_event("global-notification", payload={"notification_type": "access"})
            self.assertIn("config.yaml", notice["message"])

            os.rmdir(blocker)
            mark = app.mark()
            app.page_event("frontend-loaded", {})
            # The kick makes the retry try at once instead of after 5 s.
            app.wait_event("global-notification", payload={"notification_type": "access_restored"}, since=mark,
                           timeout=4)
            app.wait_log("[CONFIG] status=recovered attempt=1")
            self.assertTrue(os.path.isfile(blocker))

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)


class DamagedConfiguration(unittest.TestCase):
    """A config.yaml that is not entirely YAML text (a NUL byte, a UTF-16 file
    without a byte-order mark) is unreadable: it is kept as a 0600 backup and
    what reads is salvaged, instead of a silently truncated configuration."""

    CASES = [
        # (name, the bytes of config.yaml)
        ("a NUL inside a value", CONFIG.replace("name: Kestrum", "name: Kes\0trum").encode()),
        ("a NUL run after an unclean shutdown", CONFIG.encode() + b"\0" * 512),
        ("UTF-16 without a byte-order mark", CONFIG.encode("utf-16-le")),
        ("UTF-16 big-endian without a byte-order mark", CONFIG.encode("utf-16-be")),
    ]

    def test_damaged_files_are_backed_up_and_salvaged(self):
        for name, raw in self.CASES:
            with self.subTest(name), HeadlessApp(start=False) as app:
                path = config_path(app.home)
                os.makedirs(os.path.dirname(path))
                with open(path, "wb") as f:
                    f.write(raw)
                app.start()
                app.wait_ready()
                # The start-up reads the file before it reports ready.
                failed = app.wait_log("Config parse failed (", timeout=5)
                self.assertIn("not valid YAML text", failed)
                app.wait_log("Config initialized successfully.")

                backups = glob.glob(path + ".corrupt.*")
                self.assertEqual(len(backups), 1, backups)
                with open(backups[0], "rb") as f:
                    self.assertEqual(f.read(), raw, "the backup holds the file as it was")
                self.assertEqual(stat.S_IMODE(os.stat(backups[0]).st_mode), 0o600)
                with open(path, "rb") as f:
                    rewritten = f.read()
                self.assertNotIn(b"\0", rewritten)
                self.assertIn(b"DRV0000000000001", rewritten)

                # The salvage kept the identity, the server and both cards.
                mark = app.mark()
                app.page_event("frontend-loaded", {})
                app.wait_event("app-connection-status", since=mark)
                server = app.events("global-config-server", since=mark)[0]
                self.assertEqual(server["ident"], "VQT1734000000001")
                self.assertEqual(server["host"], "127.0.0.1:9")
                cards = sorted(e["card_number"] for e in app.events("global-card-config-updated", since=mark))
                self.assertEqual(cards, ["DRV0000000000001", "DRV0000000000002"])

                app.signal(signal.SIGTERM)
                self.assertEqual(app.wait_exit(), 0)


class ConfigurationReadLimits(unittest.TestCase):
    """Only a regular file of at most 4 MiB is read: a FIFO blocked the start
    for good and /dev/zero aborted it; neither is read now, and the start goes
    on without a configuration (the access notice, then the retries)."""

    def test_special_files_are_refused_and_the_start_goes_on(self):
        cases = [
            ("a FIFO", lambda p: os.mkfifo(p, 0o600), "is a FIFO"),
            ("a link to /dev/zero", lambda p: os.symlink("/dev/zero", p), "is a character device"),
        ]
        for name, make, kind in cases:
            with self.subTest(name), HeadlessApp(start=False) as app:
                path = config_path(app.home)
                os.makedirs(os.path.dirname(path))
                make(path)
                app.start()
                app.wait_ready()
                line = app.wait_log("Failed to initialize config: ", timeout=5)
                self.assertIn(f'not a regular file: "{path}" {kind}', line)
                app.wait_event("global-notification", payload={"notification_type": "access"})
                self.assertFalse(stat.S_ISREG(os.lstat(path).st_mode), "left as it was")
                self.assertEqual(glob.glob(path + ".corrupt.*"), [])
                app.signal(signal.SIGTERM)
                self.assertEqual(app.wait_exit(), 0)

    def test_a_file_past_the_size_limit_is_moved_aside_and_salvaged(self):
        with HeadlessApp(start=False) as app:
            raw = CONFIG.encode() + (b"# " + b"-" * 1000 + b"\n") * 5000
            write_config_text(app.home, raw.decode())
            path = config_path(app.home)
            app.start()
            app.wait_ready()
            app.wait_log("Config parse failed (file larger than 4194304 bytes)", timeout=5)
            app.wait_log("Config initialized successfully.")
            backups = glob.glob(path + ".corrupt.*")
            self.assertEqual(len(backups), 1, backups)
            with open(backups[0], "rb") as f:
                self.assertEqual(f.read(), raw)
            self.assertEqual(stat.S_IMODE(os.stat(backups[0]).st_mode), 0o600)
            self.assertLess(os.path.getsize(path), 10000)
            mark = app.mark()
            app.page_event("frontend-loaded", {})
            app.wait_event("app-connection-status", since=mark)
            self.assertEqual(app.events("global-config-server", since=mark)[0]["ident"], "VQT1734000000001")
            self.assertEqual(len(app.events("global-card-config-updated", since=mark)), 2)
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(), 0)


class FullDiskAtStart(unittest.TestCase):
    """An unreadable config.yaml on a full disk: the backup copy fails, so the
    file is moved to its backup name, and the repair cannot be saved either.
    The file must come back to its place; once there is space again the
    repair keeps the ident, the server and the cards (it started over with a
    new ident and the built-in server)."""

    def test_the_ident_and_the_server_survive_a_full_disk(self):
        with HeadlessApp(start=False) as app:
            folder = os.path.dirname(config_path(app.home))
            os.makedirs(folder)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", folder],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if mounted.returncode != 0:
                self.skipTest("a small tmpfs cannot be mounted here (needs root): " + mounted.stdout.strip())
            try:
                self._run(app, folder)
            finally:
                if app.proc is not None and app.proc.poll() is None:
                    app.proc.kill()
                    app.proc.wait(timeout=30)
                subprocess.run(["umount", "-l", folder], check=False)

    def _run(self, app, folder):
        path = config_path(app.home)
        # Unreadable (yes is no boolean), padded so that its copy needs real space.
        raw = CONFIG.replace('  host: "127.0.0.1:9"\n', '  host: "127.0.0.1:9"\n  auth_enabled: yes\n')
        raw += ("# " + "-" * 1000 + "\n") * 12
        with open(path, "w") as f:
            f.write(raw)
        filler = os.path.join(folder, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)

        app.start()
        app.wait_ready()
        app.wait_event("global-notification", payload={"notification_type": "access"})
        with open(path) as f:
            self.assertEqual(f.read(), raw, "the unreadable file is back in its place")
        self.assertEqual(glob.glob(path + ".corrupt.*"), [])

        os.remove(filler)
        mark = app.mark()
        app.page_event("frontend-loaded", {})
        app.wait_event("global-notification", payload={"notification_type": "access_restored"}, since=mark)
        # The recovery sends the configuration after its notice (the page-load
        # handler sent it once before, still without a configuration).
        restored = next(i for i, m in enumerate(app.messages) if i >= mark and m.get("event") == "global-notification"
                        and m["payload"]["notification_type"] == "access_restored")
        server = app.wait_event("global-config-server", since=restored)
        self.assertEqual(server["ident"], "VQT1734000000001")
        self.assertEqual(server["host"], "127.0.0.1:9")
        backups = glob.glob(path + ".corrupt.*")
        self.assertEqual(len(backups), 1, backups)
        with open(backups[0]) as f:
            self.assertEqual(f.read(), raw)
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
