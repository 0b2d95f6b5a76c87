#!/usr/bin/python3
"""Drives the headless GNOME desktop of scripts/gnome-desktop-run.sh as its
user would: keys and the pointer through mutter's RemoteDesktop interface,
the desktop portal's "Screen Share" dialog through accessibility (AT-SPI),
and pictures of the screen through GNOME Shell's own screenshot.

    gnome-desktop.py ready                  out of the overview, onto the desktop
    gnome-desktop.py key KEYSYM             e.g. key 0xff1b (Escape)
    gnome-desktop.py chord KEYSYM...        keys held together, e.g. chord 0xffe9 0xffc1 (Alt+F4)
    gnome-desktop.py type TEXT              letters and digits typed one by one
    gnome-desktop.py click X Y              a left click at a point of the screen
    gnome-desktop.py screenshot FILE        GNOME's screenshot of the whole screen (PNG)
    gnome-desktop.py dialog share|cancel [SECONDS]
                                            waits for the Share dialog and answers it;
                                            exit 3 when no dialog came
    gnome-desktop.py dialog-shown           exit 0 while a Share dialog is on the screen
    gnome-desktop.py stop-sharing [SECONDS] the top bar's screen sharing indicator:
                                            its stop button, as the user clicks it;
                                            exit 3 when no indicator shows

Runs inside the desktop's environment (its session bus, DISPLAY). Prints
what it did; failures on standard error with a non-zero exit.
"""
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SCREEN_W, SCREEN_H = 1920, 1080
BTN_LEFT = 0x110


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(conn, name, path, iface, method, args=None, reply=None, timeout=10000):
    return conn.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                          Gio.DBusCallFlags.NONE, timeout, None)


class RemoteDesktop:
    """One RemoteDesktop session of mutter: pointer and keys as a user's."""

    NAME = "org.gnome.Mutter.RemoteDesktop"

    def __init__(self):
        self.conn = bus()
        path = call(self.conn, self.NAME, "/org/gnome/Mutter/RemoteDesktop", self.NAME, "CreateSession",
                    None, "(o)").unpack()[0]
        self.path = path
        self._session("Start")

    def _session(self, method, args=None):
        call(self.conn, self.NAME, self.path, self.NAME + ".Session", method, args)

    def key(self, keysym):
        for down in (True, False):
            self._session("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, down)))
            time.sleep(0.05)

    def chord(self, keysyms):
        for keysym in keysyms:
            self._session("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, True)))
            time.sleep(0.05)
        for keysym in reversed(keysyms):
            self._session("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, False)))
            time.sleep(0.05)

    def move_to(self, x, y):
        # Relative moves only (absolute ones need a screen cast stream): to
        # the bottom-right corner first, then back to the point. Away from
        # the top-left corner, GNOME's hot corner.
        self._session("NotifyPointerMotionRelative", GLib.Variant("(dd)", (4 * SCREEN_W, 4 * SCREEN_H)))
        time.sleep(0.1)
        self._session("NotifyPointerMotionRelative",
                      GLib.Variant("(dd)", (float(x - (SCREEN_W - 1)), float(y - (SCREEN_H - 1)))))
        time.sleep(0.2)

    def click(self, x, y):
        self.move_to(x, y)
        self._session("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, True)))
        time.sleep(0.08)
        try:
            self._session("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, False)))
        except GLib.Error:
            # The press ended this session itself (the sharing indicator's
            # stop button ends every remote access, ours too).
            self.path = None

    def close(self):
        if self.path is None:
            return
        try:
            self._session("Stop")
        except GLib.Error:
            pass



def screenshot(path):
    conn = bus()
    # GNOME Shell takes screenshots for a few callers only, known by name.
    call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
         GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), "(u)")
    ok, used = call(conn, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                    "Screenshot", GLib.Variant("(bbs)", (False, False, os.path.abspath(path))), "(bs)").unpack()
    if not ok:
        raise RuntimeError("GNOME Shell took no screenshot")
    return used


def share_dialog():
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != "xdg-desktop-portal-gnome":
            continue
        for frame in app:
            if frame is not None and frame.name == "Screen Share":
                return frame
    return None


def find(node, test):
    if node is None:
        return None
    if test(node):
        return node
    for child in node:
        found = find(child, test)
        if found is not None:
            return found
    return None


def press(button):
    action = button.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "click":
            action.doAction(i)
            return
    action.doAction(0)


def answer_dialog(answer, seconds):
    import pyatspi
    deadline = time.monotonic() + seconds
    frame = None
    while time.monotonic() < deadline:
        frame = share_dialog()
        if frame is not None:
            break
        time.sleep(0.25)
    if frame is None:
        print("no Share dialog came", file=sys.stderr)
        return 3
    time.sleep(0.5)  # its contents settle
    if answer == "share":
        # Share stays insensitive until a screen is chosen: the first one.
        lst = find(frame, lambda n: n.getRole() in (pyatspi.ROLE_LIST_BOX, pyatspi.ROLE_LIST))
        if lst is None or lst.childCount == 0:
            print("the Share dialog lists no screen", file=sys.stderr)
            return 1
        try:
            lst.querySelection().selectChild(0)
        except NotImplementedError:
            press(lst[0])
        time.sleep(0.3)
    label = "Share" if answer == "share" else "Cancel"
    for _ in range(20):
        # GTK 4 names a button by its mnemonic and its label ("_Share Share").
        button = find(frame, lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                      (n.name == label or n.name.split(" ")[-1] == label))
        if button is not None and button.getState().contains(pyatspi.STATE_SENSITIVE):
            press(button)
            print("answered the Share dialog: %s" % label)
            return 0
        time.sleep(0.25)
    print("the Share dialog's %s button cannot be pressed" % label, file=sys.stderr)
    return 1


def orange(p):
    r, g, b = p[0], p[1], p[2]
    return r > 200 and 90 < g < 190 and b < 80


def stop_sharing(seconds):
    """The indicator sits in the top bar, orange; its stop button (a cross)
    is its right end."""
    deadline = time.monotonic() + seconds
    shot = os.path.join(os.environ.get("TMPDIR", "/tmp"), "gnome-indicator.png")
    while True:
        screenshot(shot)
        box = orange_box(shot)
        if box is not None:
            break
        if time.monotonic() > deadline:
            print("no screen sharing indicator in the top bar", file=sys.stderr)
            return 3
        time.sleep(0.5)
    left, top, right, bottom = box
    x, y = right - (bottom - top) // 2, (top + bottom) // 2
    rd = RemoteDesktop()
    try:
        rd.click(x, y)
    finally:
        rd.close()
    print("clicked the sharing indicator's stop button at %d,%d (indicator %s)" % (x, y, box))
    return 0


def orange_box(png):
    """The bounding box of the orange pixels in the top bar, or None."""
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pic = GdkPixbuf.Pixbuf.new_from_file(png)
    px, stride, n = pic.get_pixels(), pic.get_rowstride(), pic.get_n_channels()
    box = None
    for y in range(min(40, pic.get_height())):
        row = y * stride
        for x in range(pic.get_width() // 2, pic.get_width()):
            i = row + x * n
            if orange(px[i:i + 3]):
                box = (x, y, x, y) if box is None else (min(box[0], x), min(box[1], y), max(box[2], x),
                                                         max(box[3], y))
    return box


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd = argv[1]
    if cmd == "ready":
        rd = RemoteDesktop()
        try:
            rd.key(0xff1b)  # Escape: out of the overview
        finally:
            rd.close()
        time.sleep(1.0)
        print("ready")
        return 0
    if cmd == "key":
        rd = RemoteDesktop()
        try:
            rd.key(int(argv[2], 0))
        finally:
            rd.close()
        return 0
    if cmd == "chord":
        rd = RemoteDesktop()
        try:
            rd.chord([int(k, 0) for k in argv[2:]])
        finally:
            rd.close()
        return 0
    if cmd == "type":
        rd = RemoteDesktop()
        try:
            # A new session's first letter does not arrive (mutter makes its
            # keyboard then): a Shift tap goes first.
            rd.key(0xffe1)
            for c in argv[2]:
                if not c.isascii() or not c.isalnum():
                    print("type: only letters and digits", file=sys.stderr)
                    return 2
                rd.key(ord(c))
                time.sleep(0.1)
        finally:
            rd.close()
        return 0
    if cmd == "click":
        rd = RemoteDesktop()
        try:
            rd.click(int(argv[2]), int(argv[3]))
        finally:
            rd.close()
        return 0
    if cmd == "screenshot":
        print(screenshot(argv[2]))
        return 0
    if cmd == "dialog":
        return answer_dialog(argv[2], float(argv[3]) if len(argv) > 3 else 30.0)
    if cmd == "dialog-shown":
        return 0 if share_dialog() is not None else 1
    if cmd == "stop-sharing":
        return stop_sharing(float(argv[2]) if len(argv) > 2 else 10.0)
    print("unknown command: %s" % cmd, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
