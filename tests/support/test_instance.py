"""Starting and stopping what the Python test drivers run against, on loopback.

A test instance (vimo_test_instance) and the test data server
(scripts/dataserver) both print the port they listen on as their first line;
the helpers here start them, wait for that line, and stop them again, leaving
nothing behind in the temporary directory. Standard library only.

A driver imports this module after putting tests/support on sys.path, found
relative to its own file (CTest runs the drivers as plain scripts).
"""
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import urllib.parse
import urllib.request

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(SOURCE_DIR, "tests", "core", "fixtures", "engine")
# Time limits scale as the C++ tests' do: with VIMO_TEST_TIME_SCALE (at least
# 1) when it is set, else with the factor CMake chose for the build (larger
# under the sanitizers).
TIME_SCALE = max(1.0, float(os.environ.get("VIMO_TEST_TIME_SCALE")
                            or os.environ.get("VIMO_TEST_BUILD_TIME_SCALE") or "1"))


def fixture(name):
    return os.path.join(FIXTURES, name)


def read_fixture(name):
    with open(fixture(name), "rb") as f:
        return f.read()


def start_printing_port(cmd, stderr, what, pattern, env=None, timeout=60):
    """Starts cmd and returns (process, port) once its first line, matching
    pattern, names the port; timeout is in seconds before TIME_SCALE."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr, env=env)
    ready, _, _ = select.select([proc.stdout], [], [], timeout * TIME_SCALE)
    line = proc.stdout.readline().decode() if ready else ""
    m = re.match(pattern, line)
    if not m:
        proc.kill()
        proc.wait()
        raise RuntimeError("%s did not start (first line %r)" % (what, line))
    return proc, int(m.group(1))


def multipart_body(fields, boundary, file_type=None):
    """A multipart/form-data body of fields (name, value bytes or str, file
    name or None); file parts name file_type as their Content-Type when it is
    given."""
    out = []
    for name, value, filename in fields:
        if isinstance(value, str):
            value = value.encode()
        disposition = 'Content-Disposition: form-data; name="%s"' % name
        if filename is not None:
            disposition += '; filename="%s"' % filename
            if file_type is not None:
                disposition += "\r\nContent-Type: " + file_type
        out.append(b"--" + boundary.encode() + b"\r\n" + disposition.encode() + b"\r\n\r\n" + value + b"\r\n")
    out.append(b"--" + boundary.encode() + b"--\r\n")
    return b"".join(out)


class Instance:
    """A running vimo_test_instance started with args, its standard error
    written to log_path (opened with log_mode). Its scratch directory goes in
    a directory of this run, removed at stop even when the instance could not
    clean up."""

    def __init__(self, path, args, log_path, log_mode="wb", start_timeout=60, stop_timeout=60):
        self.log_path = log_path
        self.stop_timeout = stop_timeout
        self.log = open(log_path, log_mode)
        self.tmp = tempfile.mkdtemp(prefix="vimo_instance_")
        try:
            self.proc, self.port = start_printing_port(
                [path] + list(args), self.log, "the test instance", r"port (\d+)$",
                env=dict(os.environ, TMPDIR=self.tmp), timeout=start_timeout)
        except Exception:
            self.log.close()
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def status_number(self, field):
        """The number of a line of /proc/PID/status ("VmRSS", "Threads"), or
        None when the line is missing."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return None

    def log_text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read()

    def stop(self):
        """Stops the instance in order (SIGTERM; SIGKILL after the stop
        time-out); its exit status, 0 when it stopped cleanly (sanitizers
        included)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(self.stop_timeout * TIME_SCALE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        if not self.log.closed:
            self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return status


class DataServer:
    """The test data server (scripts/dataserver) on an ephemeral port, with
    its test-control API (seed)."""

    def __init__(self):
        self.proc, self.port = start_printing_port(
            ["/usr/bin/python3", os.path.join(SOURCE_DIR, "scripts", "dataserver"), "--port", "0",
             "--control"],
            subprocess.DEVNULL, "the data server", r"(\d+)$")

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def seed(self, path, data, content_type):
        req = urllib.request.Request(self.url("/_control/res" + path + "?type=" + urllib.parse.quote(content_type)),
                                     data=data, method="PUT")
        urllib.request.urlopen(req, timeout=30 * TIME_SCALE).read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30 * TIME_SCALE)
