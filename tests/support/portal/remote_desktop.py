#!/usr/bin/python3
'''A remote-desktop portal for tests: the desktop's side of org.freedesktop.portal.RemoteDesktop.

Two roles, chosen with --role:
- impl (default): a portal backend, org.freedesktop.impl.portal.RemoteDesktop, behind the real
  xdg-desktop-portal (which finds it through its .portal file). It plays the desktop's consent
  dialog and records the keys it is sent.
- frontend-v2: stands in for a newer xdg-desktop-portal itself (org.freedesktop.portal.Desktop,
  RemoteDesktop version 2), which can persist a session: a Start with persist_mode 2 answers a
  restore token, and a later SelectDevices with that token starts without a dialog. Debian's
  portal 1.16 only speaks version 1, so this is how the persistence path is exercised.

A test steers it through org.cuevane.test.RemoteDesktop on /org/cuevane/test, under the bus name
org.cuevane.test.PortalControl:
  SetAnswer(s)       how the next dialogs end: "grant", "refuse" or "hold" (left open)
  Answer(s) -> u     ends the held dialogs with "grant" or "refuse"; how many there were
  Held() -> u        dialogs open now
  Dialogs() -> u     dialogs shown so far (a restored session shows none)
  CloseSessions() -> u   the desktop ends every live session (revoked, screen locked)
  TakeKeys() -> a(uu)    the (keysym, state) pairs received since the last call, in order
  SelectOptions() -> aas the option names the application sent with each SelectDevices, in order
                         (the real portal drops the options it does not know, so in the impl role
                         they are read off the bus by a monitor)
  ForgetTokens()     the desktop revokes every stored restore token (frontend-v2)
  AcceptToken(s)     the desktop knows this restore token, as if it had handed it out (frontend-v2)
  StopPortal() -> b  ends the xdg-desktop-portal process (impl role; D-Bus starts it anew)
'''

import argparse
import os
import signal
import sys
import uuid

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IMPL_NAME = 'org.freedesktop.impl.portal.desktop.cuevane'
PORTAL_NAME = 'org.freedesktop.portal.Desktop'
DESKTOP_PATH = '/org/freedesktop/portal/desktop'
CONTROL_NAME = 'org.cuevane.test.PortalControl'
CONTROL_PATH = '/org/cuevane/test'
CONTROL = 'org.cuevane.test.RemoteDesktop'
PROPERTIES = 'org.freedesktop.DBus.Properties'
KEYBOARD, POINTER = 1, 2
GRANTED, CANCELLED, OTHER = 0, 1, 2


class Desktop:
    '''What the desktop knows and decides, shared by both roles.'''

    def __init__(self):
        self.answer = 'grant'
        self.held = []  # callables that end a held dialog with an answer
        self.dialogs = 0
        self.keys = []
        self.select_options = []
        self.sessions = {}  # path -> object with close_from_desktop()
        self.tokens = set()

    def decide(self, finish):
        '''Shows a dialog: `finish(answer)` runs now or when the test answers.'''
        self.dialogs += 1
        if self.answer == 'hold':
            self.held.append(finish)
        else:
            finish(self.answer)


def devices_result(answer, extra=None):
    if answer != 'grant':
        return CANCELLED, dbus.Dictionary({}, signature='sv')
    results = {'devices': dbus.UInt32(KEYBOARD)}
    results.update(extra or {})
    return GRANTED, dbus.Dictionary(results, signature='sv')


class Control(dbus.service.Object):
    def __init__(self, bus, desktop, portal_bus):
        super().__init__(bus, CONTROL_PATH)
        self.desktop = desktop
        self.portal_bus = portal_bus

    @dbus.service.method(CONTROL, in_signature='s')
    def SetAnswer(self, answer):
        if answer not in ('grant', 'refuse', 'hold'):
            raise dbus.exceptions.DBusException('unknown answer ' + answer, name=CONTROL + '.Error')
        self.desktop.answer = str(answer)

    @dbus.service.method(CONTROL, in_signature='s', out_signature='u')
    def Answer(self, answer):
        held, self.desktop.held = self.desktop.held, []
        for finish in held:
            finish(str(answer))
        return len(held)

    @dbus.service.method(CONTROL, out_signature='u')
    def Held(self):
        return len(self.desktop.held)

    @dbus.service.method(CONTROL, out_signature='u')
    def Dialogs(self):
        return self.desktop.dialogs

    @dbus.service.method(CONTROL, out_signature='u')
    def CloseSessions(self):
        sessions = list(self.desktop.sessions.values())
        for session in sessions:
            session.close_from_desktop()
        return len(sessions)

    @dbus.service.method(CONTROL, out_signature='a(uu)')
    def TakeKeys(self):
        keys, self.desktop.keys = self.desktop.keys, []
        return dbus.Array([dbus.Struct((dbus.UInt32(k), dbus.UInt32(s))) for k, s in keys], signature='(uu)')

    @dbus.service.method(CONTROL, out_signature='aas')
    def SelectOptions(self):
        return dbus.Array([dbus.Array(o, signature='s') for o in self.desktop.select_options], signature='as')

    @dbus.service.method(CONTROL)
    def ForgetTokens(self):
        self.desktop.tokens.clear()

    @dbus.service.method(CONTROL, in_signature='s')
    def AcceptToken(self, token):
        self.desktop.tokens.add(str(token))

    @dbus.service.method(CONTROL, out_signature='b')
    def StopPortal(self):
        bus_object = self.portal_bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
        daemon = dbus.Interface(bus_object, 'org.freedesktop.DBus')
        try:
            pid = int(daemon.GetConnectionUnixProcessID(PORTAL_NAME))
        except dbus.exceptions.DBusException:
            return False
        os.kill(pid, signal.SIGTERM)
        return True


class RemoteDesktopObject(dbus.service.Object):
    '''The RemoteDesktop interface's properties, as either role offers them.'''
    IFACE = VERSION = None

    def __init__(self, bus, desktop):
        super().__init__(bus, DESKTOP_PATH)
        self.bus = bus
        self.desktop = desktop

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        if interface != self.IFACE:
            raise dbus.exceptions.DBusException('No such interface', name='org.freedesktop.DBus.Error.InvalidArgs')
        return dbus.Dictionary({'AvailableDeviceTypes': dbus.UInt32(KEYBOARD | POINTER),
                                'version': dbus.UInt32(self.VERSION)}, signature='sv')


# --- impl role: behind the real xdg-desktop-portal ---

class ImplSession(dbus.service.Object):
    IFACE = 'org.freedesktop.impl.portal.Session'

    def __init__(self, bus, path, desktop):
        super().__init__(bus, path)
        self.path = path
        self.desktop = desktop
        desktop.sessions[path] = self

    def forget(self):
        self.desktop.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.method(IFACE)
    def Close(self):
        self.forget()

    @dbus.service.signal(IFACE)
    def Closed(self):
        pass

    def close_from_desktop(self):
        self.Closed()
        self.forget()


class ImplRequest(dbus.service.Object):
    '''The held dialog of one Start; the portal closes it when the application gives up.'''
    IFACE = 'org.freedesktop.impl.portal.Request'

    def __init__(self, bus, path, on_close):
        super().__init__(bus, path)
        self.on_close = on_close

    @dbus.service.method(IFACE)
    def Close(self):
        self.on_close()
        self.remove_from_connection()


class ImplRemoteDesktop(RemoteDesktopObject):
    IFACE = 'org.freedesktop.impl.portal.RemoteDesktop'
    VERSION = 1

    @dbus.service.method(IFACE, in_signature='oosa{sv}', out_signature='ua{sv}')
    def CreateSession(self, handle, session_handle, app_id, options):
        ImplSession(self.bus, session_handle, self.desktop)
        return GRANTED, dbus.Dictionary({'session_id': str(uuid.uuid4())}, signature='sv')

    @dbus.service.method(IFACE, in_signature='oosa{sv}', out_signature='ua{sv}')
    def SelectDevices(self, handle, session_handle, app_id, options):
        return GRANTED, dbus.Dictionary({}, signature='sv')

    @dbus.service.method(IFACE, in_signature='oossa{sv}', out_signature='ua{sv}',
                         async_callbacks=('reply', 'error'))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        state = {'answered': False}

        def finish(answer):
            if state['answered']:
                return
            state['answered'] = True
            if request is not None:
                request.remove_from_connection()
            reply(*devices_result(answer))

        def closed():
            state['answered'] = True
            self.desktop.held = [h for h in self.desktop.held if h is not finish]

        request = ImplRequest(self.bus, handle, closed) if self.desktop.answer == 'hold' else None
        self.desktop.decide(finish)

    @dbus.service.method(IFACE, in_signature='oa{sv}iu')
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        self.desktop.keys.append((int(keysym) & 0xffffffff, int(state)))

    @dbus.service.method(IFACE, in_signature='oa{sv}iu')
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state):
        pass


def monitor_select_devices(desktop):
    '''Records the options applications send the portal's SelectDevices, as they sent them.'''
    monitor = dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS'])
    rule = "type='method_call',interface='org.freedesktop.portal.RemoteDesktop',member='SelectDevices'"
    monitor.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.Monitoring',
                          'BecomeMonitor', 'asu', ([rule], dbus.UInt32(0)))

    def seen(connection, message):
        if message.get_member() == 'SelectDevices':
            args = message.get_args_list()
            if len(args) == 2:
                desktop.select_options.append(sorted(str(k) for k in args[1].keys()))

    monitor.add_message_filter(seen)
    return monitor


# --- frontend-v2 role: a stand-in for a newer xdg-desktop-portal ---

def sender_part(sender):
    return sender[1:].replace('.', '_')


class PortalRequest(dbus.service.Object):
    IFACE = 'org.freedesktop.portal.Request'

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.closed = False

    @dbus.service.method(IFACE)
    def Close(self):
        self.closed = True
        self.remove_from_connection()

    @dbus.service.signal(IFACE, signature='ua{sv}')
    def Response(self, response, results):
        pass

    def respond(self, response, results):
        if self.closed:
            return
        self.Response(response, results)
        self.remove_from_connection()


class PortalSession(dbus.service.Object):
    IFACE = 'org.freedesktop.portal.Session'

    def __init__(self, bus, path, desktop, owner):
        super().__init__(bus, path)
        self.path = path
        self.desktop = desktop
        self.owner = owner
        self.started = False
        self.restore = None
        self.persist = 0
        desktop.sessions[path] = self

    def forget(self):
        if self.desktop.sessions.pop(self.path, None) is not None:
            self.remove_from_connection()

    @dbus.service.method(IFACE)
    def Close(self):
        self.forget()

    @dbus.service.signal(IFACE, signature='a{sv}')
    def Closed(self, details):
        pass

    def close_from_desktop(self):
        self.Closed(dbus.Dictionary({}, signature='sv'))
        self.forget()


class PortalRemoteDesktop(RemoteDesktopObject):
    IFACE = 'org.freedesktop.portal.RemoteDesktop'
    VERSION = 2

    def __init__(self, bus, desktop):
        super().__init__(bus, desktop)
        bus.add_signal_receiver(self.on_owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus')

    def on_owner_changed(self, name, old, new):
        if new == '' and name.startswith(':'):
            for session in [s for s in self.desktop.sessions.values() if s.owner == name]:
                session.forget()

    def request(self, sender, options):
        token = str(options.get('handle_token', 'r' + uuid.uuid4().hex))
        path = '%s/request/%s/%s' % (DESKTOP_PATH, sender_part(sender), token)
        return PortalRequest(self.bus, path)

    def session(self, session_handle, sender):
        session = self.desktop.sessions.get(str(session_handle))
        if session is None or session.owner != sender:
            raise dbus.exceptions.DBusException('Invalid session', name='org.freedesktop.DBus.Error.AccessDenied')
        return session


    @dbus.service.method(IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
    def CreateSession(self, options, sender=None):
        request = self.request(sender, options)
        token = str(options.get('session_handle_token', 's' + uuid.uuid4().hex))
        path = '%s/session/%s/%s' % (DESKTOP_PATH, sender_part(sender), token)
        PortalSession(self.bus, path, self.desktop, sender)
        GLib.idle_add(request.respond, GRANTED,
                      dbus.Dictionary({'session_handle': dbus.String(path)}, signature='sv'))
        return request.__dbus_object_path__

    @dbus.service.method(IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
    def SelectDevices(self, session_handle, options, sender=None):
        session = self.session(session_handle, sender)
        self.desktop.select_options.append(sorted(str(k) for k in options.keys()))
        session.persist = int(options.get('persist_mode', 0))
        session.restore = str(options['restore_token']) if 'restore_token' in options else None
        request = self.request(sender, options)
        GLib.idle_add(request.respond, GRANTED, dbus.Dictionary({}, signature='sv'))
        return request.__dbus_object_path__

    @dbus.service.method(IFACE, in_signature='osa{sv}', out_signature='o', sender_keyword='sender')
    def Start(self, session_handle, parent_window, options, sender=None):
        session = self.session(session_handle, sender)
        request = self.request(sender, options)

        def finish(answer):
            extra = {}
            if answer == 'grant':
                session.started = True
                if session.persist == 2:
                    token = str(uuid.uuid4())
                    self.desktop.tokens.add(token)
                    extra = {'restore_token': dbus.String(token), 'persist_mode': dbus.UInt32(2)}
            request.respond(*devices_result(answer, extra))

        if session.restore is not None and session.restore in self.desktop.tokens:
            # A token is good for one restore; the answer carries the next one.
            self.desktop.tokens.discard(session.restore)
            GLib.idle_add(finish, 'grant')
        else:
            self.desktop.decide(finish)
        return request.__dbus_object_path__

    @dbus.service.method(IFACE, in_signature='oa{sv}iu', sender_keyword='sender')
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state, sender=None):
        session = self.session(session_handle, sender)
        if not session.started:
            raise dbus.exceptions.DBusException('Session is not started',
                                                name='org.freedesktop.DBus.Error.AccessDenied')
        self.desktop.keys.append((int(keysym) & 0xffffffff, int(state)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--role', choices=('impl', 'frontend-v2'), default='impl')
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    desktop = Desktop()
    if args.role == 'impl':
        ImplRemoteDesktop(bus, desktop)
        monitor = monitor_select_devices(desktop)  # noqa: F841  (kept open for the life of the process)
        name = IMPL_NAME
    else:
        PortalRemoteDesktop(bus, desktop)
        name = PORTAL_NAME
    Control(bus, desktop, bus)
    # Held for the life of the process; the control name last, so a test that finds it finds the rest.
    names = [dbus.service.BusName(n, bus, do_not_queue=True) for n in (name, CONTROL_NAME)]  # noqa: F841
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print('serving ' + name, flush=True)
    loop.run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
