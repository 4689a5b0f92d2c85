#!/usr/bin/env python3
"""Configuration documents for the Config2 tests, written and checked from a
transcription of the document layout that is independent of the C++ code.

    config2_document.py gen OUT [options]     writes a full document
    config2_document.py batch LIST            gen for every line "OUT options"
    config2_document.py expect [options]      prints "key=HEX" per key: the
                                              text form getParam should give
    config2_document.py check DUMP [options]  compares a dumped document with
                                              the one gen writes; prints the
                                              differences, exit status 1 if any
    config2_document.py table                 prints the key table, one key a
                                              line: "key group element class
                                              caption kind" ("-" for none)

Options: --set CLASS=VALUE (replace a value), --drop CLASS (leave the element
out), --dup CLASS (write the element twice), --nohref CLASS (an a without
href), --no-ns (root without the XHTML namespace). CLASS "h1" names the
heading. HEX is the UTF-8 text in hexadecimal.
"""

import re
import shlex
import struct
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

XHTML = "http://www.w3.org/1999/xhtml"

# (group, element, class, caption, key, kind, value in the full document)
# Groups: "head", "global", "kernel", "ressources". Kinds: t, i, b, f.
TABLE = [
    ("head", "h1", "h1", None, "demo_name", "t", "Name & <co> \"q\" 's"),
    ("head", "span", "provider", None, "demo_provider", "t", "Prov\u00e9 t\u00e2b\there"),
    ("head", "span", "version", None, "demo_version", "t", "2.5"),
    ("global", "span", "nb_threads", None, "global_nb_threads", "i", "4"),
    ("global", "span", "use_gpu", None, "global_use_gpu", "b", "1"),
    ("global", "span", "network_addr", None, "global_network_addr", "t", "0.0.0.0"),
    ("global", "span", "network_port", None, "global_network_port", "i", "9090"),
    ("global", "span", "server_addr", None, "global_server_addr", "t", "http://example.org"),
    ("global", "span", "server_addr_prefix", None, "global_server_addr_prefix", "t", "/x"),
    ("global", "span", "temp_dir_path", None, "global_temp_dir_path", "t", "/var/tmp/v"),
    ("global", "span", "local_ivf_copy", None, "global_local_ivf_copy", "t", "/srv/ivf.bin"),
    ("kernel", "span", "image_in_scale", None, "kernel_image_in_scale", "i", "2"),
    ("kernel", "span", "image_in_max_width", None, "kernel_image_in_max_width", "i", "1024"),
    ("kernel", "span", "pyramid_scale_factor", None, "kernel_pyramid_scale_factor", "f", "1.250000"),
    ("kernel", "span", "pyramid_min_size", None, "kernel_pyramid_min_size", "i", "30"),
    ("kernel", "span", "detector_type", None, "kernel_detector_type", "t", "hessian"),
    ("kernel", "span", "detector_threshold", None, "kernel_detector_threshold", "f", "250.500000"),
    ("kernel", "span", "selector_max_desc", None, "kernel_selector_max_desc", "i", "500"),
    ("kernel", "span", "normalisation_ori", None, "kernel_normalisation_ori", "i", "1"),
    ("kernel", "span", "normalisation_aff", None, "kernel_normalisation_aff", "i", "1"),
    ("kernel", "span", "descriptor_scale_one", None, "kernel_descriptor_scale_one", "f", "12.000000"),
    ("kernel", "span", "descriptor_T", None, "kernel_descriptor_T", "f", "0.003000"),
    ("kernel", "span", "cluster_type", None, "kernel_cluster_type", "i", "1"),
    ("kernel", "span", "cluster_size_1", None, "kernel_cluster_size_1", "i", "20000"),
    ("kernel", "span", "cluster_size_2", None, "kernel_cluster_size_2", "i", "5"),
    ("kernel", "span", "cluster_nb_iter", None, "kernel_cluster_nb_iter", "i", "7"),
    ("kernel", "span", "shortlist_size", None, "kernel_shortlist_size", "i", "25"),
    ("kernel", "span", "ivf_he_t", None, "kernel_ivf_he_t", "i", "24"),
    ("kernel", "span", "ivf_he_w", None, "kernel_ivf_he_w", "i", "2"),
    ("kernel", "span", "ivf_he_var", None, "kernel_ivf_he_var", "f", "8.500000"),
    ("kernel", "span", "ivf_norm_type", None, "kernel_ivf_norm_type", "i", "0"),
    ("kernel", "span", "ivf_query_type", None, "kernel_ivf_query_type", "i", "1"),
    ("kernel", "span", "ivf_wgc_type", None, "kernel_ivf_wgc_type", "i", "197893"),
    ("kernel", "span", "ivf_scale_w", None, "kernel_ivf_scale_w", "f", "0.100000"),
    ("kernel", "span", "ivf_geo_type", None, "kernel_ivf_geo_type", "i", "0"),
    ("kernel", "span", "ivf_geo_div_x", None, "kernel_ivf_geo_div_x", "i", "3"),
    ("kernel", "span", "ivf_geo_div_y", None, "kernel_ivf_geo_div_y", "i", "4"),
    ("kernel", "span", "geom_enable", None, "kernel_geom_enable", "b", "0"),
    ("kernel", "span", "geom_pos_thresh_hamming", None, "kernel_geom_pos_thresh_hamming", "i", "31"),
    ("kernel", "span", "geom_bin_size_angle", None, "kernel_geom_bin_size_angle", "f", "0.500000"),
    ("kernel", "span", "geom_bin_size_scale", None, "kernel_geom_bin_size_scale", "f", "0.250000"),
    ("kernel", "span", "geom_bin_size_trans_x", None, "kernel_geom_bin_size_trans_x", "f", "64.000000"),
    ("kernel", "span", "geom_bin_size_trans_y", None, "kernel_geom_bin_size_trans_y", "f", "48.000000"),
    ("kernel", "span", "geom_pos_error_in_affine", None, "kernel_geom_pos_error_in_affine", "f", "12.500000"),
    ("kernel", "span", "geom_distinct_tolerance", None, "kernel_geom_distinct_tolerance", "f", "7.000000"),
    ("kernel", "span", "geom_min_match_before_affine", None, "kernel_geom_min_match_before_affine", "i", "5"),
    ("kernel", "span", "geom_min_match_after_affine", None, "kernel_geom_min_match_after_affine", "i", "6"),
    ("kernel", "span", "textFilterVar", None, "kernel_text_filter_var", "f", "-0.250000"),
    ("ressources", "a", "ressource_name_image_uri", "RESSOURCE_NAME_IMAGE_URI", "rsc_ressource_name_image_uri",
     "t", "http://ds/feed?a=1&b=2"),
    ("ressources", "span", "vimo_image_xpath", None, "rsc_vimo_image_xpath", "t", "//xmlns:img[@class=\"other\"]"),
    ("ressources", "span", "vimo_example_xpath", None, "rsc_vimo_example_xpath", "t", "//x"),
    ("ressources", "a", "ressource_name_cluster_uri", "RESSOURCE_NAME_CLUSTER_URI",
     "rsc_ressource_name_cluster_uri", "t", "http://ds/clusters"),
    ("ressources", "a", "cluster_uri", "CLUSTER", "rsc_cluster_uri", "t", "http://ds/clusters/c1"),
    ("ressources", "a", "ressource_name_ivf_uri", "RESSOURCE_NAME_IVF_URI", "rsc_ressource_name_ivf_uri", "t",
     "http://ds/ivf"),
    ("ressources", "a", "ivf_uri", "IVF", "rsc_ivf_uri", "t", "http://ds/ivf/i1"),
    ("ressources", "a", "ressource_name_xslt_uri", "RESSOURCE_NAME_XSLT_URI", "rsc_ressource_name_xslt_uri", "t",
     ""),
    ("ressources", "a", "ressource_name_log_xslt_uri", "RESSOURCE_NAME_LOG_XSLT_URI",
     "rsc_ressource_name_log_xslt_uri", "t", ""),
    ("ressources", "a", "ressource_name_log_request_uri", "RESSOURCE_NAME_LOG_REQUEST_URI",
     "rsc_ressource_name_log_request_uri", "t", "http://ds/log"),
    ("ressources", "a", "ressource_name_log_request_image_uri", "RESSOURCE_NAME_LOG_REQUEST_IMAGE_URI",
     "rsc_ressource_name_log_request_image_uri", "t", "http://ds/logimg"),
]


def parse_options(args):
    opts = {"set": {}, "drop": set(), "dup": set(), "nohref": set(), "ns": True}
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--no-ns":
            opts["ns"] = False
            i += 1
            continue
        value = args[i + 1]
        if a == "--set":
            cls, _, v = value.partition("=")
            opts["set"][cls] = v
        elif a == "--drop":
            opts["drop"].add(value)
        elif a == "--dup":
            opts["dup"].add(value)
        elif a == "--nohref":
            opts["nohref"].add(value)
        else:
            raise SystemExit("unknown option " + a)
        i += 2
    return opts


def value_of(row, opts):
    return opts["set"].get(row[2], row[6])


def element(row, opts):
    group, tag, cls, caption = row[0], row[1], row[2], row[3]
    value = value_of(row, opts)
    if cls in opts["drop"]:
        return ""
    if tag == "h1":
        text = "<h1>%s</h1>" % escape(value)
    elif tag == "span":
        text = "<span class=%s>%s</span>" % (quoteattr(cls), escape(value))
    elif cls in opts["nohref"]:
        text = "<a class=%s>%s</a>" % (quoteattr(cls), caption)
    else:
        text = "<a class=%s href=%s>%s</a>" % (quoteattr(cls), quoteattr(value), caption)
    return text * (2 if cls in opts["dup"] else 1)


def document(opts):
    out = ['<?xml version="1.0" encoding="UTF-8"?>']
    out.append('<html xmlns="%s">' % XHTML if opts["ns"] else "<html>")
    out.append('<body><div class="vimo_description">')
    for row in TABLE:
        if row[0] == "head":
            out.append(element(row, opts))
    out.append('<span class="update">2013-03-05:14-07-09</span>')
    out.append('<ul class="vimo_config">')
    for group in ("global", "kernel", "ressources"):
        out.append('<li class="%s">' % group)
        for row in TABLE:
            if row[0] == group:
                out.append(element(row, opts))
        out.append("</li>")
    out.append("</ul></div></body></html>")
    return "\n".join(out) + "\n"


def text_form(row, value):
    """What getParam gives for a document value: ints and bools through
    strtol (plain decimal here), floats as float32 printed with %g."""
    kind = row[5]
    if kind == "t":
        return value
    if kind == "b":
        return "1" if int(value) != 0 else "0"
    if kind == "i":
        return str(int(value))
    f = struct.unpack("<f", struct.pack("<f", float(value)))[0]
    return "%g" % f


def sequence(root):
    """The content of a configuration document as a comparable list."""
    ns = {"h": XHTML}
    items = []
    div = root.find("h:body/h:div", ns)
    if div is None or div.get("class") != "vimo_description":
        return ["no description div"]
    for child in div:
        tag = child.tag.replace("{%s}" % XHTML, "")
        if tag == "ul":
            items.append(("ul", child.get("class")))
            for li in child:
                items.append(("li", li.get("class"), list(li.attrib.keys())))
                for e in li:
                    etag = e.tag.replace("{%s}" % XHTML, "")
                    if etag == "a":
                        items.append(("a", list(e.attrib.keys()), e.get("class"), e.get("href"), e.text))
                    else:
                        items.append((etag, list(e.attrib.keys()), e.get("class"), e.text or "", len(e)))
        elif child.get("class") == "update":
            ok = re.fullmatch(r"\d{4}-\d\d-\d\d:\d\d-\d\d-\d\d", child.text or "") is not None
            items.append(("update", ok))
        else:
            items.append((tag, list(child.attrib.keys()), child.get("class"), child.text or "", len(child)))
    return items


def check(dump_path, opts):
    raw = open(dump_path, "rb").read()
    problems = []
    first = raw.split(b"\n", 1)[0]
    if first != b'<?xml version="1.0" encoding="UTF-8"?>':
        problems.append("declaration: %r" % first)
    root = ET.fromstring(raw)
    if root.tag != "{%s}html" % XHTML:
        problems.append("root: %s" % root.tag)
    want = sequence(ET.fromstring(document(opts).encode("utf-8")))
    got = sequence(root)
    if len(want) != len(got):
        problems.append("%d items, expected %d" % (len(got), len(want)))
    for w, g in zip(want, got):
        if w != g:
            problems.append("got %r, expected %r" % (g, w))
    for p in problems:
        print(p)
    return 1 if problems else 0


def main():
    mode = sys.argv[1]
    if mode == "gen":
        opts = parse_options(sys.argv[3:])
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(document(opts))
        return 0
    if mode == "batch":
        for line in open(sys.argv[2], encoding="utf-8"):
            words = shlex.split(line)
            if words:
                with open(words[0], "w", encoding="utf-8") as f:
                    f.write(document(parse_options(words[1:])))
        return 0
    if mode == "expect":
        opts = parse_options(sys.argv[2:])
        for row in TABLE:
            print("%s=%s" % (row[4], text_form(row, value_of(row, opts)).encode("utf-8").hex()))
        return 0
    if mode == "check":
        return check(sys.argv[2], parse_options(sys.argv[3:]))
    if mode == "table":
        for group, tag, cls, caption, key, kind, _ in TABLE:
            print(" ".join([key, group, tag, "-" if tag == "h1" else cls, caption or "-", kind]))
        return 0
    raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    sys.exit(main())
