#!/usr/bin/python3
"""Turns the Outfit web fonts of @fontsource/outfit into TrueType files that
register as one family, "Outfit", at every weight.

The npm package names its files by weight, but their name tables disagree:
some weights call themselves separate families ("Outfit SemiBold",
"Outfit Thin"), so a font loader that asks for "Outfit" at weight 600 would
not find them. This rewrites the family, style and full names from the
weight, fixes the OS/2 weight and style bits, and writes plain .ttf files.

    prepare_outfit.py --src <package>/files --out <dir> [--weights 400,700]

Needs fontTools (Debian: python3-fonttools). Prints the files it wrote.
"""
import argparse
import os
import sys

from fontTools.ttLib import TTFont

WEIGHT_NAMES = {
    100: "Thin",
    200: "ExtraLight",
    300: "Light",
    400: "Regular",
    500: "Medium",
    600: "SemiBold",
    700: "Bold",
    800: "ExtraBold",
    900: "Black",
}
FAMILY = "Outfit"

# OS/2 fsSelection bits
ITALIC, BOLD, REGULAR = 1 << 0, 1 << 5, 1 << 6


def rename(font, weight):
    style = WEIGHT_NAMES[weight]
    # Family/subfamily pairs as the classic four-style model wants them:
    # Regular and Bold live in the plain family, other weights only through
    # the typographic family (ids 16/17), which Qt reads through fontconfig.
    if weight in (400, 700):
        legacy_family, legacy_style = FAMILY, style
    else:
        legacy_family, legacy_style = f"{FAMILY} {style}", "Regular"
    names = {
        1: legacy_family,
        2: legacy_style,
        3: f"{FAMILY}-{style};halvix",
        4: FAMILY if weight == 400 else f"{FAMILY} {style}",
        6: f"{FAMILY}-{style}",
        16: FAMILY,
        17: style,
    }
    table = font["name"]
    for name_id in (1, 2, 3, 4, 6, 16, 17):
        table.removeNames(nameID=name_id)
    for name_id, text in names.items():
        table.setName(text, name_id, 3, 1, 0x409)
        table.setName(text, name_id, 1, 0, 0)
    os2 = font["OS/2"]
    os2.usWeightClass = weight
    selection = os2.fsSelection & ~(ITALIC | BOLD | REGULAR)
    if weight == 700:
        selection |= BOLD
    elif weight == 400:
        selection |= REGULAR
    os2.fsSelection = selection
    font["head"].macStyle = 1 if weight == 700 else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--src", required=True, help="the package's files/ folder")
    parser.add_argument("--out", required=True)
    parser.add_argument("--weights", default="300,400,500,600,700,800")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    written = []
    for weight in (int(w) for w in args.weights.split(",")):
        src = os.path.join(args.src, f"outfit-latin-{weight}-normal.woff")
        if not os.path.exists(src):
            print(f"prepare_outfit: missing {src}", file=sys.stderr)
            return 1
        font = TTFont(src)
        font.flavor = None
        rename(font, weight)
        dst = os.path.join(args.out, f"Outfit-{WEIGHT_NAMES[weight]}.ttf")
        tmp = dst + ".tmp"
        font.save(tmp)
        os.replace(tmp, dst)
        written.append(dst)
    print("\n".join(written))
    return 0


if __name__ == "__main__":
    sys.exit(main())
