#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reads the AT88RF256-12 tag in the reader's field: its ROM page (the tag's
identity) and its data pages 0 to 6.

Usage: read_tag.py [PORT]     PORT: COM1 (the default) to COM4, or a device
                              path such as /dev/ttyUSB0

Try it on the simulator:  tavor-sim -- python3 read_tag.py
"""

import sys

import tavor32


def main() -> int:
    port = sys.argv[1] if len(sys.argv) > 1 else "COM1"
    try:
        with tavor32.open(port) as reader:
            reader.beep(1)
            print(f"rom     {reader.rom_read().hex(' ')}")
            data = reader.data_read(0, 28)
            for page in range(7):
                print(f"page {page}  {data[page * 4:page * 4 + 4].hex(' ')}")
    except tavor32.OpenFailed as error:
        print(f"read_tag: cannot open {port}: {error}", file=sys.stderr)
        return 1
    except tavor32.Refused as error:
        # The reader answered, but had no tag to read (status 0x83).
        print(f"read_tag: no tag in the field ({error})", file=sys.stderr)
        return 1
    except tavor32.Error as error:
        print(f"read_tag: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
