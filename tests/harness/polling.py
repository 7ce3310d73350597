"""Waiting for a condition in a process test: poll it with a deadline, never
sleep a fixed time. Python 3 standard library only."""

import time

__all__ = ["eventually"]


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
