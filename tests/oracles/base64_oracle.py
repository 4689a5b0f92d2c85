#!/usr/bin/env python3
"""Oracle for the Base64 tools: Python's base64.b64encode on the RFC 4648
vectors, edge bytes and seeded random inputs of every length up to 40.

Prints one line per input: "<input hex or -> <encoding or ->"."""

import base64
import random

inputs = [b"", b"f", b"fo", b"foo", b"foob", b"fooba", b"foobar", b"abc", b"ab",
          b"\x00", b"\x00\x00", b"\xff\xff\xff", b"\xfb\xff\xbf", bytes(range(256))]
rng = random.Random(20130305)
for n in range(41):
    inputs.append(bytes(rng.randrange(256) for _ in range(n)))

for data in inputs:
    print("%s %s" % (data.hex() or "-", base64.b64encode(data).decode() or "-"))
