"""Writes the C++ source that embeds the files listed in assets.txt into the library.

Usage: embed.py ASSETS_TXT WHEELS_DIR OUTPUT_CPP

Each file becomes one string literal (every byte a hex escape, so any content is safe); the
generated `all()` lists them in the order of assets.txt.
"""

from __future__ import annotations

import sys
import zipfile
from pathlib import Path

BYTES_PER_LINE = 64


def read_source(source: str, here: Path, wheels: Path) -> bytes:
    if "!" in source:
        wheel, member = source.split("!", 1)
        with zipfile.ZipFile(wheels / wheel) as archive:
            return archive.read(member)
    return (here / source).read_bytes()


def literal(data: bytes) -> str:
    lines = []
    for start in range(0, len(data), BYTES_PER_LINE):
        chunk = data[start:start + BYTES_PER_LINE]
        lines.append('    "' + "".join(f"\\x{b:02x}" for b in chunk) + '"')
    return "\n".join(lines) if lines else '    ""'


def main(assets_txt: str, wheels_dir: str, output: str) -> None:
    here = Path(assets_txt).parent
    entries = []
    for line in Path(assets_txt).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        path, content_type, source = line.split()
        entries.append((path, content_type, read_source(source, here, Path(wheels_dir))))

    out = [
        "// Generated at build time by daq/web_assets/embed.py from assets.txt: do not edit.",
        '#include "daq/web_assets/web_assets.hpp"',
        "",
        "namespace daq::web_assets {",
        "",
        "namespace {",
    ]
    for index, (path, _, data) in enumerate(entries):
        out.append(f"// {path}")
        out.append(f"constexpr char kFile{index}[] =")
        out.append(literal(data) + ";")
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const Asset> all() {")
    out.append("    static const Asset assets[] = {")
    for index, (path, content_type, _) in enumerate(entries):
        out.append(f'        {{"{path}", "{content_type}", '
                   f"{{kFile{index}, sizeof kFile{index} - 1}}}},")
    out.append("    };")
    out.append("    return assets;")
    out.append("}")
    out.append("")
    out.append("}  // namespace daq::web_assets")
    Path(output).write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
