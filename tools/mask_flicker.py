#!/usr/bin/env python3
"""Share of the keyed area that lives for one frame only, from the matte benchmark's mask
dumps (VELTRIN_MASKDIR: m_00000.pgm, m_00001.pgm, ...; binary PGM, 255 = person).

A pixel is keyed at 128 or more. For every frame but the first and the last, the keyed
pixels that are keyed neither in the frame before nor in the frame after are counted; the
result is their sum over the sum of all keyed pixels of those frames.

usage: mask_flicker.py <mask folder>
"""
import pathlib
import sys

# Every byte to 1 when it is keyed, else to 0, so a whole mask becomes one big integer whose
# bytes are flags, and three frames combine with integer bit operations.
KEYED = bytes(1 if value >= 128 else 0 for value in range(256))


def read_pgm(path):
    data = path.read_bytes()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P5" or int(fields[3]) > 255:
        raise ValueError(f"{path}: not an 8-bit binary PGM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:at + 1 + width * height]
    return width, height, int.from_bytes(pixels.translate(KEYED), "big")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    files = sorted(pathlib.Path(sys.argv[1]).glob("m_*.pgm"))
    if len(files) < 3:
        sys.exit("fewer than three masks")
    masks = [read_pgm(file) for file in files]
    width, height = masks[0][0], masks[0][1]
    everything = int.from_bytes(b"\x01" * (width * height), "big")
    keyed = single = 0
    worst = (0, -1)
    for t in range(1, len(masks) - 1):
        previous, current, following = masks[t - 1][2], masks[t][2], masks[t + 1][2]
        only = current & ~previous & ~following & everything
        count = only.bit_count()
        keyed += current.bit_count()
        single += count
        worst = max(worst, (count, t))
    share = 100.0 * single / keyed if keyed else 0.0
    print(f"{len(masks)} masks {width}x{height}: keyed {keyed} px, one frame only {single} px = {share:.2f} % "
          f"(most in frame {worst[1]}: {worst[0]} px)")


if __name__ == "__main__":
    main()
