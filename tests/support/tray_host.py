#!/usr/bin/python3
"""Plays the desktop's tray (a StatusNotifier watcher and host) on the session bus, so tests can
see a program's tray item the way a panel does and use its menu.

  tray_host.py serve                 own org.kde.StatusNotifierWatcher until killed; prints one line
                                     per registered item
  tray_host.py state                 the registered item's icon, attention icon, status, title and
                                     menu labels, as one JSON object
  tray_host.py click LABEL           clicks the menu entry with that label, as a panel does
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items register either their bus name or their object path.
        item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
            print(item, flush=True)
            self.StatusNotifierItemRegistered(item)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def serve():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("serving", flush=True)
    GLib.MainLoop().run()
    del name, watcher


def registered_item(bus):
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
    if not items:
        sys.exit("tray_host: no item is registered")
    service, _, path = str(items[-1]).partition("/")
    return bus.get_object(service, "/" + path)


def menu_entries(bus, item):
    menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = bus.get_object(item.bus_name, menu_path)
    _, layout = menu.GetLayout(0, -1, ["label", "visible"], dbus_interface=MENU)
    entries = []
    for child in layout[2]:
        entry_id, props = child[0], child[1]
        if "label" in props and props.get("visible", True):
            entries.append((int(entry_id), str(props["label"])))
    return menu, entries


def state():
    bus = dbus.SessionBus()
    item = registered_item(bus)
    props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    _, entries = menu_entries(bus, item)
    print(json.dumps({
        "id": str(props.get("Id", "")),
        "icon": str(props.get("IconName", "")),
        "attentionIcon": str(props.get("AttentionIconName", "")),
        "status": str(props.get("Status", "")),
        "title": str(props.get("Title", "")),
        "iconThemePath": str(props.get("IconThemePath", "")),
        "menu": [label for _, label in entries],
    }))


def click(label):
    bus = dbus.SessionBus()
    menu, entries = menu_entries(bus, registered_item(bus))
    for entry_id, entry_label in entries:
        if entry_label == label:
            menu.Event(entry_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)
            return
    sys.exit(f"tray_host: no menu entry {label!r} in {[l for _, l in entries]}")


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "serve":
        serve()
    elif command == "state":
        state()
    elif command == "click" and len(sys.argv) == 3:
        click(sys.argv[2])
    else:
        sys.exit(__doc__)
