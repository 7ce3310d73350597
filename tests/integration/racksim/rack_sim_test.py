#!/usr/bin/env python3
"""The rack simulator as a program, driven through tests/harness/rack_sim.py
the way process tests drive it: its port-list entry, the rack over the pty,
and the control socket's view of what the line carried."""
import json
import os
import select
import shutil
import sys
import tempfile
import termios
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from polling import eventually  # noqa: E402
from rack_sim import FIXTURE_ICCID, RackSim, RackSimError  # noqa: E402


def sum8(data):
    return bytes(data) + bytes([(256 - sum(data) % 256) % 256])


class Line:
    """A raw client of the simulator's pty, opened through the link."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def read(self, count, timeout=3.0):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                data += os.read(self.fd, count - len(data))
        return data

    def exchange(self, frame, count):
        os.write(self.fd, frame)
        return self.read(count)

    def close(self):
        os.close(self.fd)


class RackSimProgram(unittest.TestCase):
    def test_rack_over_the_pty_and_the_control_socket(self):
        folder = tempfile.mkdtemp(prefix="rack-sim-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        ports = os.path.join(folder, "ports.json")
        with RackSim(link=os.path.join(folder, "rack"), port_list=ports, entry={"serial": "SC0042", "product": None}, atr_delay_ms=0,
                     cards=[{"slot": 1, "iccid": FIXTURE_ICCID, "atr": "3B021450"}], absent=[3]) as rack:
            entries = self._load(ports)
            self.assertEqual(entries, [{"port": rack.link, "type": "usb", "vid": 1027, "pid": 24597,
                                        "manufacturer": "Lisle Design Ltd", "product": None, "serial": "SC0042"}])
            line = Line(rack.link)
            try:
                status = line.exchange(bytes.fromhex("A501005A"), 28)
                self.assertEqual(status, sum8(bytes.fromhex("5A0018020100") + bytes([1] * 21)))
                self.assertEqual(line.exchange(sum8(bytes.fromhex("A50301")), 5), sum8(bytes.fromhex("5A018002")))
                self.assertEqual(line.exchange(sum8(bytes.fromhex("A50501")), 12),
                                 sum8(bytes.fromhex("5A0185" + FIXTURE_ICCID)))

                # Cards and lights through the socket.
                rack.insert(2, iccid="0102030405060708")
                self.assertEqual(line.read(4), sum8(bytes.fromhex("5A028E")))
                for slot, value in ((1, 2), (2, 1), (1, 0)):
                    self.assertEqual(line.exchange(sum8(bytes([0xA5, 0x06, slot, value])), 5),
                                     sum8(bytes([0x5A, slot, 0x80, 0x00])))
                self.assertEqual(rack.leds(), {"1": [2, 0], "2": [1]})
                self.assertEqual(rack.slot(2)["led"], 1)
                rack.mute(2)
                self.assertEqual(line.exchange(sum8(bytes.fromhex("A50302")), 5), sum8(bytes.fromhex("5A028002")))
                self.assertEqual(line.exchange(sum8(bytes.fromhex("A50402")), 5), sum8(bytes.fromhex("5A02800E")))
                self.assertTrue(rack.wait_received("A5040255").endswith(bytes.fromhex("A5040255")))

                # A raw rule overrides the grammar; the log shows both directions in order.
                mark = len(rack.log())
                rack.rule("A501005A", [{"write": "5A00"}, {"write": "0102", "after_ms": 100}], times=1)
                sent_at = time.monotonic()
                self.assertEqual(line.exchange(bytes.fromhex("A501005A"), 4), bytes.fromhex("5A000102"))
                tail = rack.log(since=mark)
                self.assertEqual([(e["dir"], e["hex"]) for e in tail],
                                 [("in", "A501005A"), ("out", "5A00"), ("out", "0102")])
                self.assertGreaterEqual(tail[1]["t_us"], int(sent_at * 1e6) - 1000)
                self.assertGreaterEqual(tail[2]["t_us"] - tail[1]["t_us"], 90_000)

                with self.assertRaisesRegex(RackSimError, "slot 99"):
                    rack.insert(99)
                with self.assertRaisesRegex(RackSimError, "unknown op"):
                    rack.command("no_such_op")

                # Hang-up and re-creation behind the same link.
                rack.hangup(recreate_ms=100)
                ready, _, _ = select.select([line.fd], [], [], 3.0)
                self.assertTrue(ready)
                self.assertTrue(self._read_gives_eof(line.fd))
            finally:
                line.close()
            eventually(lambda: rack.command("info")["slave"], 10, "the pty to come back")
            line = Line(rack.link)
            try:
                self.assertEqual(len(line.exchange(bytes.fromhex("A501005A"), 28)), 28)
            finally:
                line.close()
        self.assertEqual(self._load(ports), [])
        self.assertFalse(os.path.lexists(rack.link))

    @staticmethod
    def _load(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    @staticmethod
    def _read_gives_eof(fd):
        try:
            return os.read(fd, 1) == b""
        except OSError:
            return True


if __name__ == "__main__":
    unittest.main(verbosity=2)
