#!/usr/bin/env python3
"""Takes the README's screenshots of the real kestrum window.

Runs inside a private X server and session bus (scripts/screenshots starts it
as `xvfb-run -a dbus-run-session -- ...`). The test harness's session driver
brings up the test MQTT broker and a private pcscd with two virtual cards in
the readers "Test PCD 00 00" and "Test PCD 00 01"; kestrum starts with a
temporary HOME whose config.yaml points at that broker and holds three saved
cards, one of them the card in the first reader. The card in the second reader
is not saved, so that reader shows "New card detected".

Writes docs/window-main.png (the window) and docs/window-add-card.png (the
add-card dialog with a number and a name typed in).

Usage: take_screenshots.py --kestrum PATH --session-driver PATH --out DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

from app_config import IDENT, write_config_text  # noqa: E402
from polling import eventually  # noqa: E402
from session_servers import SessionServers  # noqa: E402

TITLE = "Orvana GPS Kestrum"
WIDTH, HEIGHT = 700, 1010

CARD_IN_READER = "DE00000123456789"
ICCID_IN_READER = "8931440400012345"
ICCID_NEW = "8931440400098765"

CARDS = f"""cards:
  {CARD_IN_READER}:
    iccid: "{ICCID_IN_READER}"
    expire: 1893456000
    name: Truck 7
    t_protocol: T1
    card_type: 4
    structure_version: [1, 1]
    company_name: Spedition Nord GmbH
    company_address: null
    last_auth: [1765532700, true]
  DE00000555500001:
    iccid: ""
    expire: 1861920000
    name: Spare card
    t_protocol: null
    card_type: 4
    structure_version: [0, 0]
    company_name: Spedition Nord GmbH
    company_address: null
    last_auth: null
  DE00000777700002:
    iccid: "8931440400055555"
    expire: 1735603200
    name: Office
    t_protocol: T0
    card_type: 4
    structure_version: [1, 0]
    company_name: Nord Logistik
    company_address: null
    last_auth: [1730800000, false]
"""


def wait_for(condition, what, timeout=30.0):
    return eventually(condition, timeout, what, interval=0.1, error=SystemExit)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=False, capture_output=True, text=True).stdout.strip()


def window_id():
    ids = xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$").split()
    return ids[0] if ids else None


def shoot(path):
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, WIDTH, HEIGHT)
    pixbuf.savev(path, "png", [], [])


def settle(timeout=60.0):
    """Waits until what the window shows stops changing (two equal pictures
    one second apart) and is not a blank page."""
    root = Gdk.get_default_root_window()
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        pixels = Gdk.pixbuf_get_from_window(root, 0, 0, WIDTH, HEIGHT).get_pixels()
        blank = len(set(pixels[i:i + 3] for i in range(0, len(pixels), 3 * 997))) < 4
        if not blank and pixels == last:
            return
        last = pixels
        time.sleep(1.0)
    raise SystemExit("the window did not settle")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrum", required=True)
    parser.add_argument("--session-driver", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()

    home = tempfile.mkdtemp(prefix="kestrum-shots-")
    app = None
    try:
        with SessionServers(opts.session_driver) as servers:
            write_config_text(home, f'name: Orvana GPS Kestrum\nversion: "0.8.2"\ndescription: ""\n'
                                    f'appearance:\n  dark_theme: Auto\nident: {IDENT}\n'
                                    f'server:\n  host: "127.0.0.1:{servers.port}"\n' + CARDS)
            servers.card(0, ICCID_IN_READER)
            servers.card(1, ICCID_NEW)
            servers.insert(0)
            servers.insert(1)

            env = dict(os.environ, HOME=home)
            for var in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
                env.pop(var, None)
            app = subprocess.Popen([opts.kestrum], env=env, cwd=home, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            win = wait_for(window_id, "the window")
            xdotool("windowmove", "--sync", win, "0", "0")
            xdotool("windowsize", "--sync", win, str(WIDTH), str(HEIGHT))

            # The application connection and the first reader's card session are up.
            if servers.wait(f"from/{IDENT}/$connected", 30) is None:
                raise SystemExit("the application connection did not come up")
            if servers.wait(f"from/{CARD_IN_READER}/status", 30) is None:
                raise SystemExit("the card session did not come up")
            settle()
            shoot(os.path.join(opts.out, "window-main.png"))

            # The add-card dialog: click the page below its content, go back to
            # the last focusable element (the "Add card" tile) and press Enter.
            xdotool("mousemove", "--sync", str(WIDTH - 10), str(HEIGHT - 5))
            xdotool("click", "1")
            xdotool("key", "--delay", "100", "shift+Tab", "Return")
            time.sleep(0.5)
            xdotool("type", "--delay", "60", "DE00000888800003")
            xdotool("key", "Tab")
            xdotool("type", "--delay", "60", "Second truck")
            settle()
            shoot(os.path.join(opts.out, "window-add-card.png"))
    finally:
        if app is not None:
            app.terminate()
            try:
                app.wait(30)
            except subprocess.TimeoutExpired:
                app.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
