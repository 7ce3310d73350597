"""The test servers of a reader-card session for process tests: runs
vqt_session_driver (the real broker with the relay plugin, a test-side MQTT
client subscribed to from/#, and the private pcscd with virtual cards) and
talks to it one line at a time. Python 3 standard library only.

    with SessionServers() as servers:
        servers.port                          # the broker's plain port
        servers.card(0, "0102030405060708")   # a virtual card for reader "Test PCD 00 00"
        servers.insert(0)
        payload = servers.wait("from/DRV0000000000001/status", 20)   # None on time-out
        servers.send("DRV0000000000001", "request/1", '{"finish":false,"payload":""}')
        servers.rule(0, "0084000008", "hang"); servers.events(0)          # the virtual card
"""

import os

from line_driver import LineDriver

__all__ = ["SessionServers", "SessionServersError", "READER_NAMES"]

READER_NAMES = ["Test PCD 00 00", "Test PCD 00 01"]


class SessionServersError(AssertionError):
    pass


class SessionServers(LineDriver):
    error = SessionServersError
    what = "the session driver"

    def __init__(self, binary=None, timeout=60.0):
        binary = binary or os.environ.get("VQT_SESSION_DRIVER")
        if not binary:
            raise SessionServersError("VQT_SESSION_DRIVER is not set")
        super().__init__(binary, timeout)
        if not self.first_line.startswith("ready "):
            self.close()
            raise SessionServersError(f"the session driver did not start: {self.first_line!r}")
        self.port = int(self.first_line.split()[1])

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

    def send(self, client_id, topic, payload):
        """Delivers `payload` (one line of text) to the MQTT client `client_id` on `topic`."""
        if "\n" in payload:
            raise SessionServersError("a payload sent through the driver is one line")
        self._ask(f"send {client_id} {topic} {payload}")

    def vcard(self, slot, command):
        """One control command of the slot's virtual card (see virtual_card.cpp);
        returns the text after "ok"."""
        answer = self._ask(f"vcard {slot} {command}")
        return answer[3:]

    def rule(self, slot, match, action, times=1):
        """A scripted rule of the slot's card: action "reply HEX", "delay MS", "hang" or "drop"."""
        self.vcard(slot, f"rule {match} {action} {times}")

    def release(self, slot):
        """Answers the APDU that the slot's card holds (after a "hang" rule)."""
        self.vcard(slot, "release")

    def clear_events(self, slot):
        self.vcard(slot, "clear-events")

    def events(self, slot):
        """Every event of the slot's card since its start or `clear_events`, in order
        ("power-on", "reset", "apdu CMD RESP", "apdu-held CMD", ...)."""
        text = self._ask(f"events {slot}")[3:]
        return text.split("|") if text else []
    def card_command(self, slot, line):
        """Runs one control command of the virtual card in `slot` ("rule 00A4* reply 6A82",
        "set-atr ...", "set-iccid ...", "release", ...); returns the text after "ok"."""
        return self.vcard(slot, line)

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

    def kill_broker(self):
        """Kills the broker with SIGKILL (the tester leaves first): every client's link drops."""
        self._ask("kill-broker")

    def restart_broker(self):
        """Starts the broker again on the same port with a new tester (stored messages are gone)."""
        self._ask("restart-broker", timeout=60.0)

    def burst(self, client_id, first, count, payload, invalid_every=0):
        """Starts delivering `payload` to `client_id` on request/<first> .. request/<first + count - 1>
        from a thread of the driver (each acknowledged by the broker before the next); with
        `invalid_every` N, every Nth of them carries "{no json" instead. Returns at once."""
        if "\n" in payload:
            raise SessionServersError("a payload sent through the driver is one line")
        self._ask(f"burst {client_id} {first} {count} {invalid_every} {payload}")

    def burst_wait(self, timeout=120.0):
        """Waits for the running burst to end; returns the milliseconds it took."""
        answer = self._ask(f"burst-wait {int(timeout * 1000)}", timeout=timeout + 30)
        if answer == "timeout":
            raise SessionServersError(f"the burst did not end within {timeout:.0f} s")
        return int(answer.split()[1])

    def topics(self, prefix):
        """Topics of the stored messages that start with `prefix`, in arrival order."""
        return self._ask(f"topics-prefix {prefix}").split()[1:]
