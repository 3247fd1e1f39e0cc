#!/usr/bin/python3
"""Writes images.cpp: the GIF images and the Flash movie the proxy serves
as built-in templates. Each one is padded (GIF comment blocks, an SWF
metadata tag) to the size the template table announces for it.

Run from this directory: ./make_images.py > images.cpp
"""

import struct

FONT = {  # 5x7 glyphs, one string per row
    "K": ["X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "S": [".XXXX", "X....", "X....", ".XXX.", "....X", "....X", "XXXX."],
    "T": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "U": ["X...X", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "N": ["X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X", "X...X"],
}


def lzw(pixels, min_code_size):
    clear = 1 << min_code_size
    end = clear + 1
    out, bits, nbits = bytearray(), 0, 0

    def emit(code, size):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    def reset():
        return {bytes([i]): i for i in range(clear)}, end + 1, min_code_size + 1

    table, next_code, size = reset()
    emit(clear, size)
    current = bytes([pixels[0]])
    for p in pixels[1:]:
        candidate = current + bytes([p])
        if candidate in table:
            current = candidate
            continue
        emit(table[current], size)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear, size)
            table, next_code, size = reset()
        current = bytes([p])
    emit(table[current], size)
    emit(end, size)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    return bytes(out) + b"\0"


def comment_padding(n):
    """A comment extension of exactly n bytes (n >= 4), its text a running
    sequence of letters seeded by n."""
    assert n >= 4, n
    payload = n - 3  # bytes taken by the length-prefixed sub-blocks
    blocks = []
    while payload > 0:
        take = min(256, payload)
        if payload - take == 1:  # a lone byte cannot form a block
            take -= 1
        blocks.append(take - 1)
        payload -= take
    out = bytearray(b"\x21\xfe")
    state = n
    for length in blocks:
        text = bytearray()
        for _ in range(length):
            state = (state * 1103515245 + 12345) % (1 << 31)
            text.append(97 + (state >> 16) % 26)
        out += bytes([length]) + text
    return bytes(out) + b"\0"


def gif(width, height, palette, pixels, size, transparent=None):
    depth = 1
    while (1 << depth) < len(palette):
        depth += 1
    palette = palette + [(0, 0, 0)] * ((1 << depth) - len(palette))
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80 | (depth - 1), 0, 0)
    head += b"".join(bytes(c) for c in palette)
    if transparent is not None:
        head += b"\x21\xf9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    image = b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    min_code = max(2, depth)
    image += bytes([min_code]) + sub_blocks(lzw(pixels, min_code))
    body = head + image
    missing = size - len(body) - 1
    if missing:
        body += comment_padding(missing)
    body += b"\x3b"
    assert len(body) == size, (len(body), size)
    return body


def logo(colours, size, scale=3):
    width, height = 195, 42
    px = [[0] * width for _ in range(height)]
    for y in range(height):
        for x in range(width):
            edge = x < 2 or y < 2 or x >= width - 2 or y >= height - 2
            stripe = (y // 6) % 2 if scale == 2 else (0 if y < height // 2 else 1)
            px[y][x] = 1 if edge else 2 + stripe
    text = "KESTRUNE"
    left = (width - (len(text) * 6 - 1) * scale) // 2
    top = (height - 7 * scale) // 2
    for i, letter in enumerate(text):
        for row, line in enumerate(FONT[letter]):
            for col, mark in enumerate(line):
                if mark != "X":
                    continue
                for dy in range(scale):
                    for dx in range(scale):
                        px[top + row * scale + dy][left + (i * 6 + col) * scale + dx] = 0
    return gif(width, height, colours, [p for row in px for p in row], size)


def arrow(up, size):
    n = 27
    pixels = []
    for y in range(n):
        depth = y if up else n - 1 - y
        for x in range(n):
            inside = 5 <= depth <= 21 and abs(x - 13) <= (depth - 5) * 8 // 16
            pixels.append(1 if inside else 0)
    return gif(n, n, [(255, 255, 255), (51, 68, 119)], pixels, size)


def checkered(size):
    pixels = [(x + y) % 2 for y in range(4) for x in range(4)]
    return gif(4, 4, [(255, 255, 255), (204, 204, 204)], pixels, size)


TINYGIF = bytes.fromhex(
    "47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")


def tinyswf(size):
    def tag(code, data):
        return struct.pack("<H", (code << 6) | 0x3F) + struct.pack("<I", len(data)) + data

    rect = bytes([0x50, 0x00, 0x02, 0x58, 0x00, 0x00, 0x64, 0x00, 0x00])  # 0..20x0..20 px, nbits 10
    body = rect + struct.pack("<HH", 12 << 8, 1)  # 12 frames/s, one frame
    body += tag(9, b"\xff\xff\xff")  # SetBackgroundColor
    tail = tag(1, b"") + b"\0\0"  # ShowFrame, End
    filler = size - 8 - len(body) - len(tail) - 6
    body += tag(77, b"<x/>" + b" " * (filler - 5) + b"\0")  # Metadata
    body += tail
    movie = b"FWS" + bytes([6]) + struct.pack("<I", 8 + len(body)) + body
    assert len(movie) == size, len(movie)
    return movie


IMAGES = [
    ("tinygif", TINYGIF),
    ("logo1", logo([(255, 255, 255), (51, 68, 119), (90, 120, 190), (70, 100, 170)], 4554, scale=2)),
    ("logo", logo([(255, 255, 255), (51, 68, 119), (120, 150, 200), (100, 130, 185)], 2768)),
    ("checkeredgif", checkered(64)),
    ("tinyswf", tinyswf(327)),
    ("uparrow", arrow(True, 96)),
    ("downarrow", arrow(False, 97)),
]


def main():
    print("// Written by make_images.py in this directory; change that, not this.")
    print('#include "engine/http/pages/pages.h"')
    print()
    for name, data in IMAGES:
        # Every byte as a hex escape, so no escape can swallow the next byte;
        # the literal's own NUL is not part of the image.
        print(f"extern const char PAGE_{name.upper()}[{len(data) + 1}] =")
        print('    "' + "".join(f"\\x{b:02x}" for b in data) + '";')
        print()


main()
