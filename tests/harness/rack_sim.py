"""The rack simulator (vqt_rack_sim, tests/harness/racksim) for Python tests:
starts the program, talks JSON lines to it over its Unix socket, and removes
it again. Python 3 standard library only. The commands are listed in
tests/harness/racksim/README.md.

    with RackSim(port_list=path, cards=[{"slot": 1, "iccid": "0D1113037F0A0091"}],
                 absent=[3], atr_delay_ms=100) as rack:
        rack.link                                 # the stable path the application opens
        rack.insert(2, iccid="0102030405060708")  # an event frame follows on the line
        rack.leds()                               # {"1": [2], ...} LED writes per slot
        rack.rule("A501005A", [{"write": "5A00", "after_ms": 0}], times=1)
        rack.hangup(recreate_ms=500)
        entries = rack.log()                      # [{"i", "t_us", "dir", "hex"}, ...]

Times are CLOCK_MONOTONIC microseconds, comparable with time.monotonic() * 1e6.
A failed command raises RackSimError with the simulator's text. The program
ends with the thread that started it (PR_SET_PDEATHSIG), removing its link and
port-list entry, even when the test dies.
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

__all__ = ["RackSim", "RackSimError", "FIXTURE_ICCID"]

# Holds CR, XON, XOFF, ETX, DEL, LF and NUL: a line that is not fully raw mangles it.
FIXTURE_ICCID = "0D1113037F0A0091"


class RackSimError(AssertionError):
    pass


class RackSim:
    """One vqt_rack_sim process.

    link:      the symlink path (default: "rack" in a temporary folder of its own)
    port_list: the VQT_TEST_PORT_LIST file to add the entry to (default: none)
    entry:     fields of the port-list entry besides "port", merged over the
               default USB entry of a Lisle rack (a value of None writes null)
    binary:    path of vqt_rack_sim; defaults to $VQT_RACK_SIM
    config:    the rest of the configuration: raw, rack, slots, status_slots,
               atr_delay_ms, busy_ms, reply_delay_ms, events, cards, absent
    """

    def __init__(self, link=None, port_list=None, entry=None, binary=None, timeout=30.0, **config):
        binary = binary or os.environ.get("VQT_RACK_SIM")
        if not binary:
            raise RackSimError("VQT_RACK_SIM is not set")
        self.timeout = timeout
        # Socket paths are limited to 107 bytes: a short folder in /tmp.
        self._dir = tempfile.mkdtemp(prefix="rs-", dir="/tmp")
        self.link = link or os.path.join(self._dir, "rack")
        self.control = os.path.join(self._dir, "c")
        if entry is not None:
            config["entry"] = entry
        args = [binary, "--link", self.link, "--control", self.control, "--config", json.dumps(config)]
        if port_list:
            args += ["--port-list", str(port_list)]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self._sock = None
        self._file = None
        self._lock = threading.Lock()
        try:
            line = self._first_line()
            if not line.startswith("ready "):
                raise RackSimError(f"vqt_rack_sim did not start: {line!r}")
            self.slave = json.loads(line[6:])["slave"]
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.settimeout(timeout)
            self._sock.connect(self.control)
            self._file = self._sock.makefile("rw", encoding="utf-8", newline="\n")
        except BaseException:
            self.close()
            raise

    def _first_line(self):
        box = []
        reader = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(self.timeout)
        if not box:
            raise RackSimError("vqt_rack_sim did not answer in time")
        return box[0].rstrip("\n")

    # ---- the protocol ----

    def command(self, op, **args):
        """Sends one command; returns the reply object (raises RackSimError when it failed)."""
        request = dict(args, op=op)
        with self._lock:
            try:
                self._file.write(json.dumps(request) + "\n")
                self._file.flush()
                line = self._file.readline()
            except OSError as e:
                raise RackSimError(f"{op}: control socket failed: {e}") from e
        if not line:
            raise RackSimError(f"{op}: vqt_rack_sim closed its socket")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise RackSimError(f"{op}: {reply.get('error')}")
        return reply

    # Raw layer.
    def rule(self, cmd, script=(), times=0):
        """`script`: steps {"write": hex} | {"trickle": hex, "every_ms": T} |
        {"fill": N, "byte": hex?} | {"hangup": True, "recreate_ms": R?}, each
        with an optional "after_ms" gap. An empty script is silence."""
        self.command("rule", cmd=cmd, script=list(script), times=times)

    def busy(self, cmd, expect, while_, final, count, poll=None, interval_ms=None):
        """Polled when `poll` is given, else pushed every `interval_ms`."""
        args = {"cmd": cmd, "expect": expect, "while": while_, "final": final, "count": count}
        if poll is not None:
            args.update(mode="poll", poll=poll)
        else:
            args.update(mode="push", interval_ms=interval_ms if interval_ms is not None else 50)
        self.command("busy", **args)

    def clear_rules(self):
        self.command("clear_rules")

    def push(self, hex_, after_ms=0):
        self.command("push", hex=hex_, after_ms=after_ms)

    def noise(self, every_ms=20, duration_ms=1000, byte=None):
        self.command("noise", every_ms=every_ms, duration_ms=duration_ms, byte=byte)

    def stop_noise(self):
        self.command("noise", stop=True)

    def hangup(self, recreate_ms=None):
        args = {} if recreate_ms is None else {"recreate_ms": recreate_ms}
        self.command("hangup", **args)

    def unplug(self):
        self.command("unplug")

    def recreate(self):
        self.slave = self.command("recreate")["slave"]
        return self.slave

    def log(self, since=0):
        return self.command("log", since=since)["entries"]

    def clear_log(self):
        self.command("clear_log")

    def received(self):
        """Every byte from the host so far."""
        return bytes.fromhex("".join(e["hex"] for e in self.log() if e["dir"] == "in"))

    def sent(self):
        """Every byte to the host so far."""
        return bytes.fromhex("".join(e["hex"] for e in self.log() if e["dir"] == "out"))

    def wait_received(self, hex_, timeout=10.0):
        """Waits until the bytes from the host contain `hex_` (polled with a
        deadline); returns every byte received so far."""
        want = bytes.fromhex(hex_)
        deadline = time.monotonic() + timeout
        while True:
            got = self.received()
            if want in got:
                return got
            if time.monotonic() >= deadline:
                raise RackSimError(f"no {hex_} from the host within {timeout:.0f} s; got {got.hex().upper()[-400:]}")
            time.sleep(0.02)

    # Rack layer.
    def insert(self, slot, iccid=FIXTURE_ICCID, **card):
        """card: atr, mute, error, apdu ({cmd: resp}), default (response)."""
        self.command("insert", slot=slot, iccid=iccid, **card)

    def remove(self, slot):
        self.command("remove", slot=slot)

    def module(self, slot, present):
        self.command("module", slot=slot, present=present)

    def fault(self, slot, on=True):
        self.command("fault", slot=slot, on=on)

    def mute(self, slot, on=True):
        self.command("mute", slot=slot, on=on)

    def card_error(self, slot, on=True):
        self.command("card_error", slot=slot, on=on)

    def apdu(self, slot, cmd, resp):
        self.command("apdu", slot=slot, cmd=cmd, resp=resp)

    def event(self, slot):
        self.command("event", slot=slot)

    def timing(self, **ms):
        """atr_delay_ms, busy_ms, reply_delay_ms."""
        self.command("timing", **ms)

    def slot(self, slot):
        return self.command("slot", slot=slot)["slot"]

    def leds(self):
        """{"<slot>": [values written, in order]} for every slot with an LED write."""
        return self.command("leds")["leds"]

    def clear_histories(self):
        self.command("clear_histories")

    # ---- life cycle ----

    def close(self):
        """Ends the program (it removes its link and port-list entry) and the folder."""
        if self._file is not None and self.proc.poll() is None:
            try:
                self.command("quit")
            except RackSimError:
                pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=self.timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        for f in (self._file, self._sock, self.proc.stdout):
            if f is not None:
                try:
                    f.close()
                except OSError:
                    pass
        self._file = self._sock = None
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
