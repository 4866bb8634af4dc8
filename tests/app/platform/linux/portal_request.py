# SPDX-License-Identifier: MIT
'''What the desktop portal's stand-ins (global_shortcuts_portal.py, remote_desktop_portal.py)
share: the object paths of a caller's requests and sessions, and a request's Response.'''
import dbus
from dbusmock import mockobject

MAIN_OBJ = '/org/freedesktop/portal/desktop'
REQUEST_IFACE = 'org.freedesktop.portal.Request'
SESSION_IFACE = 'org.freedesktop.portal.Session'


def sender_part(sender):
    return sender[1:].replace('.', '_')


def request_path(sender, options):
    return '%s/request/%s/%s' % (MAIN_OBJ, sender_part(sender), options.get('handle_token', 't'))


def session_path(sender, options):
    return '%s/session/%s/%s' % (MAIN_OBJ, sender_part(sender), options['session_handle_token'])


def add_closable(mock, path, interface):
    '''Adds the object at `path` with the interface's Close method, unless it is there.'''
    if path not in mockobject.objects:
        mock.AddObject(path, interface, {}, [('Close', '', '', '')])


def respond(mock, sender, options, code, results):
    path = request_path(sender, options)
    add_closable(mock, path, REQUEST_IFACE)
    # Before the method's reply, as a portal may: the caller must watch the path first.
    mockobject.objects[path].EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}',
                                        [dbus.UInt32(code), dbus.Dictionary(results, signature='sv')])
    return dbus.ObjectPath(path)
