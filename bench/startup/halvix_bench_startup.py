#!/usr/bin/env python3
"""Start-up and memory figures of the built program, offscreen, against the
local service and the private test audio server:

    first frame: N ms     launch to the first frame on screen (login screen)
    rss idle: N MB        resident memory, signed in, console idle
    rss on air: N MB      resident memory after 10 s on air
    rss by mapping: top 8 where the idle resident memory lives, by mapped
                          file (libraries, fonts) or kind of anonymous memory

Usage: halvix_bench_startup.py [--build DIR] [--runs N]"""
import argparse
import os
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.abspath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(repo, "tests", "e2e"))
from studio_driver import AudioServer, LocalService, Studio, ToneWriter  # noqa: E402


def rss_by_mapping(pid):
    """Resident kB per mapping name, read from /proc/<pid>/smaps."""
    totals = {}
    name = "[anon]"
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 5)
            if head and "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                path = head[5].strip() if len(head) > 5 else ""
                name = os.path.basename(path) if path.startswith("/") else (path or "[anon]")
            elif line.startswith("Rss:"):
                totals[name] = totals.get(name, 0) + int(line.split()[1])
    return sorted(totals.items(), key=lambda kv: kv[1], reverse=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(repo, "build", "default"))
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()
    studio_bin = os.path.join(args.build, "host", "app", "halvix-live-studio")
    service_bin = os.path.join(args.build, "service", "local", "halvix-local-service")

    work = tempfile.mkdtemp(prefix="halvix-bench-")
    audio = AudioServer(repo, work).start()
    tone = ToneWriter(audio.fifo, 440.0, 0.3)
    tone.start()
    svc = LocalService(service_bin, work).start()
    env = dict(os.environ)
    env.update(audio.env)
    env.pop("DISPLAY", None)
    env.update({"QT_QPA_PLATFORM": "offscreen", "HALVIX_API_BASE": svc.api,
                "HALVIX_WEB_BASE": svc.base, "HALVIX_TOKEN_STORE": "file"})
    st = None
    try:
        firsts = []
        for _ in range(args.runs):
            st = Studio(studio_bin, work, env).launch()
            st.wait("emailField", 30000)
            stats = st.must(cmd="stats")
            firsts.append(stats["firstFrameEpochMs"] - st.launched_at * 1000.0)
            st.close()
        # Each figure is printed as soon as it is known: a later step that
        # fails does not take the earlier ones with it.
        print("first frame: %.0f ms (min %.0f, median %.0f, max %.0f over %d launches)"
              % (statistics.median(firsts), min(firsts), statistics.median(firsts), max(firsts), len(firsts)),
              flush=True)

        st = Studio(studio_bin, work, env).launch()
        st.wait("emailField", 30000)
        st.type("emailField", svc.email)
        st.type("passwordField", svc.password)
        st.click("submitButton")
        st.wait("consoleBody", 30000)
        time.sleep(5)
        idle = st.must(cmd="stats")["rssKb"] / 1024.0
        by_mapping = rss_by_mapping(st.proc.pid)
        print("rss idle: %.0f MB" % idle)
        print("rss by mapping: top 8")
        for name, kb in by_mapping[:8]:
            print("  %-40s %7.1f MB" % (name, kb / 1024.0))
        sys.stdout.flush()
        st.click("goLiveButton")
        st.wait_prop("consoleState", "live", True, 40000)
        time.sleep(10)
        on_air = st.must(cmd="stats")["rssKb"] / 1024.0
        print("rss on air: %.0f MB" % on_air, flush=True)
        st.click("endButton")
        st.wait("confirmAccept", 10000)  # End asks first
        st.click("confirmAccept")
        st.wait_prop("consoleState", "live", False, 20000)
        st.click("signOutButton")
        st.wait("emailField", 20000)
        st.close()

    finally:
        # A step that failed leaves the program running: it goes with the bench.
        if st:
            st.close()
        tone.stop()
        svc.stop()
        audio.stop()


if __name__ == "__main__":
    main()
