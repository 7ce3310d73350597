"""The configuration file a process test gives the application before it
starts: $HOME/Documents/vqt/config.yaml with the test broker's address and,
optionally, registered cards. Python 3 standard library only.

    write_config(app.home, port, cards={"DRV0000000000001": ("0102030405060708", "First")})
"""

import os

__all__ = ["IDENT", "config_path", "config_text", "write_config", "write_config_text"]

IDENT = "VQT1734000000001"


def config_path(home):
    return os.path.join(home, "Documents", "vqt", "config.yaml")


def config_text(port, cards=None, extra=""):
    """cards: {card number: (iccid, name)}; None writes no cards section."""
    text = (f'name: Kestrum\nversion: "0.8.2"\ndescription: ""\nident: {IDENT}\n'
            f'server:\n  host: "127.0.0.1:{port}"\n')
    if cards is not None:
        text += "cards:" + ("\n" if cards else " {}\n")
        for number, (iccid, name) in cards.items():
            text += f'  {number}:\n    iccid: "{iccid}"\n    name: {name}\n'
    return text + extra


def write_config_text(home, text):
    os.makedirs(os.path.dirname(config_path(home)), exist_ok=True)
    with open(config_path(home), "w", encoding="utf-8") as f:
        f.write(text)


def write_config(home, port, cards=None, extra=""):
    write_config_text(home, config_text(port, cards, extra))
