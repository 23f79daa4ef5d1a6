#!/usr/bin/env python3
"""write_plain_archive.py ROOT TARGET PREFIX NAME [PREFIX NAME ...]

Writes TARGET, a backup archive of the files ROOT/PREFIX/NAME stored as they
are, in the order given, then the end marker. The scripted checks make their
archives with it, independently of the program under test."""
import os
import sys


def field(text, width):
    raw = text.encode()
    assert len(raw) <= width
    return raw + b"\0" * (width - len(raw))


def main(argv):
    if len(argv) < 5 or len(argv) % 2 == 0:
        sys.exit(__doc__)
    root, target, pairs = argv[1], argv[2], argv[3:]
    with open(target, "wb") as out:
        for prefix, name in zip(pairs[0::2], pairs[1::2]):
            with open(os.path.join(root, prefix, name), "rb") as f:
                content = f.read()
            out.write(field(name, 255) + field(str(len(content)), 14) + field("0", 12) + field(prefix, 4096))
            out.write(content)
        out.write(b"\0" * 4377)


if __name__ == "__main__":
    main(sys.argv)
