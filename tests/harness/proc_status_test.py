#!/usr/bin/env python3
"""proc_status against real processes that end while they are read: between the
open of their /proc file and its read, or while a sampler watches them."""
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proc_status  # noqa: E402
from polling import eventually  # noqa: E402
from proc_status import Peak, rss_kib, stat_fields, thread_count  # noqa: E402


def end_on_open(process):
    """An open() for proc_status that opens the file and then ends and reaps
    `process`: whatever is read from the file is read after the end."""
    real_open = open

    def opener(path, *args, **kwargs):
        f = real_open(path, *args, **kwargs)
        if process.poll() is None:
            process.kill()
            process.wait()
        return f
    return opener


class EndingProcess(unittest.TestCase):
    def setUp(self):
        self.errors = []
        hook = threading.excepthook
        threading.excepthook = self.errors.append
        self.addCleanup(setattr, threading, "excepthook", hook)

    def start(self):
        process = subprocess.Popen(["sleep", "60"])
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process

    def end_on_open(self, process):
        proc_status.open = end_on_open(process)
        self.addCleanup(vars(proc_status).pop, "open", None)

    def test_a_read_that_comes_after_the_end_reads_as_ended(self):
        # (name, read, its value while the process runs, its value once it has ended)
        cases = [
            ("resident memory", rss_kib, lambda kib: kib > 0, 0),
            ("threads", thread_count, lambda n: n == 1, 0),
            ("stat", stat_fields, lambda fields: fields[0] in "RS", None),
        ]
        for name, read, running, ended in cases:
            with self.subTest(name):
                process = self.start()
                self.assertTrue(running(read(process.pid)))
                self.end_on_open(process)
                self.assertEqual(read(process.pid), ended)
                self.assertIsNotNone(process.returncode)

    def test_the_sampler_keeps_its_peak_and_stops_at_the_end(self):
        # (name, how the process ends while it is sampled)
        cases = [
            ("killed, not yet reaped", lambda process: process.kill()),
            ("ended between open and read", self.end_on_open),
        ]
        for name, end in cases:
            with self.subTest(name):
                process = self.start()
                sampler = Peak(process.pid, thread_count)
                self.assertFalse(sampler.ended)
                end(process)
                eventually(lambda: sampler.ended, 10, "the sampler to see the end")
                self.assertEqual(sampler.stop(), 1)
                self.assertEqual(self.errors, [])

    def test_a_process_gone_before_sampling_has_no_peak(self):
        process = self.start()
        process.kill()
        process.wait()
        sampler = Peak(process.pid, rss_kib)
        self.assertTrue(sampler.ended)
        self.assertEqual(sampler.stop(), 0)
        self.assertEqual(self.errors, [])


if __name__ == "__main__":
    unittest.main()
