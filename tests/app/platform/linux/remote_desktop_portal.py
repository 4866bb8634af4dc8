# SPDX-License-Identifier: MIT
'''A stand-in of the desktop portal's remote desktop (a python-dbusmock template).

Parameters:
  refuse    "CreateSession", "SelectDevices" or "Start": that request answers `response`
            (Start stands for the desktop's consent dialog)
  response  the refusal's response code (default 1: the user said no)
  persist   false: Start answers without a restore token, as a desktop that does not
            remember the consent
  ask       true: Start waits for the user, who answers when the test calls Consent()

Every Start that succeeds answers with a new restore token, "token-1", "token-2", ...

The control interface records what Pallex sent: Keys() lists every key event in order
("keysym 0xffe3 1": keysym and state), Selections() the restore token of every
SelectDevices ("" without one) with its persist mode and device types ("token-1 2 1").
CloseSession() closes the session from the desktop's side; Consent() is the user's yes to
a Start that asks.
'''
import os
import sys

import dbus
import dbus.service
from dbusmock import mockobject

# dbusmock loads a template from its file, not as a package: its neighbours come from its folder.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from portal_request import (MAIN_OBJ, REQUEST_IFACE, SESSION_IFACE, add_closable,  # noqa: E402,F401
                            request_path, respond, session_path)

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_IFACE = 'org.freedesktop.portal.RemoteDesktop'
SYSTEM_BUS = False

CONTROL_IFACE = 'org.freedesktop.portal.StandIn'


def load(mock, parameters):
    mock.refuse = str(parameters.get('refuse', ''))
    mock.response = int(parameters.get('response', 1))
    mock.persist = bool(parameters.get('persist', True))
    mock.ask = bool(parameters.get('ask', False))
    mock.question = None
    mock.sessions = {}  # path -> {'owner', 'started'}
    mock.tokens = 0
    mock.keys = []
    mock.selections = []
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(2), 'AvailableDeviceTypes': dbus.UInt32(7)})


def _session(mock, path, sender):
    session = mock.sessions.get(str(path))
    if session is None or session['owner'] != sender:
        raise dbus.exceptions.DBusException('Invalid session', name='org.freedesktop.DBus.Error.AccessDenied')
    return session


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender=None):
    if self.refuse == 'CreateSession':
        return respond(self, sender, options, self.response, {})
    path = session_path(sender, options)
    add_closable(self, path, SESSION_IFACE)
    self.sessions[path] = {'owner': sender, 'started': False, 'types': 0}
    return respond(self, sender, options, 0, {'session_handle': dbus.String(path, variant_level=1)})


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
def SelectDevices(self, session, options, sender=None):
    entry = _session(self, session, sender)
    entry['types'] = int(options.get('types', 0))
    self.selections.append('%s %d %d' % (options.get('restore_token', ''), int(options.get('persist_mode', 0)),
                                         entry['types']))
    if self.refuse == 'SelectDevices':
        return respond(self, sender, options, self.response, {})
    return respond(self, sender, options, 0, {})


@dbus.service.method(MAIN_IFACE, in_signature='osa{sv}', out_signature='o', sender_keyword='sender')
def Start(self, session, parent_window, options, sender=None):
    entry = _session(self, session, sender)
    if self.refuse == 'Start':
        return respond(self, sender, options, self.response, {})
    if self.ask:
        self.question = (entry, sender, options)
        path = request_path(sender, options)
        self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', '')])
        return dbus.ObjectPath(path)
    return _start(self, entry, sender, options)


def _start(mock, entry, sender, options):
    entry['started'] = True
    results = {'devices': dbus.UInt32(entry['types'], variant_level=1)}
    if mock.persist:
        mock.tokens += 1
        results['restore_token'] = dbus.String('token-%d' % mock.tokens, variant_level=1)
    return respond(mock, sender, options, 0, results)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def Consent(self):
    entry, sender, options = self.question
    self.question = None
    _start(self, entry, sender, options)


def _key(mock, session, sender, kind, value, state):
    if not _session(mock, session, sender)['started']:
        raise dbus.exceptions.DBusException('Session is not started', name='org.freedesktop.DBus.Error.AccessDenied')
    mock.keys.append('%s 0x%x %d' % (kind, value, state))


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}iu', out_signature='', sender_keyword='sender')
def NotifyKeyboardKeysym(self, session, options, keysym, state, sender=None):
    _key(self, session, sender, 'keysym', keysym, state)


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}iu', out_signature='', sender_keyword='sender')
def NotifyKeyboardKeycode(self, session, options, keycode, state, sender=None):
    _key(self, session, sender, 'keycode', keycode, state)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='as')
def Keys(self):
    return dbus.Array(self.keys, signature='s')


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='as')
def Selections(self):
    return dbus.Array(self.selections, signature='s')


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def CloseSession(self):
    for path in list(self.sessions):
        mockobject.objects[path].EmitSignal(SESSION_IFACE, 'Closed', 'a{sv}', [dbus.Dictionary({}, signature='sv')])
    self.sessions = {}
