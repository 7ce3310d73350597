"""Waiting for a condition in a process test: poll it with a deadline, never
sleep a fixed time. Python 3 standard library only."""

import time

__all__ = ["eventually", "settled"]


def eventually(condition, timeout=30.0, what="a condition", interval=0.02, error=AssertionError):
    """Polls `condition` until it gives a true value (returned); at the deadline raises
    `error` (AssertionError in tests; scripts outside them pass their own)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise error(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def settled(probe, done, timeout, interval=0.1):
    """Reads `probe()` until `done(value)` holds or the deadline passes, and returns
    the last value read: the caller asserts on it, with what it says on failure."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if done(value) or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
