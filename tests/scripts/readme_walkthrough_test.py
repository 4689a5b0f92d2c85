#!/usr/bin/env python3
"""Runs the README's walkthrough ("Searching your own photographs") as
written: the sh blocks between the walkthrough markers, in one bash, in a
scratch folder holding the fixture photographs in photos/. Only the three
settings the reader chooses are given (VIMO_SRC, WORDS: a small codebook for
five small photographs, PORT: a free one). Then checks what a reader would
see: each step's output, the first result of the search, the score.

    readme_walkthrough_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

FIXTURES = ("scene1.jpg", "scene2.jpg", "scene3.jpg", "scene4.jpg", "scene5.jpg")


def walkthrough(readme):
    text = open(readme, encoding="utf-8").read()
    begin = text.index("<!-- walkthrough:begin")
    end = text.index("<!-- walkthrough:end -->")
    blocks = re.findall(r"^```sh\n(.*?)^```$", text[begin:end], re.S | re.M)
    if len(blocks) < 8:
        raise SystemExit("walkthrough: expected the README's sh blocks, found %d" % len(blocks))
    return "\n".join(blocks)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    source, build = (os.path.abspath(a) for a in sys.argv[1:3])
    script = walkthrough(os.path.join(source, "README.md"))
    with tempfile.TemporaryDirectory(prefix="vimo-walkthrough-") as work:
        # The clone as the reader has it: the sources, and build/ with the
        # program and the benchmark tool.
        clone = os.path.join(work, "clone")
        os.makedirs(os.path.join(clone, "build", "bench"))
        os.symlink(os.path.join(source, "scripts"), os.path.join(clone, "scripts"))
        os.symlink(os.path.join(build, "vimo_manager"), os.path.join(clone, "build", "vimo_manager"))
        os.symlink(os.path.join(build, "bench", "vimo_bench"), os.path.join(clone, "build", "bench", "vimo_bench"))
        folder = os.path.join(work, "my-search")
        os.makedirs(os.path.join(folder, "photos"))
        for name in FIXTURES:
            shutil.copy(os.path.join(source, "tests", "core", "fixtures", "engine", name),
                        os.path.join(folder, "photos", name))
        port = free_port()
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8",
               "VIMO_SRC": os.path.join(work, "clone"), "WORDS": "100", "PORT": str(port)}
        proc = subprocess.Popen(["/bin/bash", "-e", "-u", "-c", script], cwd=folder, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        try:
            out, err = proc.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            print(out, err, sep="\n")
            raise SystemExit("walkthrough: did not finish")
        finally:
            # Whatever the walkthrough left running (it stops everything it
            # starts when it succeeds).
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        print(out)
        failures = []
        if proc.returncode != 0:
            failures.append("the walkthrough stopped with status %d:\n%s" % (proc.returncode, err[-3000:]))
            for log in sorted(os.listdir(folder)):
                if log.endswith(".log"):
                    failures.append("--- %s:\n%s" % (log, open(os.path.join(folder, log), errors="replace").read()[-2000:]))
        ds = re.search(r"^data server: (http://127\.0\.0\.1:\d+)$", out, re.M)
        if not ds:
            failures.append("no data server address printed")
        else:
            origin = ds.group(1)
            if not re.search(r"^configuration: %s/configs/\S+$" % re.escape(origin), out, re.M):
                failures.append("create_new printed no configuration address")
            ids = re.findall(r'^<span class="id">(.*)$', out, re.M)
            # Entries built from the feed: an empty resource, one blank and
            # the image address (the feed's Atom ids are not read).
            expected = " %s/photos/scene1.jpg" % origin
            if not ids or ids[0] != expected:
                failures.append("the search's first id is %r, not %r" % (ids[:1], expected))
        if not re.search(r"<p>Score = 1</p>", out):
            failures.append("score did not find every photograph as itself")
        for name in ("credentials", "vimo_manager.conf", "curl.conf"):
            path = os.path.join(folder, name)
            if os.path.exists(path) and os.stat(path).st_mode & 0o077:
                failures.append("%s is readable by others" % name)
        if os.path.exists(os.path.join(folder, "work")) is False and proc.returncode == 0:
            failures.append("the working store was not made in the folder")
        if failures:
            print("\n".join(failures))
            return 1
        print("walkthrough: passed")
        return 0


if __name__ == "__main__":
    sys.exit(main())
