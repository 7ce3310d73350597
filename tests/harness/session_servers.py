"""The test servers of a reader-card session for process tests: runs
vqt_session_driver (the real broker with the relay plugin, a test-side MQTT
client subscribed to from/#, and the private pcscd with virtual cards) and
talks to it one line at a time. Python 3 standard library only.

    with SessionServers() as servers:
        servers.port                          # the broker's plain port
        servers.card(0, "0102030405060708")   # a virtual card for reader "Test PCD 00 00"
        servers.insert(0)
        payload = servers.wait("from/DRV0000000000001/status", 20)   # None on time-out
"""

import os
import subprocess
import threading

__all__ = ["SessionServers", "SessionServersError", "READER_NAMES"]

READER_NAMES = ["Test PCD 00 00", "Test PCD 00 01"]


class SessionServersError(AssertionError):
    pass


class SessionServers:
    def __init__(self, binary=None, timeout=60.0):
        self.binary = binary or os.environ.get("VQT_SESSION_DRIVER")
        if not self.binary:
            raise SessionServersError("VQT_SESSION_DRIVER is not set")
        self.proc = subprocess.Popen([self.binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        first = self._read_line(timeout)
        if not first.startswith("ready "):
            self.close()
            raise SessionServersError(f"the session driver did not start: {first!r}")
        self.port = int(first.split()[1])

    def _read_line(self, timeout):
        box = []
        reader = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        if not box:
            raise SessionServersError("the session driver did not answer in time")
        if box[0] == "":
            raise SessionServersError("the session driver ended")
        return box[0].rstrip("\n")

    def _ask(self, line, timeout=30.0):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self._read_line(timeout)
        if answer.startswith("err"):
            raise SessionServersError(f"{line}: {answer}")
        return answer

    def card(self, slot, iccid):
        self._ask(f"card {slot} {iccid}")

    def insert(self, slot):
        self._ask(f"insert {slot}")

    def remove(self, slot):
        self._ask(f"remove {slot}")

    def apdus(self, slot):
        return int(self._ask(f"apdus {slot}").split()[1])

    def wait(self, topic, timeout=10.0):
        """The payload of the first message on exactly `topic` (taken out), or None at the deadline."""
        answer = self._ask(f"wait {topic} {int(timeout * 1000)}", timeout=timeout + 30)
        if answer == "timeout":
            return None
        return answer[3:]

    def count(self, topic):
        return int(self._ask(f"count {topic}").split()[1])

    def card_command(self, slot, line):
        """Runs one control command of the virtual card in `slot` ("rule 00A4* reply 6A82",
        "set-atr ...", "set-iccid ...", "release", ...); returns the text after "ok"."""
        return self._ask(f"card-cmd {slot} {line}")[3:]

    def card_events(self, slot):
        """Every event of the virtual card in `slot` as (seconds, text): seconds on the
        CLOCK_MONOTONIC scale of time.monotonic(), text as in the card's event list
        ("insert", "apdu 00A4020C020002 9000", ...)."""
        data = self._ask(f"card-events {slot}")[3:]
        out = []
        for item in filter(None, data.split(";")):
            ms, _, text = item.partition(" ")
            out.append((int(ms) / 1000.0, text))
        return out

    def kill_pcscd(self):
        """Kills the private pcscd with SIGKILL; the inserted cards lose their reader."""
        self._ask("kill-pcscd")

    def start_pcscd(self):
        """Starts the private pcscd again and waits until it lists its readers."""
        self._ask("start-pcscd", timeout=60.0)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
