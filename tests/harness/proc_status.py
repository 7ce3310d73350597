"""A process's figures from /proc/PID/status and /proc/PID/stat, read once or sampled
for their peak. Python 3 standard library only."""

import threading

__all__ = ["status_value", "stat_fields", "rss_kib", "thread_count", "Peak"]

# What a read of /proc/PID/... raises once the process has gone: its folder is
# no more, or it went between the open and the read.
GONE = (FileNotFoundError, ProcessLookupError)


def status_value(pid, field):
    """The number after `field:` in /proc/`pid`/status (0 once the process has ended)."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except GONE:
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


def _running_since(pid):
    """The start time of process `pid` while it runs; None once it has ended
    (gone, or a zombie that its parent has not reaped yet)."""
    fields = stat_fields(pid)
    if fields is None or fields[0] in ("Z", "X"):
        return None
    return fields[19]


class Peak:
    """Samples `read(pid)` every few milliseconds until `stop()`, keeping the largest.
    Once the process has ended the sampling stops by itself (`ended`): a reading
    taken as it ended is not kept, and a later process with the same pid is
    never read."""

    def __init__(self, pid, read):
        self.pid = pid
        self._read = read
        self._since = _running_since(pid)
        self.ended = False
        self.peak = 0
        self._sample()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _sample(self):
        """One reading; False once the process has ended."""
        if not self.ended:
            try:
                value = self._read(self.pid)
            except GONE:
                value = None
            if value is None or self._since is None or _running_since(self.pid) != self._since:
                self.ended = True
            else:
                self.peak = max(self.peak, value)
        return not self.ended

    def _run(self):
        while not self._done.wait(0.005) and self._sample():
            pass

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.peak
