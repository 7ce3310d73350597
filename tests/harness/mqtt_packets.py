"""The few pieces of the MQTT wire format that the harness's own clients and
servers write and read by hand (mqtt_burst, scripted_mqtt, the scale
benchmark's observer). Python 3 standard library only."""

import struct

__all__ = ["varint", "string", "packet", "read_exactly"]


def varint(n):
    """A variable byte integer (a packet's remaining length, a property length)."""
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def string(data):
    """A text or binary field: two length bytes, then the bytes."""
    data = data.encode() if isinstance(data, str) else bytes(data)
    return struct.pack("!H", len(data)) + data


def packet(first_byte, body):
    """A whole packet: its first byte, its remaining length and its body."""
    return bytes([first_byte]) + varint(len(body)) + body


def read_exactly(sock, n, closed=EOFError):
    """`n` bytes from `sock`; raises `closed` when the peer closes first."""
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise closed("the peer closed the connection")
        out += chunk
    return bytes(out)
