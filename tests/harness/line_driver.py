"""A test driver program spoken to one line at a time: the harness's server
programs (vqt_session_driver, vqt_broker_driver) read one command per line on
standard input and answer each with one line; "err ..." is a failure and
"quit" ends them. Python 3 standard library only."""

import subprocess
import threading

__all__ = ["LineDriver"]


class LineDriver:
    """Subclasses set `error` (the exception class) and `what` (for messages)."""

    error = AssertionError
    what = "the driver"

    def __init__(self, binary, timeout):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        try:
            self.first_line = self._read_line(timeout)
        except BaseException:
            self.close()
            raise

    def _read_line(self, timeout):
        box = []
        reader = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        if not box:
            raise self.error(f"{self.what} did not answer in time")
        if box[0] == "":
            raise self.error(f"{self.what} ended")
        return box[0].rstrip("\n")

    def _ask(self, line, timeout=60.0):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self._read_line(timeout)
        if answer.startswith("err"):
            raise self.error(f"{line[:200]}: {answer}")
        return answer

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
