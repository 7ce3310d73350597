#!/usr/bin/env python3
"""Smoke test of kestrum-headless and its driver: the process starts, reports
"ready", answers over its socket and ends with status 0 on SIGTERM."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from headless import DEFAULT_TIMEOUT, HeadlessApp  # noqa: E402


class Smoke(unittest.TestCase):
    def test_starts_and_ends_on_sigterm(self):
        with HeadlessApp() as app:
            app.wait_ready()
            app.signal(signal.SIGTERM)
            status = app.wait_exit()
            self.assertEqual(status, 0, "\n".join(app.stderr_lines()))
            self.assertEqual(app.messages[-1], {"type": "exit", "code": 0})

    def test_shell_answers_what_it_does_not_know(self):
        with HeadlessApp() as app:
            app.wait_ready()
            reply = app.command("no_such_command", {"x": 1})
            self.assertEqual(reply, {"type": "reply", "id": reply["id"], "ok": False,
                                     "error": "unknown command no_such_command"})
            app.send({"op": "no_such_op"})
            app.wait_for({"type": "protocol_error"})
            self.assertIn("no_such_op", app.protocol_errors()[0])

    def test_without_socket_variable_exits_2(self):
        env = {k: v for k, v in os.environ.items() if k != "KESTRUM_HEADLESS_SOCKET"}
        result = subprocess.run([os.environ["KESTRUM_HEADLESS"]], env=env, capture_output=True, text=True,
                                timeout=DEFAULT_TIMEOUT)
        self.assertEqual(result.returncode, 2)
        self.assertIn("KESTRUM_HEADLESS_SOCKET", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
