'''Fake BlueZ (org.bluez) for tests of the BLE peripheral helper.

A python-dbusmock template built on dbusmock's bluez5 template. It adds what a GATT *server*
needs from BlueZ -- GattManager1 and LEAdvertisingManager1 on the adapter -- and a control
interface, org.cuevane.FakeBluez1 on "/", with which a test plays the watch: subscribe as a
device, write a frame, read the notifications that device received.

It follows BlueZ 5.66 where that matters to a peripheral:
- RegisterApplication replies only after it has read the application's object tree;
- notifications: while the application's notification socket is open, a device that enables
  them is only counted; otherwise AcquireNotify is called with that device in its options when
  the characteristic has NotifyAcquired (falling back to StartNotify when it fails with anything
  but Failed), and StartNotify, which names no device, for every enable otherwise. Every
  subscribed device receives every notification. The last one out closes the socket, or calls
  StopNotify. When the application closes its end, BlueZ forgets the socket but keeps counting
  the devices, so the next enable asks again. An unpaired device that disconnects counts as
  leaving;
- a write's answer is the ATT code BlueZ derives from the application's D-Bus error name.

Template parameters (JSON, -p): {"adapter": true, "powered": true}.
'''

import json
import os
import time

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import mockobject
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  (AddDevice, ConnectDevice, load, ...)
from dbusmock.templates import bluez5

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

CONTROL_IFACE = 'org.cuevane.FakeBluez1'
GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADVERTISING_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'
GATT_SERVICE_IFACE = 'org.bluez.GattService1'
GATT_CHRC_IFACE = 'org.bluez.GattCharacteristic1'
ADVERTISEMENT_IFACE = 'org.bluez.LEAdvertisement1'
ADAPTER_NAME = 'hci0'
ADAPTER_PATH = '/org/bluez/' + ADAPTER_NAME

# D-Bus error name -> ATT error code, as BlueZ's GATT database maps them.
ATT_CODES = {
    'org.bluez.Error.Failed': 0x80,
    'org.bluez.Error.InProgress': 0xFE,
    'org.bluez.Error.NotPermitted': 0x03,
    'org.bluez.Error.NotAuthorized': 0x08,
    'org.bluez.Error.InvalidValueLength': 0x0D,
    'org.bluez.Error.InvalidOffset': 0x07,
    'org.bluez.Error.NotSupported': 0x06,
}
ATT_UNLIKELY = 0x0E
ATT_WRITE_NOT_PERMITTED = 0x03
CALL_TIMEOUT = 5.0


def plain(value):
    '''dbus-python values -> JSON-friendly Python values.'''
    if isinstance(value, (dbus.Array, list)):
        if getattr(value, 'signature', None) == 'y':
            return [int(b) for b in value]
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, (str, dbus.ObjectPath, dbus.String)):
        return str(value)
    return repr(value)


def device_path(address):
    return ADAPTER_PATH + '/dev_' + address.replace(':', '_').upper()


class FakeAdapter(mockobject.DBusMockObject):
    '''The adapter object: Adapter1 props plus the two managers a GATT server needs.'''

    def setup(self):
        self.applications = {}     # (sender, path) -> {'objects': {...}}
        self.advertisements = {}   # (sender, path) -> props
        self.subscribers = []      # device addresses, in subscription order
        self.notifications = {}    # address -> [bytes]
        self.waiters = {}          # address -> (reply, timeout source) of a WaitNotifications call
        self.notify_fd = None
        self.notify_watch = None
        self.notify_signal = None
        self.notify_target = None  # (sender, characteristic path)
        self.use_acquire = True    # False plays a BlueZ that only knows StartNotify
        self.props[GATT_MANAGER_IFACE] = dbus.Dictionary({}, signature='sv')
        self.props[ADVERTISING_MANAGER_IFACE] = dbus.Dictionary({
            'ActiveInstances': dbus.Byte(0, variant_level=1),
            'SupportedInstances': dbus.Byte(5, variant_level=1),
            'SupportedIncludes': dbus.Array(['local-name'], signature='s', variant_level=1),
        }, signature='sv')
        self.bus = self.connection
        self.bus.add_signal_receiver(self.on_owner_changed, 'NameOwnerChanged',
                                     'org.freedesktop.DBus', 'org.freedesktop.DBus')

    # ---- GattManager1 ----

    @dbus.service.method(GATT_MANAGER_IFACE, in_signature='oa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('ok', 'err'))
    def RegisterApplication(self, path, options, sender=None, ok=None, err=None):
        key = (str(sender), str(path))
        self.log(f'RegisterApplication {sender} {path}')
        if key in self.applications:
            err(dbus.exceptions.DBusException('Already Exists', name='org.bluez.Error.AlreadyExists'))
            return

        def got_objects(objects):
            services = [p for p, ifaces in objects.items() if GATT_SERVICE_IFACE in ifaces]
            if not services:
                err(dbus.exceptions.DBusException('No object received', name='org.bluez.Error.Failed'))
                return
            self.applications[key] = {'objects': objects}
            ok()

        def failed(error):
            err(dbus.exceptions.DBusException('Failed to read application: ' + str(error),
                                              name='org.bluez.Error.Failed'))

        self.bus.call_async(sender, path, 'org.freedesktop.DBus.ObjectManager', 'GetManagedObjects',
                            '', [], got_objects, failed, timeout=CALL_TIMEOUT)

    @dbus.service.method(GATT_MANAGER_IFACE, in_signature='o', out_signature='',
                         sender_keyword='sender')
    def UnregisterApplication(self, path, sender=None):
        self.log(f'UnregisterApplication {sender} {path}')
        if self.applications.pop((str(sender), str(path)), None) is None:
            raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')
        self.drop_notify()

    # ---- LEAdvertisingManager1 ----

    @dbus.service.method(ADVERTISING_MANAGER_IFACE, in_signature='oa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('ok', 'err'))
    def RegisterAdvertisement(self, path, options, sender=None, ok=None, err=None):
        key = (str(sender), str(path))
        self.log(f'RegisterAdvertisement {sender} {path}')
        if key in self.advertisements:
            err(dbus.exceptions.DBusException('Already Exists', name='org.bluez.Error.AlreadyExists'))
            return
        if not self.props['org.bluez.Adapter1']['Powered']:
            err(dbus.exceptions.DBusException('Not Ready', name='org.bluez.Error.NotReady'))
            return

        def got_props(props):
            self.advertisements[key] = props
            ok()

        def failed(error):
            err(dbus.exceptions.DBusException('Failed to parse advertisement: ' + str(error),
                                              name='org.bluez.Error.Failed'))

        self.bus.call_async(sender, path, 'org.freedesktop.DBus.Properties', 'GetAll', 's',
                            [ADVERTISEMENT_IFACE], got_props, failed, timeout=CALL_TIMEOUT)

    @dbus.service.method(ADVERTISING_MANAGER_IFACE, in_signature='o', out_signature='',
                         sender_keyword='sender')
    def UnregisterAdvertisement(self, path, sender=None):
        self.log(f'UnregisterAdvertisement {sender} {path}')
        if self.advertisements.pop((str(sender), str(path)), None) is None:
            raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')

    # ---- bookkeeping ----

    def on_owner_changed(self, name, old_owner, new_owner):
        if new_owner or not old_owner:
            return
        # An application that leaves the bus takes its registrations with it, as in BlueZ.
        for table in (self.applications, self.advertisements):
            for key in [k for k in table if k[0] == old_owner]:
                del table[key]
        if self.notify_target and self.notify_target[0] == old_owner:
            self.drop_notify()

    def find_characteristic(self, uuid=None, flag=None):
        '''(sender, path, props) of the first registered characteristic matching uuid or flag.'''
        for (sender, _), app in self.applications.items():
            for path, ifaces in sorted(app['objects'].items()):
                props = ifaces.get(GATT_CHRC_IFACE)
                if props is None:
                    continue
                if uuid and str(props.get('UUID', '')).lower() == uuid.lower():
                    return sender, str(path), props
                if not uuid and flag in [str(f) for f in props.get('Flags', [])]:
                    return sender, str(path), props
        return None

    def ensure_device(self, address):
        path = device_path(address)
        if path not in mockobject.objects:
            bluez5.AddDevice(mockobject.objects['/'], ADAPTER_NAME, address, 'Watch ' + address)
        # BlueZ announces a link when it comes up, not again with every write over it.
        if not mockobject.objects[path].props[bluez5.DEVICE_IFACE].get('Connected', False):
            bluez5.ConnectDevice(mockobject.objects['/'], ADAPTER_NAME, address)
        return path

    def record_notification(self, value):
        for address in self.subscribers:
            self.notifications.setdefault(address, []).append(bytes(value))
            self.answer_waiter(address)

    def take_notifications(self, address):
        received = self.notifications.pop(address, [])
        return dbus.Array([dbus.ByteArray(v) for v in received], signature='ay')

    def answer_waiter(self, address, timed_out=False):
        '''Answers a waiting WaitNotifications call for `address` with what has arrived (maybe nothing).'''
        waiter = self.waiters.pop(address, None)
        if waiter is None:
            return False
        reply, timeout_source = waiter
        if not timed_out:
            GLib.source_remove(timeout_source)
        reply(self.take_notifications(address))
        return False  # a timeout source that fired is done

    def on_notify_socket(self, fd, condition):
        if condition & GLib.IO_IN:
            try:
                data = os.read(fd, 512)
            except BlockingIOError:
                return True
            if data:
                self.record_notification(data)
                return True
        # The application closed its end. BlueZ forgets the socket but not who is subscribed:
        # the next device that enables notifications makes it ask again.
        self.notify_watch = None
        self.close_notify_socket()
        return False

    def close_notify_socket(self):
        if self.notify_watch is not None:
            GLib.source_remove(self.notify_watch)
            self.notify_watch = None
        if self.notify_fd is not None:
            os.close(self.notify_fd)
            self.notify_fd = None

    def enable_notifications(self, address):
        '''A device writes 1 to the CCC descriptor, as BlueZ 5.66 handles it for an application's
        characteristic: while the application's notification socket is open, the device is only
        counted; otherwise AcquireNotify (with the device) when the characteristic has
        NotifyAcquired, falling back to StartNotify when that fails with anything but Failed;
        StartNotify (without the device) for every enable otherwise.'''
        found = self.find_characteristic(flag='notify')
        if not found:
            raise dbus.exceptions.DBusException('No notifying characteristic registered',
                                                name=CONTROL_IFACE + '.NoCharacteristic')
        sender, path, props = found
        self.notify_target = (sender, path)
        if self.notify_fd is not None:
            self.subscribers.append(address)
            return
        if 'NotifyAcquired' in props and self.use_acquire:
            options = {'device': dbus.ObjectPath(device_path(address)), 'mtu': dbus.UInt16(23),
                       'link': 'LE'}
            try:
                fd, _mtu = self.bus.call_blocking(sender, path, GATT_CHRC_IFACE, 'AcquireNotify',
                                                  'a{sv}', [options], timeout=CALL_TIMEOUT)
            except dbus.exceptions.DBusException as e:
                if e.get_dbus_name() in ('org.bluez.Error.Failed',
                                         'org.freedesktop.DBus.Error.NoReply'):
                    return
            else:
                self.notify_fd = fd.take()
                os.set_blocking(self.notify_fd, False)
                self.notify_watch = GLib.io_add_watch(self.notify_fd, GLib.PRIORITY_DEFAULT,
                                                      GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                                      self.on_notify_socket)
                self.subscribers.append(address)
                return
        if self.notify_signal is None:
            def changed(iface, changed_props, _invalidated):
                if iface == GATT_CHRC_IFACE and 'Value' in changed_props:
                    self.record_notification(changed_props['Value'])
            self.notify_signal = self.bus.add_signal_receiver(
                changed, 'PropertiesChanged', 'org.freedesktop.DBus.Properties', sender, path)
        try:
            self.bus.call_blocking(sender, path, GATT_CHRC_IFACE, 'StartNotify', '', [],
                                   timeout=CALL_TIMEOUT)
        except dbus.exceptions.DBusException:
            pass  # BlueZ ignores the answer
        self.subscribers.append(address)

    def disable_notifications(self, address):
        '''A device writes 0 to the CCC descriptor (or, unpaired, disconnects); the last one out
        closes the socket, or calls StopNotify.'''
        if address not in self.subscribers:
            return
        self.subscribers.remove(address)
        if self.subscribers:
            return
        if self.notify_fd is not None:
            self.close_notify_socket()
        elif self.notify_target:
            try:
                self.bus.call_blocking(self.notify_target[0], self.notify_target[1], GATT_CHRC_IFACE,
                                       'StopNotify', '', [], timeout=CALL_TIMEOUT)
            except dbus.exceptions.DBusException:
                pass

    def drop_notify(self):
        '''The application's characteristic is gone (unregistered, or its owner left the bus).'''
        self.close_notify_socket()
        if self.notify_signal is not None:
            self.notify_signal.remove()
            self.notify_signal = None
        self.notify_target = None
        self.subscribers = []


def adapter():
    obj = mockobject.objects.get(ADAPTER_PATH)
    if obj is None:
        raise dbus.exceptions.DBusException('No adapter', name=CONTROL_IFACE + '.NoAdapter')
    return obj


def add_fake_adapter(main, powered):
    props = {
        'Address': dbus.String('00:01:02:03:04:05', variant_level=1),
        'AddressType': dbus.String('public', variant_level=1),
        'Name': dbus.String('cuevane-test', variant_level=1),
        'Alias': dbus.String('cuevane-test', variant_level=1),
        'Powered': dbus.Boolean(powered, variant_level=1),
        'Discoverable': dbus.Boolean(False, variant_level=1),
        'Pairable': dbus.Boolean(True, variant_level=1),
        'UUIDs': dbus.Array([], signature='s', variant_level=1),
    }
    obj = FakeAdapter(main.bus_name, ADAPTER_PATH, 'org.bluez.Adapter1', props)
    obj.logfile = main.logfile
    obj.object_manager = main.object_manager
    obj.is_logfile_owner = False
    mockobject.objects[ADAPTER_PATH] = obj
    obj.setup()
    main.object_manager_emit_added(ADAPTER_PATH)


def load(mock, parameters):
    bluez5.load(mock, parameters)
    if parameters.get('adapter', True):
        add_fake_adapter(mock, bool(parameters.get('powered', True)))


# ---- control interface: the test plays the watch ----

@dbus.service.method(CONTROL_IFACE, in_signature='b', out_signature='')
def SetPowered(self, powered):
    '''Switches the adapter on or off, as BlueZ reports it (PropertiesChanged).'''
    a = adapter()
    a.props['org.bluez.Adapter1']['Powered'] = dbus.Boolean(powered, variant_level=1)
    a.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                 ['org.bluez.Adapter1', {'Powered': dbus.Boolean(powered, variant_level=1)}, []])
    if not powered:
        a.advertisements.clear()


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='s')
def Registrations(self):
    '''JSON: {"applications": [{"sender", "path", "objects"}], "advertisements": [{"sender",
    "path", "properties"}]}.'''
    a = adapter()
    return json.dumps({
        'applications': [{'sender': s, 'path': p, 'objects': plain(app['objects'])}
                         for (s, p), app in a.applications.items()],
        'advertisements': [{'sender': s, 'path': p, 'properties': plain(props)}
                           for (s, p), props in a.advertisements.items()],
    })


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def Subscribe(self, address):
    '''Device `address` connects and enables notifications on the notifying characteristic.'''
    a = adapter()
    a.ensure_device(address)
    if address not in a.subscribers:
        a.enable_notifications(address)


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def Unsubscribe(self, address):
    '''Device `address` disables notifications and stays connected.'''
    adapter().disable_notifications(address)


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def Disconnect(self, address):
    '''Device `address` drops its link: as an unpaired device its notifications end, and its
    Device1.Connected turns false.'''
    a = adapter()
    a.disable_notifications(address)
    if device_path(address) in mockobject.objects:
        bluez5.DisconnectDevice(mockobject.objects['/'], ADAPTER_NAME, address)


@dbus.service.method(CONTROL_IFACE, in_signature='b', out_signature='')
def SetAcquireNotify(self, enabled):
    '''False plays a BlueZ that only calls StartNotify/StopNotify (no AcquireNotify).'''
    adapter().use_acquire = bool(enabled)


def write_value(address, uuid, value):
    '''(ATT code, CLOCK_MONOTONIC seconds when WriteValue was sent or 0).'''
    a = adapter()
    a.ensure_device(address)
    found = a.find_characteristic(uuid=uuid) if uuid else a.find_characteristic(flag='write')
    if not found:
        raise dbus.exceptions.DBusException('No such characteristic', name=CONTROL_IFACE + '.NoCharacteristic')
    sender, path, props = found
    if 'write' not in [str(f) for f in props.get('Flags', [])]:
        return ATT_WRITE_NOT_PERMITTED, 0.0  # BlueZ answers this itself
    options = {'device': dbus.ObjectPath(device_path(address)), 'link': 'LE', 'mtu': dbus.UInt16(23),
               'offset': dbus.UInt16(0), 'type': 'request'}
    sent = time.monotonic()
    try:
        a.bus.call_blocking(sender, path, GATT_CHRC_IFACE, 'WriteValue', 'aya{sv}',
                            [dbus.Array(value, signature='y'), options], timeout=CALL_TIMEOUT)
    except dbus.exceptions.DBusException as e:
        return ATT_CODES.get(e.get_dbus_name(), ATT_UNLIKELY), sent
    return 0, sent


@dbus.service.method(CONTROL_IFACE, in_signature='ssay', out_signature='y')
def Write(self, address, uuid, value):
    '''Device `address` writes `value` (write with response) to the characteristic `uuid`
    ("" = the first one with the "write" flag). Returns the ATT code the device would get.'''
    return dbus.Byte(write_value(address, uuid, value)[0])


@dbus.service.method(CONTROL_IFACE, in_signature='ssay', out_signature='yd')
def WriteTimed(self, address, uuid, value):
    '''Write, plus the CLOCK_MONOTONIC time (seconds) at which WriteValue left for the app.'''
    code, sent = write_value(address, uuid, value)
    return dbus.Byte(code), sent


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='aay')
def TakeNotifications(self, address):
    '''The notifications device `address` received since the last call, oldest first.'''
    return adapter().take_notifications(address)


@dbus.service.method(CONTROL_IFACE, in_signature='sd', out_signature='aay', async_callbacks=('ok', 'err'))
def WaitNotifications(self, address, timeout, ok=None, err=None):
    '''TakeNotifications, but when nothing is there yet the answer waits for the next notification,
    up to `timeout` seconds (then it is empty). The watch is told, not asked over and over: a
    polling test would keep the CPUs busy under the product it measures.'''
    a = adapter()
    address = str(address)
    if a.notifications.get(address) or timeout <= 0:
        ok(a.take_notifications(address))
        return
    if address in a.waiters:
        err(dbus.exceptions.DBusException('Already waiting', name=CONTROL_IFACE + '.AlreadyWaiting'))
        return
    a.waiters[address] = (ok, GLib.timeout_add(max(1, int(timeout * 1000)), a.answer_waiter, address, True))
