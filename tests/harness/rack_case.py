"""The common start of a rack test: a broker, an empty port list that the
rack simulators are added to, and a kestrum-headless (not yet started) that
reads that list and a config.yaml pointing at the broker. Everything is
cleaned up with the test case."""

import os
import shutil
import tempfile

from app_config import write_config_text
from headless import HeadlessApp
from mqtt_servers import MqttServers


def set_up_rack_app(case, prefix, config_for_port):
    """Sets case.servers, case.port, case.port_list and case.app;
    `config_for_port(port)` gives the text of config.yaml."""
    case.servers = MqttServers()
    case.addCleanup(case.servers.close)
    case.port = case.servers.broker("a")
    folder = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, folder, True)
    case.port_list = os.path.join(folder, "ports.json")
    with open(case.port_list, "w") as f:
        f.write("[]")
    case.app = HeadlessApp(start=False, env={"VQT_TEST_PORT_LIST": case.port_list, "VQT_LOG": "debug"})
    case.addCleanup(case.app.cleanup)
    write_config_text(case.app.home, config_for_port(case.port))
