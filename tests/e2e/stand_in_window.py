#!/usr/bin/python3
"""A stand-in for kestrum-window that misbehaves, for the GUI tests.

The real kestrum starts it in place of its window program (test builds:
KESTRUM_TEST_WINDOW_PROGRAM) with the channel on the descriptor that follows
"--channel-fd". It appends its process id to STAND_IN_DIR/starts, answers the
application's liveness checks like the window program (unless it hangs),
records the command answers it gets in STAND_IN_DIR/answers (one JSON line
each), and misbehaves as STAND_IN_MODE says:

  bad-types  well-formed lines whose members have the wrong types, a command
             whose unknown name is nearly as long as a line may be, then a
             sound command (its answer shows the channel still works)
  deep       one line nested far too deep; which one depends on how many
             times it was started before (a table of variants)
  exits      ends at once, in a way that depends on how many times it was
             started before (a table of variants): with status 1 or by
             SIGKILL, closing its channel first or not
  flood      command lines as fast as it can, on a thread of their own, while
             it still reads; STAND_IN_DIR/flood holds the answers it got so far
             ("total refused")
  hang       alive, never reads, never writes
  no-read    commands whose answers are long, far more than the application
             queues for a program that does not read; never reads
  close-flood, load-flood
             STAND_IN_COUNT of the window's close requests ("close-requested"),
             resp. of the page's "frontend-loaded" events, as fast as it can on
             a thread of its own while it still reads, then the command
             get_app_connection_status with id 1: its answer (in
             STAND_IN_DIR/answers) shows that every line before it was handled
  remove-flood
             STAND_IN_COUNT commands remove_card for a card that is not
             registered (its number a long text of its own each), as fast as
             they are answered with at most REMOVE_FLOOD_WINDOW waiting, on a
             thread of their own; then the command get_app_connection_status
             with id 0. STAND_IN_DIR/flood holds the answers so far ("total
             refused"); STAND_IN_DIR/answers the last command's answer.

With STAND_IN_CHILD=1 it first starts a child process of its own that keeps
the channel's descriptor open and waits for ever, and appends the child's
process id to STAND_IN_DIR/children, after its own ("parent child").

Python 3 standard library only.
"""
import json
import os
import signal
import socket
import sys
import threading
import time


def deep(levels):
    return "[" * levels + "]" * levels


# The deep variants, by the number of earlier starts.
DEEP_LINES = [
    # 100,000 levels (200 KB) in the payload of a page event.
    '{"t":"emit","event":"x","payload":' + deep(100_000) + "}",
    # 3,000,000 levels (6 MB) in a page event's payload, a command's id, its
    # arguments, and in a message of a type the application ignores.
    '{"t":"emit","event":"x","payload":' + deep(3_000_000) + "}",
    '{"t":"invoke","id":' + deep(3_000_000) + ',"cmd":"get_app_connection_status"}',
    '{"t":"invoke","id":1,"cmd":"get_app_connection_status","args":{"a":' + deep(3_000_000) + "}}",
    '{"t":"no-such-type","x":' + deep(3_000_000) + "}",
]

# Well-formed objects the protocol does not allow, then one sound command.
BAD_TYPE_LINES = [
    '{"t":1}',
    '{"t":null}',
    '{"t":[1]}',
    '{"t":{}}',
    '{"t":true}',
    '{}',
    '{"t":"invoke","id":{"a":1},"cmd":"get_app_connection_status"}',
    '{"t":"invoke","id":1,"cmd":5}',
    '{"t":"emit","event":7}',
    '{"t":"pong","id":"x"}',
    '{"t":"invoke","id":2,"cmd":"get_app_connection_status","args":[1]}',
    # An unknown name of nearly the longest line: the answer that echoes it
    # would be longer than a line may be.
    '{"t":"invoke","id":4,"cmd":"' + "x" * ((16 << 20) - 40) + '"}',
    '{"t":"invoke","id":3,"cmd":"get_app_connection_status"}',
]


def end_variant(channel, earlier):
    """Ends this process as the variant for `earlier` starts says."""
    close_first, how = [(True, "exit"), (False, "exit"), (True, "kill"), (False, "kill")][earlier % 4]
    if close_first:
        # The channel ends first; the process a moment later.
        channel.sock.close()
        time.sleep(0.1)
    if how == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    os._exit(1)


# The lines of the flood modes: what a window program may send at will.
FLOOD_LINES = {
    "close-flood": '{"t":"close-requested"}',
    "load-flood": '{"t":"emit","event":"frontend-loaded","payload":{"message":"Hello from frontend!"}}',
}


class Channel:
    def __init__(self, fd, folder):
        self.sock = socket.socket(fileno=fd)
        self.sock.setblocking(True)
        self.lock = threading.Lock()
        self.folder = folder
        self.total = 0
        self.refused = 0

    def send_lines(self, lines):
        data = "".join(line + "\n" for line in lines).encode()
        with self.lock:
            self.sock.sendall(data)

    def serve(self, record_answers=True, on_answer=None):
        """Reads until the channel ends: answers pings, records answers."""
        buffer = b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                message = json.loads(line)
                kind = message.get("t")
                if kind == "ping":
                    self.send_lines([json.dumps({"t": "pong", "id": message.get("id")})])
                elif kind == "answer":
                    self.total += 1
                    if not message.get("ok"):
                        self.refused += 1
                    if record_answers:
                        with open(os.path.join(self.folder, "answers"), "a") as f:
                            f.write(json.dumps(message) + "\n")
                    if on_answer:
                        on_answer(message)


# Commands of the remove-flood waiting for their answer at most: below the
# application's bound (256), so that every command runs.
REMOVE_FLOOD_WINDOW = 128


def remove_card_line(n):
    """A remove_card command for a card number that no registry holds, 1,000 characters."""
    number = f"NOTREGISTERED{n:08d}".ljust(1000, "X")
    return json.dumps({"t": "invoke", "id": n, "cmd": "remove_card", "args": {"cardnumber": number}})


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main():
    fd = int(sys.argv[sys.argv.index("--channel-fd") + 1])
    mode = os.environ["STAND_IN_MODE"]
    folder = os.environ["STAND_IN_DIR"]
    starts_path = os.path.join(folder, "starts")
    try:
        with open(starts_path) as f:
            earlier = len(f.read().split())
    except FileNotFoundError:
        earlier = 0
    with open(starts_path, "a") as f:
        f.write(f"{os.getpid()}\n")
    if os.environ.get("STAND_IN_CHILD") == "1":
        child = os.fork()
        if child == 0:
            # Holds every descriptor of its parent, the channel's among them.
            while True:
                signal.pause()
        with open(os.path.join(folder, "children"), "a") as f:
            f.write(f"{os.getpid()} {child}\n")
    channel = Channel(fd, folder)

    if mode == "exits":
        end_variant(channel, earlier)
    if mode == "no-read":
        batch = "".join(json.dumps({"t": "invoke", "id": i, "cmd": "get_changelog", "args": {}}) + "\n"
                        for i in range(1000)).encode()
        for _ in range(200):
            channel.sock.sendall(batch)
        while True:
            signal.pause()
    if mode == "hang":
        while True:
            signal.pause()
    if mode == "bad-types":
        channel.send_lines(BAD_TYPE_LINES)
    elif mode == "deep":
        channel.send_lines([DEEP_LINES[min(earlier, len(DEEP_LINES) - 1)]])
    elif mode == "flood":
        flood_path = os.path.join(folder, "flood")
        last_report = [0.0]

        def report(_message):
            now = time.monotonic()
            if now - last_report[0] > 0.1:
                last_report[0] = now
                write_atomically(flood_path, f"{channel.total} {channel.refused}")

        def flood():
            next_id = 1
            while True:
                batch = []
                for _ in range(500):
                    batch.append(json.dumps({"t": "invoke", "id": next_id, "cmd": "autostart_get", "args": {}}))
                    next_id += 1
                channel.send_lines(batch)

        threading.Thread(target=lambda: guarded(flood), daemon=True).start()
        channel.serve(record_answers=False, on_answer=report)
        return 0
    elif mode == "remove-flood":
        count = int(os.environ["STAND_IN_COUNT"])
        flood_path = os.path.join(folder, "flood")
        room = threading.Semaphore(REMOVE_FLOOD_WINDOW)
        last_report = [0.0]

        def answered():
            room.release()
            now = time.monotonic()
            if now - last_report[0] > 0.1 or channel.total >= count:
                last_report[0] = now
                write_atomically(flood_path, f"{channel.total} {channel.refused}")

        def remove_flood():
            for n in range(1, count + 1):
                room.acquire()
                channel.send_lines([remove_card_line(n)])
            for _ in range(REMOVE_FLOOD_WINDOW):
                room.acquire()
            channel.send_lines([json.dumps({"t": "invoke", "id": 0, "cmd": "get_app_connection_status"})])

        def record_last(message):
            if message.get("id") == 0:
                with open(os.path.join(folder, "answers"), "a") as f:
                    f.write(json.dumps(message) + "\n")
            answered()

        threading.Thread(target=lambda: guarded(remove_flood), daemon=True).start()
        channel.serve(record_answers=False, on_answer=record_last)
        return 0
    elif mode in FLOOD_LINES:
        line = FLOOD_LINES[mode]

        count = int(os.environ["STAND_IN_COUNT"])

        def flood_line():
            sent = 0
            while sent < count:
                batch = min(500, count - sent)
                channel.send_lines([line] * batch)
                sent += batch
            channel.send_lines([json.dumps({"t": "invoke", "id": 1, "cmd": "get_app_connection_status"})])

        threading.Thread(target=lambda: guarded(flood_line), daemon=True).start()
    channel.serve()
    return 0


def guarded(fn):
    try:
        fn()
    except OSError:
        # The application ended the channel: this process ends.
        os._exit(0)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except OSError:
        sys.exit(0)
