"""A minimal MQTT 3.1.1 subscriber that timestamps what the relay plugin of the
test broker reports (tests/harness/mqtt): from/<client id>/$connected when the
broker accepts a CONNECT, from/<client id>/$disconnected when a connection
ends, and whatever else the filters ask for. Python 3 standard library only.

    obs = Observer(port, ["from/+/$connected", "from/+/rack"])
    ...
    obs.entries(since=mark)   # [(time.monotonic(), client id, subtopic, payload bytes), ...]
    obs.reconnect()           # after the broker was restarted

The broker stamps nothing itself; the time taken is this process's receipt of
the relayed message, which on loopback trails the broker's event by well under
a millisecond while the broker keeps up.
"""

import socket
import struct
import threading
import time

from mqtt_packets import read_exactly, string, varint

__all__ = ["Observer", "ObserverError"]


class ObserverError(AssertionError):
    pass


class Observer:
    def __init__(self, port, filters, client_id="scale-bench-observer", timeout=10.0):
        self.port = port
        self.filters = list(filters)
        self.client_id = client_id
        self.timeout = timeout
        self._lock = threading.Lock()
        self._entries = []
        self._sock = None
        self._thread = None
        self._connect()

    # ---- public ----

    def entries(self, since=0):
        with self._lock:
            return self._entries[since:]

    def mark(self):
        with self._lock:
            return len(self._entries)

    def reconnect(self, deadline_secs=30.0):
        """Connects again (the broker was restarted); retries until the deadline."""
        self.close()
        end = time.monotonic() + deadline_secs
        while True:
            try:
                self._connect()
                return
            except OSError:
                if time.monotonic() >= end:
                    raise
                time.sleep(0.05)

    def close(self):
        sock, self._sock = self._sock, None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        if self._thread is not None:
            self._thread.join(5)
            self._thread = None

    # ---- protocol ----

    def _connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Protocol level 4, clean session, no keep-alive (the broker never drops us for silence).
        variable = string("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 0)
        body = variable + string(self.client_id)
        sock.sendall(bytes([0x10]) + varint(len(body)) + body)
        first, data = self._read_packet(sock)
        kind = first >> 4
        if kind != 2 or len(data) < 2 or data[1] != 0:
            raise ObserverError(f"CONNACK refused: type={kind} data={data.hex()}")
        payload = b"".join(string(f) + b"\x00" for f in self.filters)
        body = struct.pack("!H", 1) + payload
        sock.sendall(bytes([0x82]) + varint(len(body)) + body)
        first, data = self._read_packet(sock)
        kind = first >> 4
        if kind != 9 or any(code >= 0x80 for code in data[2:]):
            raise ObserverError(f"SUBACK refused: type={kind} data={data.hex()}")
        sock.settimeout(None)
        self._sock = sock
        self._thread = threading.Thread(target=self._read_loop, args=(sock,), daemon=True)
        self._thread.start()

    def _read_packet(self, sock):
        """(first byte, rest of the packet) of the next packet."""
        first = read_exactly(sock, 1)[0]
        length, shift = 0, 0
        while True:
            byte = read_exactly(sock, 1)[0]
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return first, (read_exactly(sock, length) if length else b"")

    def _read_loop(self, sock):
        try:
            while True:
                first, data = self._read_packet(sock)
                now = time.monotonic()
                if first >> 4 != 3:
                    continue
                qos = (first >> 1) & 3
                (topic_len,) = struct.unpack_from("!H", data, 0)
                topic = data[2:2 + topic_len].decode(errors="replace")
                pos = 2 + topic_len
                if qos:
                    (packet_id,) = struct.unpack_from("!H", data, pos)
                    pos += 2
                    sock.sendall(bytes([0x40, 2]) + struct.pack("!H", packet_id))
                parts = topic.split("/", 2)
                if len(parts) == 3 and parts[0] == "from":
                    with self._lock:
                        self._entries.append((now, parts[1], parts[2], data[pos:]))
        except (OSError, EOFError):
            return
