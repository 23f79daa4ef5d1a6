#!/usr/bin/env python3
"""emptyentries.py COUNT [PER_FOLDER]

Writes to standard output a backup archive of its settings (stored plain)
and COUNT empty files, PER_FOLDER
(default 1000) to a folder, then the end marker: the archive for the peak
memory at a million entries. Independent of the program under test."""
import sys


def field(text, width):
    raw = text.encode()
    return raw + b"\0" * (width - len(raw))


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    count = int(argv[1])
    per_folder = int(argv[2]) if len(argv) == 3 else 1000
    out = sys.stdout.buffer
    tail = field("0", 14) + field("0", 12)
    settings = b'{"Encrypted":false,"Compression":{"Enabled":false,"Type":"zlib"}}'
    out.write(field("package.json", 255) + field(str(len(settings)), 14) + field("0", 12) + field("", 4096))
    out.write(settings)
    batch = []
    for i in range(count):
        batch.append(field("f%d" % i, 255) + tail + field("d%d" % (i // per_folder), 4096))
        if len(batch) == 1000:
            out.write(b"".join(batch))
            batch.clear()
    out.write(b"".join(batch))
    out.write(b"\0" * 4377)


if __name__ == "__main__":
    main(sys.argv)
