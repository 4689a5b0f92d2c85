#!/usr/bin/env python3
"""Runs the README's walkthrough ("Searching your own photographs") as
written: the sh blocks between the walkthrough markers, in one bash, in a
scratch folder holding the fixture photographs in photos/ (named as cameras
and people name them: .jpg, .JPG, .jpeg, .JPEG, beside a file that is not a
photograph). Only the settings the reader chooses are given (VIMO_SRC, WORDS:
a small codebook for five small photographs, PORT and DS_PORT: free ones).
Then, in a new bash as on another day, the blocks of "Coming back": the data
server started again on its store, the instance with start_deamon, a search,
a misspelt set_param key, both stopped. Checks what a reader would see: each
step's output, the first result of each search, the score, the line that
names the misspelt key.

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
import time
import urllib.request

# (fixture, name in photos/): sorted, the first and the last are the two
# photographs searched.
FIXTURES = (("scene1.jpg", "scene1.jpg"), ("scene2.jpg", "scene2.JPG"), ("scene3.jpg", "scene3.jpeg"),
            ("scene4.jpg", "scene4.jpg"), ("scene5.jpg", "scene5.JPEG"))
# The commands the walkthrough runs (besides the shell's own and the
# program's): a missing one fails the test at once, naming it.
COMMANDS = ("bash", "curl", "python3", "head", "tail", "base64", "tr", "cut", "cat", "chmod", "basename",
            "grep", "sed", "sleep", "find", "sort", "wc")
PATH = "/usr/bin:/bin"


def sh_blocks(text, marker, at_least):
    begin = text.index("<!-- %s:begin" % marker)
    end = text.index("<!-- %s:end -->" % marker)
    blocks = re.findall(r"^```sh\n(.*?)^```$", text[begin:end], re.S | re.M)
    if len(blocks) < at_least:
        raise SystemExit("walkthrough: expected the README's sh blocks (%s), found %d" % (marker, len(blocks)))
    return blocks


def answers(port):
    """Whether something accepts connections on 127.0.0.1:port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def run_bash(script, folder, env, failures, what):
    """Runs script in a new bash session; returns (status, out, err)."""
    proc = subprocess.Popen(["/bin/bash", "-e", "-u", "-c", script], cwd=folder, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        failures.append("%s: did not finish\n%s\n%s" % (what, out, err[-3000:]))
        return None, out, err
    finally:
        # Whatever the walkthrough left running in its session (it stops
        # everything it starts when it succeeds).
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    print(out)
    if proc.returncode != 0:
        failures.append("%s stopped with status %d:\n%s" % (what, proc.returncode, err[-3000:]))
        for log in sorted(os.listdir(folder)):
            if log.endswith(".log"):
                failures.append("--- %s:\n%s" % (log, open(os.path.join(folder, log), errors="replace").read()[-2000:]))
    return proc.returncode, out, err


def stop_instance(port):
    """Ends an instance that still answers on port (start_deamon runs in a
    session of its own, out of reach of the walkthrough's process group)."""
    if not answers(port):
        return True
    try:
        urllib.request.urlopen("http://127.0.0.1:%d/stop" % port, timeout=30).read()
    except OSError:
        pass
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and answers(port):
        time.sleep(0.2)
    return not answers(port)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    source, build = (os.path.abspath(a) for a in sys.argv[1:3])
    missing = [c for c in COMMANDS if shutil.which(c, path=PATH) is None]
    if missing:
        print("walkthrough: the command%s %s %s missing (scripts/bootstrap installs %s)"
              % ("s" if len(missing) > 1 else "", ", ".join(missing), "are" if len(missing) > 1 else "is",
                 "them" if len(missing) > 1 else "it"))
        return 1
    text = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    script = "\n".join(sh_blocks(text, "walkthrough", 8))
    coming_back = sh_blocks(text, "coming-back", 2)
    set_param = re.search(r"^set_param\(\) \{\n.*?^\}$", script, re.S | re.M)
    if not set_param:
        raise SystemExit("walkthrough: the README defines no set_param function")
    # Between starting and stopping: a misspelt key, through the README's
    # own set_param function, shows one line naming it on the terminal.
    misspelt = (set_param.group(0) + "\n"
                "if set_param kernel_ivf_querytype 1 2> misspelt.txt; then exit 3; fi\n"
                "echo \"misspelt key: $(cat misspelt.txt)\"\n")
    second = "\n".join([coming_back[0], misspelt] + coming_back[1:])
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
        for fixture, name in FIXTURES:
            shutil.copy(os.path.join(source, "tests", "core", "fixtures", "engine", fixture),
                        os.path.join(folder, "photos", name))
        with open(os.path.join(folder, "photos", "notes.txt"), "w") as f:
            f.write("not a photograph\n")
        port, ds_port = free_port(), free_port()
        while ds_port == port:
            ds_port = free_port()
        env = {"PATH": PATH, "HOME": work, "LANG": "C.UTF-8", "VIMO_SRC": os.path.join(work, "clone"),
               "WORDS": "100", "PORT": str(port), "DS_PORT": str(ds_port)}
        failures = []
        names = sorted(name for _, name in FIXTURES)
        try:
            status, out, _ = run_bash(script, folder, env, failures, "the walkthrough")
            origin = "http://127.0.0.1:%d" % ds_port
            if not re.search(r"^data server: %s$" % re.escape(origin), out, re.M):
                failures.append("no data server address printed")
            if not re.search(r"^%d photographs$" % len(FIXTURES), out, re.M):
                failures.append("photos.txt does not list the %d photographs" % len(FIXTURES))
            if not re.search(r"^configuration: %s/configs/\S+$" % re.escape(origin), out, re.M):
                failures.append("create_new printed no configuration address")
            ids = re.findall(r'^<span class="id">(.*)$', out, re.M)
            # Entries built from the feed: an empty resource, one blank and
            # the image address (the feed's Atom ids are not read).
            expected = " %s/photos/%s" % (origin, names[0])
            if not ids or ids[0] != expected:
                failures.append("the search's first id is %r, not %r" % (ids[:1], expected))
            if not re.search(r"<p>Score = 1</p>", out):
                failures.append("score did not find every photograph as itself")
            for name in ("credentials", "vimo_manager.conf", "curl.conf"):
                path = os.path.join(folder, name)
                if os.path.exists(path) and os.stat(path).st_mode & 0o077:
                    failures.append("%s is readable by others" % name)
            if not os.path.exists(os.path.join(folder, "work")) and status == 0:
                failures.append("the working store was not made in the folder")
            store = os.path.join(folder, "store")
            if not os.path.isdir(store) or os.stat(store).st_mode & 0o077:
                failures.append("the data server's store is missing or open to others")
            if status != 0:
                return report(failures)

            # Another day: a new shell, the same settings.
            for p in (ds_port, port):
                deadline = time.monotonic() + 30
                while answers(p) and time.monotonic() < deadline:
                    time.sleep(0.1)
            status, out, _ = run_bash(second, folder, env, failures, "coming back")
            if not re.search(r"^dataserver: objects are kept in .*/store \([1-9]\d* stored\)$", out, re.M):
                failures.append("the data server found nothing in its store")
            ids = re.findall(r'^<span class="id">(.*)$', out, re.M)
            expected = " %s/photos/%s" % (origin, names[-1])
            if not ids or ids[0] != expected:
                failures.append("coming back, the search's first id is %r, not %r" % (ids[:1], expected))
            line = re.search(r"^misspelt key: (.*)$", out, re.M)
            if not line or "kernel_ivf_querytype" not in line.group(1):
                failures.append("set_param showed no line naming a misspelt key: %r" % (line and line.group(1)))
            if answers(port):
                failures.append("the instance still answers after /stop")
        finally:
            if not stop_instance(port):
                failures.append("the instance on port %d could not be stopped" % port)
        return report(failures)


def report(failures):
    if failures:
        print("\n".join(failures))
        return 1
    print("walkthrough: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
