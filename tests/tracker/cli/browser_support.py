"""Shared by the tests that look at what a real browser draws: headless
Chromium renders a page to PNG, and a small PNG reader hands back its pixels.
Standard library only, like the tests' interpreter."""

import os
import shutil
import struct
import subprocess
import tempfile
import zlib
from pathlib import Path

BROWSER_NAMES = ("chromium", "chromium-browser", "google-chrome")
RENDER_TIMEOUT_S = 120
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def find_browser():
    """A Chromium on PATH, or the one $TRACKBEATS_BROWSER names; None without."""
    named = os.environ.get("TRACKBEATS_BROWSER")
    if named:
        return named
    return next((path for path in map(shutil.which, BROWSER_NAMES) if path), None)


def screenshot(browser, page, png, width, height):
    """Renders page (a file) at width x height CSS pixels into png."""
    with tempfile.TemporaryDirectory(prefix="tracker-browser-") as profile:
        command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--hide-scrollbars", "--force-device-scale-factor=1", f"--user-data-dir={profile}",
                   f"--window-size={width},{height}", f"--screenshot={png}", Path(page).resolve().as_uri()]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # Chromium will not start as root with its sandbox
        environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}  # a sanitiser's
        subprocess.run(command, check=True, capture_output=True, timeout=RENDER_TIMEOUT_S, env=environment)


class Image:
    """An 8-bit RGB or RGBA image: pixel(x, y) -> (r, g, b)."""

    def __init__(self, width, height, channels, rows):
        self.width, self.height, self.channels, self._rows = width, height, channels, rows

    def pixel(self, x, y):
        start = x * self.channels
        return tuple(self._rows[y][start:start + 3])


def read_png(path):
    """Decodes a non-interlaced 8-bit RGB or RGBA PNG, as browsers write them."""
    data = Path(path).read_bytes()
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError(f"{path} is not a PNG file")
    offset, header, compressed = len(PNG_SIGNATURE), None, []
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        offset += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed.append(body)
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"{path}: only 8-bit RGB(A) without interlacing is read here")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(compressed))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        _unfilter(kind, row, previous, channels)
        rows.append(row)
        previous = row
    return Image(width, height, channels, rows)


def _unfilter(kind, row, previous, channels):
    """Undoes one of PNG's five row filters in place."""
    for i in range(len(row)):
        left = row[i - channels] if i >= channels else 0
        up = previous[i]
        up_left = previous[i - channels] if i >= channels else 0
        if kind == 1:
            row[i] = (row[i] + left) & 0xFF
        elif kind == 2:
            row[i] = (row[i] + up) & 0xFF
        elif kind == 3:
            row[i] = (row[i] + (left + up) // 2) & 0xFF
        elif kind == 4:
            estimate = left + up - up_left
            distances = abs(estimate - left), abs(estimate - up), abs(estimate - up_left)
            nearest = (left, up, up_left)[distances.index(min(distances))]
            row[i] = (row[i] + nearest) & 0xFF
