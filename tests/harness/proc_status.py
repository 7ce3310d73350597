"""A process's figures from /proc/PID/status and /proc/PID/stat, read once or sampled
for their peak. Python 3 standard library only."""

import threading

__all__ = ["status_value", "stat_fields", "rss_kib", "thread_count", "Peak"]


def status_value(pid, field):
    """The number after `field:` in /proc/`pid`/status (0 once the process has ended)."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def stat_fields(pid):
    """The fields of /proc/`pid`/stat after the command name, from the state on
    (index 0 the state, 1 the parent, 19 the start time), or None once it has gone.
    The name stands in parentheses and may hold spaces and parentheses itself."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()


def rss_kib(pid):
    """Resident memory of process `pid` now, in KiB."""
    return status_value(pid, "VmRSS")


def thread_count(pid):
    """The number of threads of process `pid` now."""
    return status_value(pid, "Threads")


class Peak:
    """Samples `read(pid)` every few milliseconds until `stop()`, keeping the largest."""

    def __init__(self, pid, read):
        self.pid = pid
        self._read = read
        self.peak = read(pid)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.wait(0.005):
            self.peak = max(self.peak, self._read(self.pid))

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.peak
