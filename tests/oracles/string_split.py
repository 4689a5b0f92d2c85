#!/usr/bin/env python3
"""Oracle for stringSplit: Python's str.split(sep) on a table of inputs.

Prints, per case, "case <input hex or -> <separator hex> <count>" followed by one
"piece <hex>" line per piece (the hex is empty for an empty piece)."""

CASES = [
    (b"a,,b,", b","), (b"", b","), (b",", b","), (b",,", b","), (b"abc", b","),
    (b",abc", b","), (b"a,b,c", b","), (b"a b  c", b" "), (b"/x/y/", b"/"),
    (b"x\x00y\x00", b"\x00"), (b"\xff,\xfe", b","), (b"no separator here", b";"),
]

for text, sep in CASES:
    pieces = text.split(sep)
    print("case %s %s %d" % (text.hex() or "-", sep.hex(), len(pieces)))
    for p in pieces:
        print("piece %s" % p.hex())
