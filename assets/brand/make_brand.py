#!/usr/bin/env python3
"""Draws the Halvix Live brand artwork: the app icon and the top-bar logo.

The artwork is plain geometry (rounded bars and stroked letters), so it needs
no font at render time and comes out the same on every machine. The script
writes the SVG sources next to itself and renders them with rsvg-convert:

    assets/brand/make_brand.py            # writes *.svg and *.png
    assets/brand/make_brand.py --svg-only # writes only the SVG sources
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

TEAL = "#14B8A6"
TEAL_LIGHT = "#2DD4BF"
INK = "#070A09"
SURFACE = "#121A17"
TEXT = "#F2F6F4"


def mark(size):
    """The icon tile: a dark rounded square holding an H whose crossbar is a
    row of level bars, the console's meter turned into a letter."""
    s = size / 1024.0

    def r(v):
        return f"{v * s:.2f}"

    bars = []
    heights = [140, 250, 340, 250, 140]
    x = 378
    for i, h in enumerate(heights):
        colour = "url(#barLight)" if i == 2 else "url(#bar)"
        bars.append(
            f'<rect x="{r(x)}" y="{r(512 - h / 2)}" width="{r(36)}" height="{r(h)}" '
            f'rx="{r(18)}" fill="{colour}"/>'
        )
        x += 36 + 22
    return f"""
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#13201C"/>
      <stop offset="0.55" stop-color="{SURFACE}"/>
      <stop offset="1" stop-color="{INK}"/>
    </linearGradient>
    <radialGradient id="glow" cx="0.82" cy="0.86" r="0.75">
      <stop offset="0" stop-color="{TEAL}" stop-opacity="0.42"/>
      <stop offset="0.5" stop-color="{TEAL}" stop-opacity="0.10"/>
      <stop offset="1" stop-color="{TEAL}" stop-opacity="0"/>
    </radialGradient>
    <linearGradient id="pillar" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="{TEAL_LIGHT}"/>
      <stop offset="1" stop-color="{TEAL}"/>
    </linearGradient>
    <linearGradient id="bar" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="{TEAL}"/>
      <stop offset="1" stop-color="#0F8F82"/>
    </linearGradient>
    <linearGradient id="barLight" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#5EEAD4"/>
      <stop offset="1" stop-color="{TEAL_LIGHT}"/>
    </linearGradient>
  </defs>
  <rect x="0" y="0" width="{r(1024)}" height="{r(1024)}" rx="{r(224)}" fill="url(#tile)"/>
  <rect x="0" y="0" width="{r(1024)}" height="{r(1024)}" rx="{r(224)}" fill="url(#glow)"/>
  <rect x="{r(3)}" y="{r(3)}" width="{r(1018)}" height="{r(1018)}" rx="{r(221)}" fill="none"
        stroke="{TEAL}" stroke-opacity="0.28" stroke-width="{r(6)}"/>
  <rect x="{r(252)}" y="{r(262)}" width="{r(100)}" height="{r(500)}" rx="{r(50)}" fill="url(#pillar)"/>
  <rect x="{r(672)}" y="{r(262)}" width="{r(100)}" height="{r(500)}" rx="{r(50)}" fill="url(#pillar)"/>
  {''.join(bars)}
"""


# Letters on a 100-unit cap height, drawn as open polylines.
LETTERS = {
    "H": (60, [[(0, 0), (0, 100)], [(60, 0), (60, 100)], [(0, 50), (60, 50)]]),
    "A": (70, [[(0, 100), (35, 0), (70, 100)], [(14, 64), (56, 64)]]),
    "L": (52, [[(0, 0), (0, 100), (52, 100)]]),
    "V": (70, [[(0, 0), (35, 100), (70, 0)]]),
    "I": (0, [[(0, 0), (0, 100)]]),
    "X": (64, [[(0, 0), (64, 100)], [(64, 0), (0, 100)]]),
    "E": (52, [[(52, 0), (0, 0), (0, 100), (52, 100)], [(0, 50), (44, 50)]]),
}
TRACKING = 42


def word(text, x0, top, scale, colour, stroke=17):
    paths = []
    x = x0
    for ch in text:
        width, strokes = LETTERS[ch]
        for line in strokes:
            pts = " ".join(f"{x + px * scale:.2f},{top + py * scale:.2f}" for px, py in line)
            paths.append(f'<polyline points="{pts}"/>')
        x += (width + TRACKING) * scale
    group = (
        f'<g fill="none" stroke="{colour}" stroke-width="{stroke * scale:.2f}" '
        f'stroke-linecap="round" stroke-linejoin="round">{"".join(paths)}</g>'
    )
    return group, x - TRACKING * scale


def icon_svg():
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">'
        + mark(1024)
        + "</svg>\n"
    )


def logo_svg():
    height = 320
    tile = mark(height)
    first, end = word("HALVIX", 392, 85, 1.5, TEXT)
    second, end = word("LIVE", end + 84, 85, 1.5, TEAL)
    width = int(end + 30)
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}">' + tile + first + second + "</svg>\n"
    )


def main():
    outputs = {
        "halvix-icon.svg": icon_svg(),
        "halvix-logo.svg": logo_svg(),
    }
    for name, text in outputs.items():
        with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
            f.write(text)
    if "--svg-only" in sys.argv:
        return 0
    rsvg = shutil.which("rsvg-convert")
    if not rsvg:
        print("make_brand: rsvg-convert not found (Debian package librsvg2-bin)", file=sys.stderr)
        return 1
    subprocess.run([rsvg, "-w", "1024", "-h", "1024", "-o",
                    os.path.join(HERE, "halvix-icon-1024.png"),
                    os.path.join(HERE, "halvix-icon.svg")], check=True)
    subprocess.run([rsvg, "-h", "160", "-o",
                    os.path.join(HERE, "halvix-logo.png"),
                    os.path.join(HERE, "halvix-logo.svg")], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
