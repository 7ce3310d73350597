"""Floods one of the system's MQTT clients through the relay plugin of a test
broker: a bare MQTT 3.1.1 connection of its own publishes every message on
to/<client id>/<topic> at QoS 0, as fast as the broker's socket takes them
(the line drivers wait for an acknowledgement per message, about a
millisecond each). Python 3 standard library only.

    from mqtt_burst import burst
    burst(port, "DRV0000000000001", (("status", b'{"served":false}') for _ in range(20000)))

burst() returns once the broker has handled every message (it answers a
PINGREQ sent after the last one); the client may still be reading them.
"""

import socket
import struct

from mqtt_packets import packet, read_exactly, string

__all__ = ["burst", "BurstError"]


class BurstError(AssertionError):
    pass


def burst(port, client_id, messages, host="127.0.0.1", timeout=120.0, sender_id="burst"):
    """Publishes each (topic, payload) of `messages` to `client_id`; returns the count."""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        connect = string("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 60) + string(sender_id)
        sock.sendall(packet(0x10, connect))
        if read_exactly(sock, 4, BurstError)[:1] != b"\x20":
            raise BurstError("no CONNACK for the burst connection")
        count = 0
        chunk = bytearray()
        for topic, payload in messages:
            body = string(f"to/{client_id}/{topic}") + (payload.encode() if isinstance(payload, str) else payload)
            chunk += packet(0x30, body)
            count += 1
            if len(chunk) >= 65536:
                sock.sendall(chunk)
                chunk.clear()
        sock.sendall(bytes(chunk) + b"\xc0\x00")  # the rest, then PINGREQ
        if read_exactly(sock, 2, BurstError) != b"\xd0\x00":
            raise BurstError("no PINGRESP after the burst")
        sock.sendall(b"\xe0\x00")  # DISCONNECT
        return count
