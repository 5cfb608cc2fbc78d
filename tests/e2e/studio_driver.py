"""Helpers that drive the built program and its surroundings: the private
audio server, the local service, and the program's automation port."""
import json
import math
import os
import sys
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request


class Failure(AssertionError):
    pass


def wait_until(what, fn, timeout=20.0, every=0.1):
    """The first true value of fn(), looked at every `every` seconds; a
    Failure naming `what` (and the last value) when `timeout` passes first.
    Waits are for conditions: the timeout only ends a wait that would hang."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = fn()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise Failure("timed out after %gs waiting for %s (last: %r)" % (timeout, what, last))
        time.sleep(every)


class AudioServer:
    """The private PulseAudio of the test, with a microphone fed from a FIFO."""

    def __init__(self, repo, workdir):
        self.script = os.path.join(repo, "scripts", "test-audio-server")
        self.dir = os.path.join(workdir, "audio")
        self.env = {}

    def start(self):
        subprocess.run(["bash", self.script, "start", self.dir], check=True)
        out = subprocess.run(["bash", self.script, "env", self.dir], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                self.env[k] = v
        return self

    @property
    def fifo(self):
        return os.path.join(self.dir, "mic.fifo")

    def stop(self):
        subprocess.run(["bash", self.script, "stop", self.dir], check=False)

    def pactl(self, *args):
        env = dict(os.environ)
        env.update(self.env)
        env.pop("XDG_RUNTIME_DIR", None)
        return subprocess.run(["pactl", *args], env=env, capture_output=True, text=True).stdout.strip()

    def unplug_mic(self):
        """Takes the FIFO microphone away, as pulling a USB microphone out."""
        for line in self.pactl("list", "short", "modules").splitlines():
            if "module-pipe-source" in line and "source_name=builtin_mic" in line:
                self.pactl("unload-module", line.split()[0])

    def replug_mic(self):
        """Plugs the same microphone back in (same name, a new FIFO)."""
        self.pactl("load-module", "module-pipe-source", "source_name=builtin_mic", "file=" + self.fifo,
                   "format=s16le", "rate=48000", "channels=1",
                   "source_properties=\"device.description='Built-in Microphone' device.form_factor=microphone "
                   "device.class=sound\"")


class ToneWriter(threading.Thread):
    """Writes a sine into the FIFO microphone in real time, 10 ms at a time;
    say() puts a recording in its place, with silence around it."""

    def __init__(self, fifo, freq=440.0, amplitude=0.5, rate=48000):
        super().__init__(daemon=True)
        self.fifo, self.freq, self.amp, self.rate = fifo, freq, amplitude, rate
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.speech = None  # bytes of s16le at `rate` while speaking, else None
        self.spoken = threading.Event()

    def say(self, pcm, silence_s=1.0):
        """Plays `pcm` (s16le mono at the writer's rate) after `silence_s` of
        silence, then silence again for as long; returns when it was played."""
        quiet = b"\0" * (2 * int(self.rate * silence_s))
        self.spoken.clear()
        with self.lock:
            self.speech = quiet + pcm + quiet
        self.spoken.wait(timeout=len(self.speech) / (2.0 * self.rate) + 10)

    def _open(self):
        # RDWR: never blocks waiting for a reader; non-blocking: a FIFO
        # nobody reads (its microphone was unplugged) never holds us up.
        fd = os.open(self.fifo, os.O_RDWR | os.O_NONBLOCK)
        return fd, os.fstat(fd).st_ino

    def _write(self, fd, data):
        try:
            os.write(fd, data)
        except BlockingIOError:
            pass

    def run(self):
        fd, inode = self._open()
        chunk = self.rate // 100
        phase = 0
        start = time.monotonic()
        sent = 0
        try:
            while not self.stopping.is_set():
                with self.lock:
                    speaking = self.speech
                    if speaking is not None:
                        self.speech = speaking[2 * chunk:] or None
                if sent % 10 == 0:
                    # A microphone plugged back in has a FIFO of its own.
                    try:
                        if os.stat(self.fifo).st_ino != inode:
                            os.close(fd)
                            fd, inode = self._open()
                    except OSError:
                        pass
                if speaking is not None:
                    self._write(fd, speaking[:2 * chunk].ljust(2 * chunk, b"\0"))
                    if len(speaking) <= 2 * chunk:
                        self.spoken.set()
                else:
                    samples = [int(self.amp * 32767 * math.sin(2 * math.pi * self.freq * (phase + i) / self.rate))
                               for i in range(chunk)]
                    phase += chunk
                    self._write(fd, struct.pack("<%dh" % chunk, *samples))
                sent += 1
                ahead = start + sent * 0.01 - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        finally:
            os.close(fd)

    def stop(self):
        self.stopping.set()
        self.join(timeout=2)


class LocalService:
    def __init__(self, binary, workdir, password="rehearsal-pass-1"):
        self.binary, self.password = binary, password
        self.data = os.path.join(workdir, "service")
        self.proc = None
        self.base = None
        self.email = "demo@halvix.local"

    def start(self):
        os.makedirs(self.data, exist_ok=True)
        self.proc = subprocess.Popen([self.binary, "--port", "0", "--data-dir", self.data,
                                      "--demo-password", self.password],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            m = re.search(r"listening on (http://\S+)", line)
            if m:
                self.base = m.group(1).rstrip("/")
                threading.Thread(target=self._drain, daemon=True).start()
                return self
        raise Failure("local service did not start")

    def _drain(self):
        for _ in self.proc.stdout:
            pass

    @property
    def api(self):
        return self.base + "/api/v1"

    def get(self, path, token=None):
        req = urllib.request.Request(self.api + path)
        if token:
            req.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read().decode() or "{}")

    def post(self, path, body, token=None):
        req = urllib.request.Request(self.api + path, data=json.dumps(body).encode(), method="POST")
        req.add_header("Content-Type", "application/json")
        req.add_header("Accept", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read().decode() or "{}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Studio:
    """The built program, started offscreen with its automation port open."""

    def __init__(self, binary, workdir, env):
        self.binary, self.workdir, self.base_env = binary, workdir, env
        self.proc = None
        self.sock = None
        self.buf = b""
        self.socket_path = os.path.join(workdir, "automation.sock")
        self.launched_at = None

    def launch(self, extra_env=None, timeout=30):
        env = dict(self.base_env)
        env.update(extra_env or {})
        env["HALVIX_AUTOMATION_SOCKET"] = self.socket_path
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self.log = open(os.path.join(self.workdir, "studio.log"), "a")
        self.launched_at = time.time()
        self.proc = subprocess.Popen([self.binary], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        def connected():
            if self.proc.poll() is not None:
                raise Failure("the program exited with %s during start" % self.proc.returncode)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.socket_path)
            except OSError:
                s.close()
                return None
            return s

        self.sock = wait_until("the automation port to open", connected, timeout, every=0.05)
        self.buf = b""
        return self

    def call(self, **req):
        self.sock.sendall((json.dumps(req) + "\n").encode())
        timeout = req.get("timeoutMs", 10000) / 1000.0 + 10
        self.sock.settimeout(timeout)
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Failure("the program closed its automation port")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def must(self, **req):
        r = self.call(**req)
        if not r.get("ok"):
            raise Failure("%s failed: %s" % (req, r))
        return r

    def wait(self, name, timeout=15000):
        return self.must(cmd="wait", name=name, timeoutMs=timeout)

    def wait_prop(self, name, prop, value, timeout=15000):
        return self.must(cmd="waitProperty", name=name, property=prop, value=value, timeoutMs=timeout)

    def get(self, name, prop):
        return self.must(cmd="get", name=name, property=prop).get("value")

    def click(self, name, dx=0, dy=0, double=False):
        """Clicks `name` at its centre moved by dx, dy pixels; twice for a double-click."""
        return self.must(cmd="click", name=name, dx=dx, dy=dy, double=double)

    def key(self, key):
        return self.must(cmd="key", key=key)

    def type(self, name, text):
        return self.must(cmd="type", name=name, text=text)

    def grab(self, path):
        return self.must(cmd="grab", path=path)

    def close(self, timeout=15):
        try:
            self.call(cmd="close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failure("the program did not quit when its window closed")
        return self.proc.returncode

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def make_track(path, freq, seconds=30):
    """A stereo MP3 sine the test uploads as a playlist track."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=%d:sample_rate=48000:duration=%d" % (freq, seconds),
                    "-ac", "2", "-b:a", "192k", path], check=True)
    return path


class ListenPage:
    """A stream's listen page open in headless Chromium (listen_page.js)."""

    def __init__(self, repo, url, timeout_ms=20000):
        env = dict(os.environ)
        modules = os.path.join(repo, ".cache", "playwright", "node_modules")
        env["NODE_PATH"] = modules + (os.pathsep + env["NODE_PATH"] if env.get("NODE_PATH") else "")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "listen_page.js")
        self.proc = subprocess.Popen(["node", script, url, str(timeout_ms)], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        hello = self._answer()
        if not hello.get("ready"):
            raise Failure("the listen page did not open in the browser: %r" % hello)

    def _answer(self):
        line = self.proc.stdout.readline()
        if not line:
            raise Failure("the browser script ended (exit %s)" % self.proc.poll())
        return json.loads(line)

    def ask(self, question):
        self.proc.stdin.write(question + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def synthesise(text, rate=48000):
    """`text` spoken by flite's slt voice, as s16le mono at `rate`."""
    with tempfile.TemporaryDirectory() as d:
        wav = os.path.join(d, "speech.wav")
        subprocess.run(["flite", "-voice", "slt", "-t", text, "-o", wav], check=True)
        return subprocess.run(["sox", wav, "-r", str(rate), "-c", "1", "-b", "16", "-e", "signed-integer",
                               "-t", "raw", "-"], check=True, capture_output=True).stdout


def say_reference(studio, mic, speech, reference, tries=3):
    """Says `speech` into the microphone until the scripture panel shows
    `reference` ("Psalms 23:1"), as a preacher would repeat it. Shown by
    itself when the recognizer is sure; otherwise offered, and the test
    clicks Show as the operator would. Returns how many times it was said."""
    wanted = "Showing %s on listen" % reference
    offered = "Heard: %s \u2014 Show?" % reference
    for attempt in range(1, tries + 1):
        mic.say(speech)
        try:
            got = wait_until("the spoken reference",
                             lambda: studio.get("scriptureStatus", "text") in (wanted, offered)
                             and studio.get("scriptureStatus", "text"), 12)
            if got == offered:
                print("offered, not sure enough to show by itself: clicking Show")
                studio.click("scriptureConfirmShow")
                wait_until("the confirmed reference", lambda: studio.get("scriptureStatus", "text") == wanted, 12)
            return attempt
        except Failure:
            print("said %d time(s); the panel says %r, heard %r" % (
                attempt, studio.get("scriptureStatus", "text"), studio.get("scriptureTranscriptText", "text")))
    raise Failure("a spoken %s was not shown: %r" % (reference, studio.get("scriptureStatus", "text")))


def show_failure(studio, shot, workdir):
    """After a failed run: a screenshot of the window, and the end of the program's output."""
    try:
        studio.grab(shot)
    except Exception:
        pass
    log = os.path.join(workdir, "studio.log")
    if os.path.exists(log):
        sys.stdout.write("---- program output ----\n" + open(log).read()[-6000:])


def run(main):
    """Runs an e2e script's main and reports it the way ctest reads it."""
    try:
        main()
    except Failure as e:
        print("FAILED:", e)
        print("0 passed, 1 failed")
        sys.exit(1)
