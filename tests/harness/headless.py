"""Driver for process tests of kestrum-headless (Python 3 standard library only).

kestrum-headless runs the application's real start-up on a test shell that has
no window system: it connects to a Unix socket that this driver listens on and
talks JSON lines both ways (see src/shell/headless/headless_shell.hpp).

Messages from the process (dicts, in arrival order):
    {"type": "ready"}                                   setup returned success
    {"type": "setup_failed", "error": E}
    {"type": "event", "event": E, "payload": P}         every event sent to the window
    {"type": "window", "action": A, "label": L, "visible": B}
            A is "create", "show", "hide", "unminimize", "focus" or "closed"
    {"type": "tray", "action": "create", "id": I, "tooltip": T, "menu": [...]}
    {"type": "close_requested", "label": L, "allowed": B}
    {"type": "reply", "id": N, "ok": True, "value": V} or {..., "ok": False, "error": E}
    {"type": "exit_requested", "code": C or None, "allowed": B}
    {"type": "exit", "code": C}                         the last line of a run
    {"type": "protocol_error", "error": E}              the process did not understand us

Typical use:

    with HeadlessApp(env={"VQT_LOG": "debug"}, tray=True) as app:
        app.wait_ready()
        mark = app.mark()
        app.page_event("frontend-loaded", {})
        state = app.wait_event("rack-state", since=mark)
        app.signal(signal.SIGTERM)
        assert app.wait_exit() == 0

Every wait has a deadline and fails with `HeadlessError`, whose message lists
what was asked for, the last lines received, the tail of standard error and of
the application's log.
"""

import itertools
import json
import os
import shutil
import signal as _signal
import socket
import subprocess
import tempfile
import threading
import time

__all__ = ["HeadlessApp", "HeadlessError", "DEFAULT_TIMEOUT", "matches"]

# Generous: CI machines are slow and the sanitizer builds slower still.
DEFAULT_TIMEOUT = 30.0
# How many of the last lines a failure message shows.
CONTEXT_LINES = 25


class HeadlessError(AssertionError):
    """A wait timed out, the process misbehaved, or the protocol was broken."""


def matches(message, pattern):
    """True when `message` satisfies `pattern`.

    `pattern` is a callable (called with the message) or a dict whose items
    must all be present in the message with equal values; a dict value inside
    the pattern is matched the same way (a subset), any other value by ==.
    """
    if callable(pattern):
        return bool(pattern(message))
    if isinstance(pattern, dict):
        if not isinstance(message, dict):
            return False
        for key, want in pattern.items():
            if key not in message:
                return False
            have = message[key]
            if isinstance(want, dict):
                if not matches(have, want):
                    return False
            elif have != want:
                return False
        return True
    raise TypeError(f"a pattern is a callable or a dict, not {type(pattern).__name__}")


def _describe(pattern):
    if callable(pattern):
        return getattr(pattern, "__name__", "a condition")
    return json.dumps(pattern)


class HeadlessApp:
    """One kestrum-headless process with a private HOME and its socket.

    binary:  path of kestrum-headless; defaults to $KESTRUM_HEADLESS.
    args:    command-line arguments after the program path.
    env:     extra environment variables (strings); a value of None removes one.
    tray:    True makes a tray host "present" (KESTRUM_HEADLESS_TRAY=1).
    home:    an existing folder to use as HOME (kept at cleanup); by default a
             new temporary folder, removed at cleanup.
    timeout: the default deadline of every wait, in seconds.
    start:   False to create the object without starting the process; call
             `start()` later (for example after writing a config into `home`).

    HOME/Documents exists before the process starts; the inherited VQT_LOG,
    KESTRUM_HEADLESS_TRAY and XDG_*_HOME variables are removed so that a run
    depends only on what the test passes. The object is a context manager;
    `cleanup()` kills the process if it still runs.
    """

    def __init__(self, binary=None, args=(), env=None, tray=False, home=None, timeout=DEFAULT_TIMEOUT, start=True,
                 pcsc=False):
        self.binary = binary or os.environ.get("KESTRUM_HEADLESS")
        if not self.binary:
            raise HeadlessError("no kestrum-headless binary: pass binary= or set KESTRUM_HEADLESS")
        self.args = list(args)
        self.timeout = timeout
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="kestrum-home-")
        os.makedirs(os.path.join(self.home, "Documents"), exist_ok=True)
        # A short folder of its own: socket paths are limited to 107 bytes.
        self._socket_dir = tempfile.mkdtemp(prefix="kh-", dir="/tmp")
        self.socket_path = os.path.join(self._socket_dir, "s")

        self.env = dict(os.environ)
        for var in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "VQT_LOG"):
            self.env.pop(var, None)
        self.env["HOME"] = self.home
        self.env["KESTRUM_HEADLESS_SOCKET"] = self.socket_path
        if not pcsc:
            # Keep the application away from any pcscd on this machine (a PC/SC
            # test may be running its private daemon and cards): the client
            # library then finds no service.
            self.env["PCSCLITE_CSOCK_NAME"] = os.path.join(self._socket_dir, "no-pcscd")
        else:
            self.env.pop("PCSCLITE_CSOCK_NAME", None)
        if tray:
            self.env["KESTRUM_HEADLESS_TRAY"] = "1"
        else:
            self.env.pop("KESTRUM_HEADLESS_TRAY", None)
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = str(value)

        self.proc = None
        self._cond = threading.Condition()
        self._messages = []  # guarded by _cond
        self._stderr = []  # guarded by _cond
        self._connections = []  # guarded by _cond; the newest one receives what we send
        self._closed = False  # guarded by _cond
        self._accept_done = False  # guarded by _cond
        self._threads = []
        self._ids = itertools.count(1)
        self._listener = None
        if start:
            try:
                self.start()
            except BaseException:
                self.cleanup()
                raise

    # ---- life cycle -------------------------------------------------------------

    def start(self):
        """Listens on the socket and starts the process."""
        if self.proc is not None:
            raise HeadlessError("the process was started already")
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.socket_path)
        self._listener.listen(4)
        self._listener.settimeout(0.2)
        self.proc = subprocess.Popen([self.binary, *self.args], env=self.env, cwd=self.home,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._spawn(self._accept_loop, "accept")
        self._spawn(self._stderr_loop, "stderr")
        return self

    def cleanup(self):
        """Kills the process if it still runs, closes the socket and removes the
        temporary folders (HOME only when this object created it)."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                pass
        with self._cond:
            self._closed = True
            connections = list(self._connections)
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        if self._listener is not None:
            self._listener.close()
        for thread in list(self._threads):
            thread.join(timeout=5)
        if self.proc is not None and self.proc.stderr:
            self.proc.stderr.close()
        shutil.rmtree(self._socket_dir, ignore_errors=True)
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    @property
    def pid(self):
        return self.proc.pid

    # ---- what the process sent ------------------------------------------------------

    @property
    def messages(self):
        """A copy of every message received so far, in arrival order."""
        with self._cond:
            return list(self._messages)

    def mark(self):
        """The number of messages received so far; pass it as `since=` to look
        only at what arrives afterwards."""
        with self._cond:
            return len(self._messages)

    @property
    def connections(self):
        """How many times the process connected (a restart connects again)."""
        with self._cond:
            return len(self._connections)

    def find(self, pattern, since=0):
        """All messages from index `since` on that match `pattern` (see `matches`)."""
        with self._cond:
            return [m for m in self._messages[since:] if matches(m, pattern)]

    def wait_for(self, pattern, timeout=None, since=0, what=None):
        """Waits until a message from index `since` on matches `pattern` and
        returns the first such message. Fails when the deadline passes or the
        process ends first (its lines are all read by then)."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for message in self._messages[since:]:
                    if matches(message, pattern):
                        return message
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise self._failure(f"timed out after {timeout:.1f} s waiting for {what or _describe(pattern)}")
                if self._input_done():
                    raise self._failure(f"the process ended (status {self.proc.returncode}) before "
                                        f"{what or _describe(pattern)}")
                self._cond.wait(min(remaining, 0.1))

    def wait_ready(self, timeout=None):
        """Waits for {"type": "ready"}; fails at once on "setup_failed"."""
        found = self.wait_for(lambda m: m.get("type") in ("ready", "setup_failed"), timeout,
                              what='{"type": "ready"}')
        if found["type"] == "setup_failed":
            raise self._failure(f"the setup step failed: {found.get('error')}")
        return found

    def events(self, name=None, since=0):
        """Payloads of the window events named `name` (every event's message
        when `name` is None), from index `since` on."""
        if name is None:
            return self.find({"type": "event"}, since)
        return [m["payload"] for m in self.find({"type": "event", "event": name}, since)]

    def wait_event(self, name, payload=None, timeout=None, since=0):
        """Waits for the window event `name` (whose payload matches `payload`,
        a dict pattern or a callable, when given) and returns its payload."""
        pattern = {"type": "event", "event": name}
        if payload is None:
            found = self.wait_for(pattern, timeout, since)
        else:
            found = self.wait_for(lambda m: matches(m, pattern) and matches(m["payload"], payload), timeout, since,
                                  what=f"event {name} with payload {_describe(payload)}")
        return found["payload"]

    def window_actions(self, label="main", since=0):
        """The window actions ("create", "show", "hide", ...) in order."""
        return [m["action"] for m in self.find({"type": "window", "label": label}, since)]

    def window_visible(self, label="main"):
        """Whether the window is visible after the last recorded action; None
        when no window was created."""
        found = self.find({"type": "window", "label": label})
        return found[-1]["visible"] if found else None

    def protocol_errors(self):
        """The errors the process reported about our lines."""
        return [m["error"] for m in self.find({"type": "protocol_error"})]

    # ---- what we send -----------------------------------------------------------------

    def send(self, message):
        """Sends one raw message (a dict) to the process."""
        data = (json.dumps(message) + "\n").encode()
        with self._cond:
            if not self._connections:
                raise self._failure_locked(f"cannot send {json.dumps(message)}: the process has not connected")
            conn = self._connections[-1]
        try:
            conn.sendall(data)
        except OSError as e:
            raise self._failure(f"cannot send {json.dumps(message)}: {e}") from None

    def wait_connected(self, timeout=None):
        """Waits until the process has connected."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._connections:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise self._failure_locked(f"timed out after {timeout:.1f} s waiting for the process to connect")
                if self.proc.poll() is not None:
                    raise self._failure_locked(f"the process ended (status {self.proc.returncode}) "
                                               "before it connected")
                self._cond.wait(min(remaining, 0.1))

    def page_event(self, event, payload=None, label="main"):
        """The page of window `label` sends `event` with `payload`."""
        self.send({"op": "page_event", "label": label, "event": event, "payload": payload})

    def send_command(self, name, args=None):
        """Sends a window command without waiting; returns its id."""
        command_id = next(self._ids)
        self.send({"op": "command", "id": command_id, "name": name, "args": args or {}})
        return command_id

    def wait_reply(self, command_id, timeout=None):
        """Waits for the reply to command `command_id` and returns the message."""
        return self.wait_for({"type": "reply", "id": command_id}, timeout, what=f"the reply to command {command_id}")

    def command(self, name, args=None, timeout=None):
        """Runs a window command and returns its reply message
        ({"ok": True, "value": V} or {"ok": False, "error": E})."""
        return self.wait_reply(self.send_command(name, args), timeout)

    def call(self, name, args=None, timeout=None):
        """Runs a window command that must succeed and returns its value."""
        reply = self.command(name, args, timeout)
        if not reply["ok"]:
            raise self._failure(f"command {name} failed: {reply.get('error')}")
        return reply.get("value")

    def close_window(self, label="main"):
        """The user asks to close the window."""
        self.send({"op": "close", "label": label})

    def tray(self, item_id):
        """The user chooses `item_id` ("show", "quit") in the tray menu."""
        self.send({"op": "tray", "id": item_id})

    def exit_request(self, code=None):
        """The session asks the application to quit (with `code`, or none)."""
        message = {"op": "exit_request"}
        if code is not None:
            message["code"] = code
        self.send(message)

    def signal(self, sig=_signal.SIGTERM):
        """Sends a signal to the process."""
        self.proc.send_signal(sig)

    # ---- the end of the process ------------------------------------------------------

    def wait_exit(self, timeout=None):
        """Waits until the process ends and returns its exit status (negative:
        killed by that signal). Also waits until every line it sent was read."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise self._failure(f"timed out after {timeout:.1f} s waiting for the process to end") from None
        with self._cond:
            while not self._input_done() and time.monotonic() < deadline:
                self._cond.wait(0.05)
        return self.proc.returncode

    def stderr_lines(self):
        """The process's standard error so far, as lines."""
        with self._cond:
            return list(self._stderr)

    # ---- the application's log -------------------------------------------------------

    @property
    def log_path(self):
        return os.path.join(self.home, "Documents", "vqt", "log.txt")

    def log_lines(self):
        """The lines of HOME/Documents/vqt/log.txt (empty when there is none)."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_log(self, pattern, timeout=None):
        """Waits until a line of the log contains `pattern` (a string) or
        satisfies it (a callable); returns the line."""
        test = pattern if callable(pattern) else (lambda line: pattern in line)
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log_lines():
                if test(line):
                    return line
            if time.monotonic() >= deadline:
                raise self._failure(f"timed out after {timeout:.1f} s waiting for a log line "
                                    f"{pattern if isinstance(pattern, str) else _describe(pattern)}")
            time.sleep(0.05)

    # ---- internals ---------------------------------------------------------------------

    def _spawn(self, target, name, *args):
        thread = threading.Thread(target=target, args=args, name=f"headless-{name}", daemon=True)
        self._threads.append(thread)
        thread.start()
        return thread

    def _accept_loop(self):
        while True:
            with self._cond:
                if self._closed:
                    return
            # Checked before accept: once the process has ended, an accept that
            # times out proves that no connection of it is left to take.
            ended = self.proc.poll() is not None
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                if ended:
                    with self._cond:
                        self._accept_done = True
                        self._cond.notify_all()
                    return
                continue
            except OSError:
                with self._cond:
                    self._accept_done = True
                    self._cond.notify_all()
                return
            conn.settimeout(None)
            with self._cond:
                if self._closed:
                    conn.close()
                    return
                self._connections.append(conn)
                self._cond.notify_all()
            self._spawn(self._read_loop, f"reader-{len(self._connections)}", conn)

    def _read_loop(self, conn):
        buffer = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                self._add_line(line)
        if buffer:
            self._add_line(buffer)
        with self._cond:
            self._cond.notify_all()

    def _add_line(self, raw):
        text = raw.decode("utf-8", errors="replace")
        try:
            message = json.loads(text)
        except ValueError:
            message = {"type": "unparsable", "text": text}
        with self._cond:
            self._messages.append(message)
            self._cond.notify_all()

    def _stderr_loop(self):
        for raw in self.proc.stderr:
            with self._cond:
                self._stderr.append(raw.decode("utf-8", errors="replace").rstrip("\n"))
                self._cond.notify_all()

    def _input_done(self):
        """True once the process has ended and every line it sent was read."""
        return self._accept_done and not any(t.is_alive() for t in self._threads
                                             if t.name.startswith("headless-reader"))

    def _failure(self, what):
        with self._cond:
            return self._failure_locked(what)

    def _failure_locked(self, what):
        lines = [what]
        status = self.proc.poll() if self.proc else None
        lines.append(f"process: {'running' if status is None else f'ended with status {status}'}")
        shown = min(CONTEXT_LINES, len(self._messages))
        lines.append(f"last {shown} of {len(self._messages)} lines received:")
        lines += [f"  {json.dumps(m)}" for m in self._messages[-CONTEXT_LINES:]] or ["  (none)"]
        lines.append("standard error (tail):")
        lines += [f"  {line}" for line in self._stderr[-10:]] or ["  (empty)"]
        log = self.log_lines()
        lines.append(f"log.txt (tail of {len(log)} lines):")
        lines += [f"  {line}" for line in log[-10:]] or ["  (none)"]
        return HeadlessError("\n".join(lines))
