"""Test brokers for process tests that need no PC/SC: runs vqt_broker_driver
(real mosquitto brokers with the relay plugin, each with a test-side client
subscribed to from/#) and talks to it one line at a time. Python 3 standard
library only.

    with MqttServers() as servers:
        port = servers.broker("a")                         # anonymous clients allowed
        port = servers.broker("b", users={"alice": "pw"})  # password file, no anonymous
        port = servers.broker("t", tls=True)               # + TLS on 127.0.0.1:8883 (lock tcp_8883)
        port = servers.broker("k", settings={"max_keepalive": 3})   # what its CONNACK announces
        ca, other_ca = servers.certs("t")                  # its test CA and a CA that signed nothing
        servers.send("a", "VQT1734000000001", "request/7", '{"name":"get_settings"}')
        payload = servers.wait("a", "from/VQT1734000000001/settings/7/done", 20)   # bytes, None on time-out
        servers.stop("a"); servers.restart("a")            # same port again; what the app publishes
                                                           # before the new tester is there is held for it
        servers.burst("a", client_id, "rack/R1/request/", 1, 20000, payload)   # a flood, from a thread
        servers.burst_wait("a")                            # the milliseconds it took
        servers.log_count("k", "Received PINGREQ from")    # lines of the broker's own log

Payloads are bytes on the way back (a str to send is encoded as UTF-8).
"""

import os

from line_driver import LineDriver

__all__ = ["MqttServers", "MqttServersError"]


class MqttServersError(AssertionError):
    pass


class MqttServers(LineDriver):
    error = MqttServersError
    what = "the broker driver"

    def __init__(self, binary=None, timeout=60.0):
        binary = binary or os.environ.get("VQT_BROKER_DRIVER")
        if not binary:
            raise MqttServersError("VQT_BROKER_DRIVER is not set")
        self.ports = {}
        super().__init__(binary, timeout)
        if self.first_line != "ready":
            self.close()
            raise MqttServersError(f"the broker driver did not start: {self.first_line!r}")

    SETTINGS = ("max_keepalive", "max_qos", "max_packet_size", "max_inflight_messages")

    def broker(self, name, users=None, tls=False, plain_8883=False, unlimited=False, settings=None):
        """Starts broker `name` and returns its (plain) port. tls: also a TLS listener on
        127.0.0.1:8883; plain_8883: a plain listener there instead; unlimited: no limit on
        the messages the broker queues for a client; settings: {name: number} of the
        mosquitto.conf settings that its CONNACK announces (SETTINGS)."""
        pairs = " ".join(f"{user}:{password}" for user, password in (users or {}).items())
        flags = (" tls" if tls else "") + (" plain8883" if plain_8883 else "") + (" unlimited" if unlimited else "")
        for setting, value in (settings or {}).items():
            if setting not in self.SETTINGS:
                raise MqttServersError(f"unknown broker setting {setting}")
            flags += f" {setting}={int(value)}"
        port = int(self._ask(f"broker {name} {pairs}{flags}".replace("  ", " ").rstrip()).split()[1])
        self.ports[name] = port
        return port

    def certs(self, name):
        """(test CA file, other CA file) of broker `name` (tls or plain_8883)."""
        _, ca, other = self._ask(f"certs {name}").split()
        return ca, other

    def stop(self, name):
        self._ask(f"stop {name}")

    def restart(self, name):
        self._ask(f"restart {name}")

    def send(self, name, client_id, topic, payload):
        data = payload.encode() if isinstance(payload, str) else bytes(payload)
        self._ask(f"send {name} {client_id} {topic} {data.hex()}")

    def wait(self, name, topic, timeout=20.0):
        """The payload (bytes) of the first message on exactly `topic`, taken out; None at the deadline."""
        answer = self._ask(f"wait {name} {topic} {int(timeout * 1000)}", timeout=timeout + 30)
        if answer == "timeout":
            return None
        return bytes.fromhex(answer[3:])

    def count(self, name, topic):
        return int(self._ask(f"count {name} {topic}").split()[1])

    def topics(self, name):
        """The topics of every message stored (not yet taken out) on broker `name`."""
        return self._ask(f"topics {name}").split()[1:]

    def count_prefix(self, name, prefix, payload=None):
        """Stored messages on broker `name` whose topic starts with `prefix` (and whose
        payload is `payload`, when given)."""
        data = "" if payload is None else (payload.encode() if isinstance(payload, str) else bytes(payload)).hex()
        return int(self._ask(f"count-prefix {name} {prefix} {data}".rstrip()).split()[1])

    def log_count(self, name, text):
        """Lines of broker `name`'s own log that contain `text`."""
        return int(self._ask(f"log-count {name} {text.replace(' ', '%20')}").split()[1])

    def burst(self, name, client_id, topic_prefix, first, count, payload):
        """Starts delivering `payload` to `client_id` on `topic_prefix`<first> ..
        `topic_prefix`<first + count - 1> from a thread of the driver, each acknowledged by
        the broker before the next. Returns at once; one burst per broker at a time."""
        data = payload.encode() if isinstance(payload, str) else bytes(payload)
        self._ask(f"burst {name} {client_id} {topic_prefix} {first} {count} {data.hex()}")

    def burst_wait(self, name, timeout=120.0):
        """Waits for the burst on broker `name` to end; returns the milliseconds it took."""
        answer = self._ask(f"burst-wait {name} {int(timeout * 1000)}", timeout=timeout + 30)
        if answer == "timeout":
            raise MqttServersError(f"the burst did not end within {timeout:.0f} s")
        return int(answer.split()[1])
