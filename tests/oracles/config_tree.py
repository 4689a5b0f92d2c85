#!/usr/bin/python3
"""An independent reader of parameter files (Python's own XML parser).

    config_tree.py leaves FILE    one line per value: hex(key) hex(value),
                                  the key being the element names from the
                                  root's child down to an element without
                                  element children, joined by "/" (a later
                                  path replaces an earlier one), in key order
    config_tree.py shape FILE     the elements, one per line, indented by
                                  depth, with the JSON of an element's own
                                  leading text when it is not only blanks
"""
import json
import sys
import xml.etree.ElementTree as ET


def text_of(e):
    return "".join(e.itertext())


def leaves(e, key, out):
    for c in e:
        path = c.tag if not key else key + "/" + c.tag
        if len(c) == 0:
            out[path] = text_of(c)
        leaves(c, path, out)


def shape(e, depth):
    line = "  " * depth + e.tag
    if e.text is not None and (len(e) == 0 or e.text.strip()):
        line += " " + json.dumps(e.text)
    print(line)
    for c in e:
        shape(c, depth + 1)


def main():
    root = ET.parse(sys.argv[2]).getroot()
    if sys.argv[1] == "leaves":
        out = {}
        leaves(root, "", out)
        for k in sorted(out, key=lambda s: s.encode()):
            print(k.encode().hex(), out[k].encode().hex())
    else:
        shape(root, 0)


if __name__ == "__main__":
    main()
