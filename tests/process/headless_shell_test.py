#!/usr/bin/env python3
"""Tests of the headless shell itself, on headless_probe (scripted callbacks in
place of the application's start-up): event order across threads, command
answers, page events, close, exit requests and the restart."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from headless import HeadlessApp  # noqa: E402

PROBE = os.environ.get("HEADLESS_PROBE")
RESTART_CODE = 2147483647


def probe(**kwargs):
    return HeadlessApp(binary=PROBE, **kwargs)


class HeadlessShell(unittest.TestCase):
    def test_events_from_many_threads_arrive_complete_and_in_call_order(self):
        with probe() as app:
            app.wait_ready()
            mark = app.mark()
            self.assertEqual(app.call("emit_from_threads", {"threads": 4, "events": 250}), 1000)
            # The reply is sent after every emit returned, so every event is in already.
            seqs = app.events("seq", since=mark)
            self.assertEqual(len(seqs), 1000)
            for thread in range(4):
                self.assertEqual([p["i"] for p in seqs if p["thread"] == thread], list(range(250)))

    def test_page_events_commands_and_close(self):
        with probe() as app:
            app.wait_ready()
            self.assertEqual(app.events("tray-failed"), [{"error": "no tray host on the session bus "
                                                                    "(KESTRUM_HEADLESS_TRAY is not 1)"}])
            app.page_event("ping", {"b": 2, "a": 1})
            pong = app.wait_event("pong")
            self.assertEqual(list(pong.items()), [("b", 2), ("a", 1)])  # key order kept
            self.assertEqual(app.call("answer_later"), "later")  # answered from another thread
            self.assertEqual(app.command("nope")["error"], "unknown command nope")
            app.tray("quit")
            app.wait_for({"type": "protocol_error"})
            self.assertIn("there is no tray", app.protocol_errors()[-1])
            # No close handler: the close goes ahead and the window is gone.
            app.close_window()
            app.wait_for({"type": "window", "action": "closed"})
            self.assertEqual(app.window_actions(), ["create", "closed"])
            self.assertFalse(app.window_visible())
            app.page_event("ping", {})
            app.wait_for(lambda m: m.get("type") == "protocol_error" and "no window" in m["error"])
            self.assertEqual(len(app.events("pong")), 1)

    def test_refused_exit_keeps_running_allowed_exit_ends_with_its_code(self):
        with probe(tray=True) as app:
            app.wait_ready()
            app.tray("quit")
            self.assertEqual(app.wait_event("tray-chosen"), {"id": "quit"})
            app.exit_request(99)
            app.wait_for({"type": "exit_requested", "code": 99, "allowed": False})
            self.assertEqual(app.command("nope")["ok"], False)  # still serving
            app.exit_request()
            self.assertEqual(app.wait_exit(), 0)
            tail = app.messages[-3:]
            self.assertEqual(tail, [{"type": "exit_requested", "code": None, "allowed": True},
                                    {"type": "event", "event": "bye", "payload": {}},
                                    {"type": "exit", "code": 0}])
        with probe() as app:
            app.wait_ready()
            app.send_command("exit", {"code": 5})
            self.assertEqual(app.wait_exit(), 5)
            self.assertEqual(app.messages[-1], {"type": "exit", "code": 5})

    def test_restart_runs_the_exit_and_runs_the_program_again_with_its_arguments(self):
        with probe(args=["--flag", "two words"]) as app:
            app.wait_ready()
            pid = app.pid
            mark = app.mark()
            app.send_command("restart")
            app.wait_for({"type": "exit_requested", "code": RESTART_CODE, "allowed": True}, since=mark)
            app.wait_for({"type": "exit", "code": RESTART_CODE}, since=mark)
            self.assertEqual(app.events("bye", since=mark), [{}])
            again = app.mark()
            app.wait_for({"type": "ready"}, since=again)
            self.assertEqual(app.connections, 2)
            self.assertEqual(app.pid, pid)
            self.assertIsNone(app.proc.poll())
            self.assertEqual(app.call("args"), [PROBE, "--flag", "two words"])
            app.send_command("exit", {"code": 0})
            self.assertEqual(app.wait_exit(), 0)

    def test_restart_into_another_program_and_back_to_the_started_one_when_it_cannot_run(self):
        folder = tempfile.mkdtemp(prefix="kestrum-restart-")
        try:
            other = os.path.join(folder, "other-probe")
            os.symlink(PROBE, other)
            missing = os.path.join(folder, "missing")
            with probe(args=["--flag"]) as app:
                app.wait_ready()
                pid = app.pid
                # The program given runs, with the same arguments, in the same process.
                mark = app.mark()
                app.send_command("restart", {"program": other})
                app.wait_for({"type": "exit", "code": RESTART_CODE}, since=mark)
                app.wait_for(lambda m: m.get("type") == "ready" and app.connections == 2, since=mark,
                             what="the second run's ready")
                self.assertEqual(app.call("args"), [other, "--flag"])
                # A program that cannot start: the failure is reported and the
                # program runs again as it was started (now: `other`).
                mark = app.mark()
                app.send_command("restart", {"program": missing})
                app.wait_for({"type": "exit", "code": RESTART_CODE}, since=mark)
                app.wait_for(lambda m: m.get("type") == "ready" and app.connections == 3, since=mark,
                             what="the third run's ready")
                self.assertEqual(app.pid, pid)
                self.assertEqual(app.call("args"), [other, "--flag"])
                self.assertIn(f"kestrum-headless: restart failed: cannot start {missing}: No such file or directory",
                              app.stderr_lines())
                app.send_command("exit", {"code": 0})
                self.assertEqual(app.wait_exit(), 0)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
