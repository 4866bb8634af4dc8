# SPDX-License-Identifier: MIT
'''A stand-in of the desktop portal's global shortcuts (a python-dbusmock template).

Parameters:
  version   the interface version (default 1; 2 offers ConfigureShortcuts)
  backend   "current": binds the shortcuts given to BindShortcuts and answers with them;
            "plasma": as KDE Plasma 5.27, binds only the shortcuts that came with
            CreateSession and answers BindShortcuts with an empty list
  refuse    "CreateSession" or "BindShortcuts": that request answers `response`
  response  the refusal's response code (default 2)
  assign    the trigger the desktop assigns (default: the preferred trigger)

The test presses keys through the control interface: Press(id, times) emits Activated
`times` times (Plasma repeats it while a key is held), Release(id) emits Deactivated,
CloseSession() closes the session from the desktop's side.
'''
import os
import sys
import time

import dbus
import dbus.service
from dbusmock import mockobject

# dbusmock loads a template from its file, not as a package: its neighbours come from its folder.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from portal_request import MAIN_OBJ, SESSION_IFACE, add_closable, respond, session_path  # noqa: E402,F401

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_IFACE = 'org.freedesktop.portal.GlobalShortcuts'
SYSTEM_BUS = False

CONTROL_IFACE = 'org.freedesktop.portal.StandIn'


def load(mock, parameters):
    mock.version = int(parameters.get('version', 1))
    mock.backend = str(parameters.get('backend', 'current'))
    mock.refuse = str(parameters.get('refuse', ''))
    mock.response = int(parameters.get('response', 2))
    mock.assign = str(parameters.get('assign', ''))
    mock.session = ''
    mock.bound = []
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(mock.version)})


def _bind(mock, shortcuts):
    mock.bound = []
    for shortcut_id, properties in shortcuts:
        trigger = mock.assign or str(properties.get('preferred_trigger', ''))
        mock.bound.append(dbus.Struct((dbus.String(shortcut_id), dbus.Dictionary({
            'description': dbus.String(properties.get('description', '')),
            'trigger_description': dbus.String(trigger)}, signature='sv')), signature='sa{sv}'))


def _shortcuts(items):
    return dbus.Array(items, signature='(sa{sv})', variant_level=1)


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender=None):
    if self.refuse == 'CreateSession':
        return respond(self, sender, options, self.response, {})
    self.session = session_path(sender, options)
    add_closable(self, self.session, SESSION_IFACE)
    if self.backend == 'plasma':
        _bind(self, options.get('shortcuts', []))
    return respond(self, sender, options, 0, {'session_handle': dbus.String(self.session, variant_level=1)})


@dbus.service.method(MAIN_IFACE, in_signature='oa(sa{sv})sa{sv}', out_signature='o', sender_keyword='sender')
def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
    if self.refuse == 'BindShortcuts':
        return respond(self, sender, options, self.response, {})
    if self.backend == 'plasma':
        return respond(self, sender, options, 0, {'shortcuts': _shortcuts([])})
    _bind(self, shortcuts)
    return respond(self, sender, options, 0, {'shortcuts': _shortcuts(self.bound)})


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
def ListShortcuts(self, session, options, sender=None):
    return respond(self, sender, options, 0, {'shortcuts': _shortcuts(self.bound)})


@dbus.service.method(MAIN_IFACE, in_signature='osa{sv}', out_signature='')
def ConfigureShortcuts(self, session, parent_window, options):
    if self.version < 2:
        raise dbus.exceptions.DBusException('No such method', name='org.freedesktop.DBus.Error.UnknownMethod')


def _emit(mock, name, shortcut_id):
    if any(str(bound[0]) == shortcut_id for bound in mock.bound):
        mock.EmitSignal(MAIN_IFACE, name, 'osta{sv}',
                        [dbus.ObjectPath(mock.session), shortcut_id, dbus.UInt64(int(time.time() * 1000)),
                         dbus.Dictionary({}, signature='sv')])


@dbus.service.method(CONTROL_IFACE, in_signature='su', out_signature='')
def Press(self, shortcut_id, times):
    for _ in range(times):
        _emit(self, 'Activated', shortcut_id)


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def Release(self, shortcut_id):
    _emit(self, 'Deactivated', shortcut_id)


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def Assign(self, trigger):
    self.assign = trigger
    for bound in self.bound:
        bound[1]['trigger_description'] = dbus.String(trigger)
    self.EmitSignal(MAIN_IFACE, 'ShortcutsChanged', 'oa(sa{sv})',
                    [dbus.ObjectPath(self.session), dbus.Array(self.bound, signature='(sa{sv})')])


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def CloseSession(self):
    mockobject.objects[self.session].EmitSignal(SESSION_IFACE, 'Closed', 'a{sv}',
                                                [dbus.Dictionary({}, signature='sv')])
