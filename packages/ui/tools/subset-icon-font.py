#!/usr/bin/python3
"""Writes the icon font the page embeds: Material Symbols Rounded (from its npm package) pinned
to its default axes and cut down to the code points of src/kit/icon-glyphs.json."""
import json
import pathlib
import sys

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

root = pathlib.Path(__file__).resolve().parent.parent
source = root / "node_modules/@material-symbols/font-400/material-symbols-rounded.woff2"
target = root / "src/kit/fonts/material-symbols-rounded-subset.woff2"
glyphs = json.loads((root / "src/kit/icon-glyphs.json").read_text())
codepoints = sorted({int(cp, 16) for cp in glyphs.values()})

font = TTFont(source)
cmap = font.getBestCmap()
missing = [name for name, cp in glyphs.items() if int(cp, 16) not in cmap]
if missing:
    sys.exit("the icon font lacks: " + ", ".join(missing))
if "fvar" in font:
    font = instancer.instantiateVariableFont(font, {axis.axisTag: axis.defaultValue for axis in font["fvar"].axes})

options = subset.Options()
options.flavor = "woff2"
options.layout_features = []
options.name_IDs = ["*"]
options.notdef_outline = True
subsetter = subset.Subsetter(options)
subsetter.populate(unicodes=codepoints)
subsetter.subset(font)
target.parent.mkdir(parents=True, exist_ok=True)
font.flavor = "woff2"
font.save(target)
print(f"{target.relative_to(root)}: {len(codepoints)} glyphs, {target.stat().st_size} bytes")
