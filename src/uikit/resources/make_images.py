#!/usr/bin/env python3
"""Draws the kit's image catalogue as small SVG files (one per image name).

Run from this folder after changing a drawing: python3 make_images.py
The names are fixed: screens look images up by them.
"""
import math
import os

BLUE = "#3940E0"
GREY = "#7F7F80"
DARK = "#444444"
LIGHT = "#CBCEFF"
WHITE = "#FFFFFF"
RED = "#D82346"
GREEN = "#2EAD5B"
PBLUE = "#2F6FEB"

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "images")


def svg(w, h, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
            f'viewBox="0 0 {w} {h}">{body}</svg>\n')


def circle(cx, cy, r, fill, stroke=None, sw=0):
    s = f' stroke="{stroke}" stroke-width="{sw}"' if stroke else ""
    return f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="{fill}"{s}/>'


def rect(x, y, w, h, fill, rx=0, stroke=None, sw=0):
    s = f' stroke="{stroke}" stroke-width="{sw}"' if stroke else ""
    return f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{rx}" fill="{fill}"{s}/>'


def path(d, fill="none", stroke=None, sw=0, cap="round"):
    s = f' stroke="{stroke}" stroke-width="{sw}" stroke-linecap="{cap}" stroke-linejoin="round"' if stroke else ""
    return f'<path d="{d}" fill="{fill}"{s}/>'


def camera(c, bg=None, slash=False, size=24):
    b = rect(0, 0, size, size, bg, rx=size / 2) if bg else ""
    k = size / 24
    body = (rect(4 * k, 7 * k, 11 * k, 10 * k, c, rx=2 * k) +
            path(f"M{15*k} {10.5*k} L{20*k} {7.5*k} L{20*k} {16.5*k} L{15*k} {13.5*k} Z", fill=c))
    if slash:
        body += path(f"M{4*k} {4*k} L{20*k} {20*k}", stroke=c, sw=2 * k)
    return b + body


def mic(c, bg=None, slash=False, size=24):
    b = rect(0, 0, size, size, bg, rx=size / 2) if bg else ""
    k = size / 24
    body = (rect(9 * k, 3 * k, 6 * k, 11 * k, c, rx=3 * k) +
            path(f"M{6*k} {11*k} Q{6*k} {17*k} {12*k} {17*k} Q{18*k} {17*k} {18*k} {11*k}", stroke=c, sw=1.6 * k) +
            path(f"M{12*k} {17*k} L{12*k} {21*k} M{8.5*k} {21*k} L{15.5*k} {21*k}", stroke=c, sw=1.6 * k))
    if slash:
        body += path(f"M{4*k} {4*k} L{20*k} {20*k}", stroke=c, sw=2 * k)
    return b + body


def chevron(c, up=False, size=16):
    k = size / 16
    d = f"M{4*k} {10*k} L{8*k} {6*k} L{12*k} {10*k}" if up else f"M{4*k} {6*k} L{8*k} {10*k} L{12*k} {6*k}"
    return path(d, stroke=c, sw=2 * k)


def dots(c, size=24):
    return "".join(circle(size / 2 + dx, size / 2, 2, c) for dx in (-6, 0, 6))


def tool(kind, on, size=28):
    bg = rect(0, 0, size, size, LIGHT if on else "none", rx=6)
    c = BLUE if on else DARK
    k = size / 28
    if kind == "Pen":
        g = path(f"M{7*k} {21*k} L{9*k} {15*k} L{18*k} {6*k} L{22*k} {10*k} L{13*k} {19*k} Z", stroke=c, sw=1.8 * k)
    elif kind == "Line":
        g = path(f"M{7*k} {21*k} L{21*k} {7*k}", stroke=c, sw=2.4 * k)
    elif kind == "Rectangle":
        g = rect(6 * k, 8 * k, 16 * k, 12 * k, "none", rx=1, stroke=c, sw=2 * k)
    elif kind == "Ellipse":
        g = f'<ellipse cx="{14*k}" cy="{14*k}" rx="{8*k}" ry="{6*k}" fill="none" stroke="{c}" stroke-width="{2*k}"/>'
    else:  # Zoom
        g = circle(12 * k, 12 * k, 6 * k, "none", c, 2 * k) + path(f"M{16.5*k} {16.5*k} L{22*k} {22*k}", stroke=c, sw=2.4 * k)
    return bg + g


def colour_dot(col, on, size=24):
    ring = circle(size / 2, size / 2, size / 2 - 1.5, "none", BLUE, 2) if on else ""
    return ring + circle(size / 2, size / 2, size / 2 - 5, col)


def camera_frame(shape, large, active, size=40):
    c = BLUE if active else GREY
    if shape == "circle":
        r = 15 if large else 10
        g = circle(20, 20, r, "none", c, 2.5)
    else:
        rx, ry = (17, 12) if large else (12, 8)
        g = f'<ellipse cx="20" cy="20" rx="{rx}" ry="{ry}" fill="none" stroke="{c}" stroke-width="2.5"/>'
    return g + circle(20, 20, 3, c)


def corner(which, cursor=False, size=20):
    c = DARK if cursor else WHITE
    s = BLUE if cursor else DARK
    a, b = 3, size - 3
    d = {"leftTop": f"M{a} {b} L{a} {a} L{b} {a}",
         "rightTop": f"M{a} {a} L{b} {a} L{b} {b}",
         "leftBottom": f"M{a} {a} L{a} {b} L{b} {b}",
         "rightBottom": f"M{a} {b} L{b} {b} L{b} {a}"}[which]
    return path(d, stroke=s, sw=5) + path(d, stroke=c, sw=3)


def make():
    images = {}
    S = lambda w, h, body: svg(w, h, body)
    images["info"] = S(24, 24, circle(12, 12, 10, "none", DARK, 2) + rect(11, 10, 2, 8, DARK) + circle(12, 7, 1.3, DARK))
    images["integration"] = S(24, 24, rect(3, 3, 8, 8, DARK, 2) + rect(13, 13, 8, 8, DARK, 2) + path("M11 7 L17 7 L17 13", stroke=DARK, sw=2))
    gear = "".join(rect(11, 1, 2, 5, DARK, 1, ).replace("/>", f' transform="rotate({a} 12 12)"/>') for a in range(0, 360, 45))
    images["settings"] = S(24, 24, gear + circle(12, 12, 7, DARK) + circle(12, 12, 3, WHITE))
    images["user"] = S(24, 24, circle(12, 8, 4.5, DARK) + path("M3.5 21 Q12 10 20.5 21 Z", fill=DARK))
    images["Dropbox"] = S(24, 24, "".join(
        path(f"M{x} {y} l5 -3.2 l5 3.2 l-5 3.2 Z", fill="#0061FE") for x, y in ((2, 8), (12, 8), (2, 14.5), (12, 14.5))))
    images["Atlassian"] = S(24, 24, path("M4 20 L11 6 L13.5 11 L9.5 20 Z", fill="#0052CC") + path("M12 4 Q15 10 20 20 L14.5 20 Q11.5 13 12 4 Z", fill="#2684FF"))
    images["StatusBarButtonImage"] = S(18, 18, circle(9, 9, 7.5, "none", "#000000", 1.6) + circle(9, 9, 4, "#000000"))
    images["StatusBarRecording"] = S(18, 18, circle(9, 9, 7.5, "none", RED, 1.6) + circle(9, 9, 4, RED))
    images["Startrecord"] = S(40, 40, circle(20, 20, 19, WHITE, GREY, 1.5) + circle(20, 20, 11, RED))
    images["Stoprecord"] = S(40, 40, circle(20, 20, 19, WHITE, GREY, 1.5) + rect(13, 13, 14, 14, RED, 2))
    images["EditTimeline"] = S(24, 24, rect(2, 9, 20, 6, "none", 2, DARK, 1.6) + rect(8, 6, 2, 12, BLUE) + rect(15, 6, 2, 12, BLUE))
    images["CameraOn"] = S(24, 24, camera(WHITE, BLUE))
    images["CameraOff"] = S(24, 24, camera(GREY, "#EDEBEB", True))
    images["CameraHover"] = S(24, 24, camera(BLUE, LIGHT))
    images["MicOn"] = S(24, 24, mic(WHITE, BLUE))
    images["MicOff"] = S(24, 24, mic(GREY, "#EDEBEB", True))
    images["MicHover"] = S(24, 24, mic(BLUE, LIGHT))
    images["MenuDropdown"] = S(16, 16, chevron(DARK))
    images["MenuDropdownOn"] = S(16, 16, chevron(BLUE, up=True))
    images["Next"] = S(24, 24, circle(12, 12, 11, BLUE) + path("M10 7 L15 12 L10 17", stroke=WHITE, sw=2.2))
    images["Signin"] = S(24, 24, path("M14 4 L19 4 L19 20 L14 20", stroke=DARK, sw=2) + path("M4 12 L14 12 M10 8 L14 12 L10 16", stroke=BLUE, sw=2))
    shot = lambda c: rect(3, 6, 18, 13, "none", 2, c, 1.8) + circle(12, 12.5, 3.5, "none", c, 1.8) + rect(8, 3.5, 8, 3, c, 1)
    images["Screenshot_on"] = S(24, 24, shot(BLUE))
    images["Screenshot_off"] = S(24, 24, shot(GREY))
    clip = lambda c: rect(3, 5, 18, 14, "none", 2, c, 1.8) + path("M10 9 L15 12 L10 15 Z", fill=c)
    images["Createclip_on"] = S(24, 24, clip(BLUE))
    images["Createclip_off"] = S(24, 24, clip(GREY))
    images["DesktopCameraoff"] = S(32, 32, camera(WHITE, "#343434", True, 32))
    images["DesktopCameraon"] = S(32, 32, camera(WHITE, BLUE, False, 32))
    images["DesktopDropdownDevices"] = S(16, 16, chevron(WHITE))
    images["DesktopMicoff"] = S(32, 32, mic(WHITE, "#343434", True, 32))
    images["DesktopMicon"] = S(32, 32, mic(WHITE, BLUE, False, 32))
    images["DesktopPlay"] = S(40, 40, circle(20, 20, 19, RED) + circle(20, 20, 8, WHITE))
    images["DesktopPlayIcon"] = S(20, 20, circle(10, 10, 8, RED))
    images["DesktopStop"] = S(40, 40, circle(20, 20, 19, RED) + rect(14, 14, 12, 12, WHITE, 2))
    images["DesktopStopIcon"] = S(20, 20, rect(3, 3, 14, 14, RED, 3))
    images["DesktopClosecontrollerOpen"] = S(16, 32, rect(0, 0, 16, 32, "#343434", 4) + path("M10 10 L6 16 L10 22", stroke=WHITE, sw=2))
    images["DesktopClosecontrollerClose"] = S(16, 32, rect(0, 0, 16, 32, "#343434", 4) + path("M6 10 L10 16 L6 22", stroke=WHITE, sw=2))
    images["DesktopSelectedCameraOption"] = S(16, 16, path("M3 8.5 L6.5 12 L13 4.5", stroke=BLUE, sw=2.2))
    for name, col in (("Blue", PBLUE), ("Green", GREEN), ("Red", RED)):
        images[name + "Off"] = S(24, 24, colour_dot(col, False))
        images[name + "On"] = S(24, 24, colour_dot(col, True))
    for kind in ("Pen", "Line", "Rectangle", "Ellipse"):
        images[kind + "Off"] = S(28, 28, tool(kind, False))
        images[kind + "On"] = S(28, 28, tool(kind, True))
    images["tipButton"] = S(24, 24, circle(12, 10, 6.5, "#F5C542") + rect(9, 17, 6, 4, DARK, 1))
    xmark = lambda c, bg: (circle(10, 10, 9, bg) if bg else "") + path("M6.5 6.5 L13.5 13.5 M13.5 6.5 L6.5 13.5", stroke=c, sw=2)
    images["Close"] = S(20, 20, xmark(DARK, None))
    images["CloseHover"] = S(20, 20, xmark(WHITE, DARK))
    for shape, sname in (("circle", "Cicular"), ("oval", "Oval")):
        for large, lname in ((True, "Large"), (False, "Small")):
            for active, aname in ((True, "Active"), (False, "InActive")):
                images[f"CameraFrame{sname}{lname}{aname}"] = S(40, 40, camera_frame(shape, large, active))
    images["CameraPermission"] = S(48, 48, camera(WHITE, BLUE, False, 48))
    images["MicPermission"] = S(48, 48, mic(WHITE, BLUE, False, 48))
    images["ScreenPermission"] = S(48, 48, rect(0, 0, 48, 48, BLUE, 24) + rect(10, 13, 28, 18, "none", 2, WHITE, 3) + rect(20, 33, 8, 3, WHITE))
    images["ActiveAudioSensor"] = S(4, 12, rect(0, 0, 4, 12, GREEN, 2))
    images["InActiveAudioSensor"] = S(4, 12, rect(0, 0, 4, 12, "#D8D8D8", 2))
    images["ShareClosed"] = S(24, 24, path("M12 3 L12 15 M7 8 L12 3 L17 8", stroke=DARK, sw=2) + path("M5 12 L5 20 L19 20 L19 12", stroke=DARK, sw=2))
    images["ShareOpened"] = S(24, 24, path("M12 3 L12 15 M7 8 L12 3 L17 8", stroke=BLUE, sw=2) + path("M5 12 L5 20 L19 20 L19 12", stroke=BLUE, sw=2))
    images["MediaMenuOn"] = S(24, 24, circle(12, 12, 11, BLUE) + dots(WHITE))
    images["MediaMenuOff"] = S(24, 24, circle(12, 12, 11, "#000000").replace('fill="#000000"', 'fill="#000000" fill-opacity="0.45"') + dots(WHITE))
    images["MediaMenuHover"] = S(24, 24, circle(12, 12, 11, DARK) + dots(WHITE))
    images["MediaMenu"] = S(24, 24, dots(DARK))
    images["TipWebIcon"] = S(16, 16, circle(8, 8, 6.5, "none", BLUE, 1.5) + path("M1.5 8 L14.5 8 M8 1.5 Q4 8 8 14.5 Q12 8 8 1.5", stroke=BLUE, sw=1.2))
    images["ZoomOn"] = S(28, 28, tool("Zoom", True))
    images["ZoomOff"] = S(28, 28, tool("Zoom", False))
    images["ZoomLens"] = S(64, 64, circle(32, 32, 30, "none", DARK, 3) + circle(32, 32, 27, "none", WHITE, 2))
    images["PenCursor"] = S(24, 24, path("M3 21 L5 15 L16 4 L20 8 L9 19 Z", fill=WHITE, stroke="#000000", sw=1.5))
    for which in ("leftTop", "rightTop", "leftBottom", "rightBottom"):
        images[which] = S(20, 20, corner(which))
        images[which + "Cursor"] = S(20, 20, corner(which, True))
    images["verticalHandle"] = S(10, 36, rect(0, 0, 10, 36, LIGHT, 3) + rect(4, 10, 2, 16, BLUE))
    images["horizontalResizer"] = S(36, 10, rect(0, 0, 36, 10, LIGHT, 3) + rect(10, 4, 16, 2, BLUE))
    crop = lambda c: path("M7 3 L7 17 L21 17 M3 7 L17 7 L17 21", stroke=c, sw=2)
    images["crop_active"] = S(24, 24, crop(BLUE))
    images["crop_inactive"] = S(24, 24, crop(GREY))
    return images


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    imgs = make()
    for name, text in imgs.items():
        with open(os.path.join(OUT, name + ".svg"), "w") as f:
            f.write(text)
    print(len(imgs), "images")
