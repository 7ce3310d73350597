"""An MQTT 5 server played byte by byte for process tests, for what the real
broker never does: a CONNACK with properties of the test's choosing (a
Maximum Packet Size below what the client sends, a Server Keep Alive of 0)
or other bytes in its place (a refusal with a Server Reference), a flood of
commands written as fast as the client's socket takes them, any bytes at
all (a packet that breaks the protocol's rules), or silence (half a packet,
then nothing, not even a PINGRESP).
Python 3 standard library only.

    with ScriptedMqtt(connack_properties=ScriptedMqtt.maximum_packet_size(65536)) as server:
        ...                                         # point the application at server.port
        server.wait_connected()
        server.send_publish("request/7", b'{"name":"get_settings"}')
        payload = server.wait_publish("settings/7/done", 20)   # bytes, None at the deadline
        server.flood((f"request/{i}", b'{"name":"get_settings"}') for i in range(1, 100001))
        server.send_raw(bytes.fromhex("e0020000"))  # whatever the test writes, as it is
        server.end_client()                         # then the server's side of the link closes
        server.silence()                            # nothing more goes to the client

One client at a time: a new connection replaces the previous one. Every
PUBLISH of the client is kept (topic, payload), unless an `on_publish` hook
takes it, and acknowledged at once (one writer thread sends everything after
the CONNACK, acknowledgements before the next piece of a flood, so that a
flood never holds them back)
(PUBACK for QoS 1); PINGREQ is answered; when each packet of a client was
read is kept (`arrivals`). What the server sends goes out at
QoS 0. Every wait has a deadline. `hold_acknowledgements()` plays a server
that takes no more replies: the PUBACKs are held back until
`release_acknowledgements()` sends them.
"""

import collections
import socket
import struct
import threading
import time

from mqtt_packets import packet, string, varint

__all__ = ["ScriptedMqtt", "ScriptedMqttError"]


class ScriptedMqttError(AssertionError):
    pass


# In the writer's queue: the server closes its side of the connection here.
_END = object()


def publish_packet(topic, payload):
    """A QoS 0 PUBLISH (MQTT 5, no properties)."""
    payload = payload.encode() if isinstance(payload, str) else bytes(payload)
    return packet(0x30, string(topic) + b"\x00" + payload)


class ScriptedMqtt:
    def __init__(self, connack_properties=b"", on_publish=None, first_connack=None, connack_delay=None):
        """on_publish(topic, payload): called on the reading thread for every
        PUBLISH of a client; when it returns True the message is taken (not kept),
        so that a flood's replies can be tallied without holding each.
        first_connack: the bytes (a whole packet) sent in place of the CONNACK
        to the first client; later clients get the usual one.
        connack_delay(): seconds the server waits after a CONNECT before it
        answers (called for each CONNECT; at most 5 s), none by default."""
        self.connack_properties = bytes(connack_properties)
        self.first_connack = None if first_connack is None else bytes(first_connack)
        self._connack_delay = connack_delay
        self._on_publish = on_publish
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._cond = threading.Condition()
        self._conn = None            # guarded by _cond; the current client
        self._acks = bytearray()     # guarded by _cond; acknowledgements to send, first
        self._pieces = collections.deque()  # guarded by _cond; what the test sends, in order
        self._writing = False        # guarded by _cond; the writer holds a piece
        self._connections = 0        # guarded by _cond
        self._published = []         # guarded by _cond; (topic, payload) in arrival order
        self._by_topic = {}          # guarded by _cond; topic -> payloads
        self._holding = False        # guarded by _cond; PUBACKs are held back
        self._held = []              # guarded by _cond; packet ids of the PUBACKs held back
        self._headers = []           # guarded by _cond; (topic, qos, retain, properties) of every PUBLISH
        self._pings = []             # guarded by _cond; PINGREQs of each client accepted, in order
        self._arrivals = []          # guarded by _cond; per client: (time.monotonic(), packet type) of each packet
        self._silent = False         # guarded by _cond; nothing more is written to the current client
        self._closed = False
        self._threads = [threading.Thread(target=self._accept_loop, daemon=True),
                         threading.Thread(target=self._write_loop, daemon=True)]
        for t in self._threads:
            t.start()

    # ---- CONNACK properties -------------------------------------------------------------

    @staticmethod
    def maximum_packet_size(n):
        return b"\x27" + struct.pack("!I", n)

    @staticmethod
    def server_keep_alive(seconds):
        return b"\x13" + struct.pack("!H", seconds)

    @staticmethod
    def maximum_qos(qos):
        return b"\x24" + bytes([qos])

    @staticmethod
    def retain_available(available):
        return b"\x25" + bytes([1 if available else 0])

    @staticmethod
    def receive_maximum(n):
        return b"\x21" + struct.pack("!H", n)

    @staticmethod
    def topic_alias_maximum(n):
        return b"\x22" + struct.pack("!H", n)

    @staticmethod
    def server_reference(text):
        return b"\x1c" + string(text)

    @staticmethod
    def connack(reason=0, properties=b""):
        """A whole CONNACK packet (for `first_connack`): a refusal when `reason` >= 0x80."""
        return packet(0x20, b"\x00" + bytes([reason]) + varint(len(properties)) + bytes(properties))

    # ---- life cycle ---------------------------------------------------------------------

    def close(self):
        with self._cond:
            self._closed = True
            conn = self._conn
            self._cond.notify_all()
        if conn is not None:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._listener.close()
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # ---- the test's side ----------------------------------------------------------------

    def wait_connected(self, n=1, timeout=30.0):
        """Waits until the `n`-th client (from 1) has its CONNACK."""
        self._wait(lambda: self._connections >= n, timeout, f"connection {n}")

    def send_publish(self, topic, payload):
        self._send(publish_packet(topic, payload))

    def send_raw(self, data):
        """Writes `data` to the current client as it is."""
        self._send(bytes(data))

    def end_client(self):
        """Once everything sent before has gone out, closes the server's side
        of the current connection (the client reads the end after those bytes;
        what it writes still reaches the reading thread until it closes)."""
        self._send(_END)
    def silence(self):
        """Once what the test sent so far is on its way, nothing more is written
        to the current client: no acknowledgement, no PINGRESP, nothing the test
        sends. A new client is served as usual. Returns the PINGREQs of the
        current client so far (those that were answered)."""
        with self._cond:
            self._wait(lambda: not self._pieces, 30.0, "the writer to take what was sent")
            self._silent = True
            self._acks.clear()
            self._pieces.clear()
            self._cond.notify_all()
            return self._pings[-1]

    def pings(self, n=None):
        """PINGREQs of the `n`-th client accepted (from 1), by default the current one."""
        with self._cond:
            if not self._pings:
                return 0
            return self._pings[-1 if n is None else n - 1]

    def arrivals(self, n=None):
        """(time.monotonic() when it was read, packet type) of every packet of the
        `n`-th client accepted (from 1), by default the current one."""
        with self._cond:
            if not self._arrivals:
                return []
            return list(self._arrivals[-1 if n is None else n - 1])

    def headers(self):
        """(topic, qos, retain, raw property block) of every PUBLISH the clients sent."""
        with self._cond:
            return list(self._headers)

    def flood(self, messages, chunk_bytes=65536):
        """Writes every (topic, payload) of `messages` as fast as the socket takes
        them, in writes of about `chunk_bytes` (acknowledgements go out between
        them). Returns the number of messages."""
        count = 0
        chunk = bytearray()
        for topic, payload in messages:
            chunk += publish_packet(topic, payload)
            count += 1
            if len(chunk) >= chunk_bytes:
                self._send(bytes(chunk))
                chunk.clear()
        if chunk:
            self._send(bytes(chunk))
        return count

    def hold_acknowledgements(self):
        """From now on the client's QoS 1 publishes get no PUBACK (they are kept)."""
        with self._cond:
            self._holding = True

    def release_acknowledgements(self):
        """Sends the PUBACKs held back, and acknowledges at once again."""
        with self._cond:
            self._holding = False
            held, self._held = self._held, []
            for packet_id in held:
                self._acks += packet(0x40, struct.pack("!H", packet_id))
            self._cond.notify_all()

    @property
    def connections(self):
        """How many clients have had their CONNACK."""
        with self._cond:
            return self._connections

    def published(self):
        """Every (topic, payload) the clients published so far."""
        with self._cond:
            return list(self._published)

    def count(self, topic):
        with self._cond:
            return len(self._by_topic.get(topic, ()))

    def payloads(self, topic):
        with self._cond:
            return list(self._by_topic.get(topic, ()))

    def wait_publish(self, topic, timeout=20.0):
        """The first payload published on `topic` (bytes), None at the deadline."""
        try:
            self._wait(lambda: topic in self._by_topic, timeout, topic)
        except ScriptedMqttError:
            return None
        with self._cond:
            return self._by_topic[topic][0]

    # ---- internals ----------------------------------------------------------------------

    def _wait(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not condition():
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise ScriptedMqttError(f"timed out after {timeout:.0f} s waiting for {what}")
                self._cond.wait(min(left, 0.2))

    # At most this many pieces wait for the writer: a flood is made as it is written.
    PIECES_WAITING = 4

    def _send(self, data, timeout=120.0):
        """Hands `data` (or _END) to the writer, waiting while it is behind."""
        with self._cond:
            if self._conn is None:
                raise ScriptedMqttError("no client is connected")
            # The condition's lock is reentrant: _wait takes it again.
            self._wait(lambda: len(self._pieces) < self.PIECES_WAITING, timeout,
                       "the client to take what was written (the write did not go)")
            self._pieces.append(data)
            self._cond.notify_all()

    def _ack(self, data):
        with self._cond:
            self._acks += data
            self._cond.notify_all()

    def _write_loop(self):
        while True:
            with self._cond:
                while not (self._acks or self._pieces) and not self._closed:
                    self._cond.wait(0.2)
                if self._closed:
                    return
                data = bytes(self._acks)
                self._acks.clear()
                end = False
                if self._pieces:
                    piece = self._pieces.popleft()
                    if piece is _END:
                        end = True
                    else:
                        data += piece
                    self._cond.notify_all()
                conn = self._conn
                if self._silent:
                    continue
            try:
                conn.sendall(data)
                if end:
                    conn.shutdown(socket.SHUT_WR)
            except (OSError, AttributeError):
                pass  # the client went; what was meant for it goes with it

    def _accept_loop(self):
        while not self._closed:
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(None)
            with self._cond:
                old, self._conn = self._conn, conn
                self._acks.clear()
                self._held.clear()
                self._pieces.clear()
                self._pings.append(0)
                self._arrivals.append([])
                index = len(self._pings) - 1
                self._silent = False
            if old is not None:
                try:
                    old.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            t = threading.Thread(target=self._read_loop, args=(conn, index), daemon=True)
            self._threads.append(t)
            t.start()

    def _read_loop(self, conn, index):
        buf = bytearray()
        try:
            while True:
                data = conn.recv(262144)
                if not data:
                    return
                read_at = time.monotonic()
                buf += data
                while True:
                    taken = self._take_packet(buf)
                    if taken is None:
                        break
                    with self._cond:
                        self._arrivals[index].append((read_at, taken[0] >> 4))
                    self._handle(conn, index, *taken)
        except OSError:
            return
        finally:
            conn.close()

    @staticmethod
    def _take_packet(buf):
        """(first byte, body) of the first whole packet in `buf` (removed), or None."""
        length, multiplier, i = 0, 1, 1
        while True:
            if i >= len(buf):
                return None
            byte = buf[i]
            length += (byte & 0x7F) * multiplier
            multiplier *= 128
            i += 1
            if not byte & 0x80:
                break
            if i > 4:
                raise OSError("malformed remaining length")
        if len(buf) < i + length:
            return None
        first, body = buf[0], bytes(buf[i:i + length])
        del buf[:i + length]
        return first, body

    def _handle(self, conn, index, first, body):
        kind = first >> 4
        if kind == 1:  # CONNECT
            with self._cond:
                first = self._connections == 0
            if self._connack_delay is not None:
                time.sleep(min(max(self._connack_delay(), 0.0), 5.0))
            if first and self.first_connack is not None:
                connack = self.first_connack
            else:
                connack = packet(0x20, b"\x00\x00" + varint(len(self.connack_properties)) + self.connack_properties)
            conn.sendall(connack)  # first, before the writer sends anything
            with self._cond:
                self._connections += 1
                self._cond.notify_all()
        elif kind == 3:  # PUBLISH
            qos = (first >> 1) & 3
            topic_len = struct.unpack("!H", body[:2])[0]
            topic = body[2:2 + topic_len].decode("utf-8", "replace")
            pos = 2 + topic_len
            packet_id = None
            if qos:
                packet_id = struct.unpack("!H", body[pos:pos + 2])[0]
                pos += 2
            props_len, shift = 0, 0
            while True:
                byte = body[pos]
                props_len |= (byte & 0x7F) << shift
                shift += 7
                pos += 1
                if not byte & 0x80:
                    break
            payload = body[pos + props_len:]
            with self._cond:
                self._headers.append((topic, qos, bool(first & 1), bytes(body[pos:pos + props_len])))
            if self._on_publish is not None and self._on_publish(topic, payload):
                pass
            else:
                with self._cond:
                    self._published.append((topic, payload))
                    self._by_topic.setdefault(topic, []).append(payload)
                    self._cond.notify_all()
            if qos == 1:
                with self._cond:
                    if self._holding:
                        self._held.append(packet_id)
                        return
                self._ack(packet(0x40, struct.pack("!H", packet_id)))
        elif kind == 12:  # PINGREQ
            with self._cond:
                self._pings[index] += 1
                self._cond.notify_all()
            self._ack(b"\xd0\x00")
        elif kind == 14:  # DISCONNECT
            raise OSError("the client disconnected")
