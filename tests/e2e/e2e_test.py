#!/usr/bin/env python3
"""End to end: the built program against the private audio server and the
local service, driven through its own screens.

Signs in through the login fields, lets the console arm the microphone (a
440 Hz tone in the FIFO microphone), uploads and queues a 1000 Hz track
through the file dialog, plays it (the header meter shows the programme with
the microphone muted), goes live, works the faders (clicks on the caps, key
steps, a double-click to unity), checks the ingest received the tone and the
track, pauses, goes live again, ends, relaunches to find the
session restored, signs out and relaunches to find the login screen.

On the way it types a Bible reference on the Advance tab, shows it and
checks in a real browser that the stream's listen page shows the verse, then
clears it and checks that it is gone; then it says a reference into the
microphone (flite) and checks that the listen page shows that verse."""
import argparse
import glob
import json
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from studio_driver import (AudioServer, Failure, ListenPage, LocalService, Studio, ToneWriter,  # noqa: E402
                           make_track, run, say_reference, show_failure, synthesise, wait_until)

STANDBY = "Standby — mixer armed. Queue tracks, then go live."
MIC_ARMED = "Mic armed — native mixer ready"
ON_AIR = "On air — mic + playlist mix publishing."
PAUSED = "Paused — event kept. Go live again when ready."


def check_programme_meter(studio):
    """The header meter shows what is sent: muting the microphone while the
    playlist plays leaves it up, while the microphone's own bar goes dark."""
    wait_until("the playlist on the header meter", lambda: studio.get("headerMeter", "level") > 0.5, 15)
    studio.click("MicMutePad")
    try:
        studio.wait_prop("consoleState", "micMuted", True, 5000)
        if studio.get("MicVu", "level") != 0:
            raise Failure("a muted microphone still draws its bar")
        muted = wait_until("the header meter to keep showing the playlist while the microphone is muted",
                           lambda: (lambda v: v if v > 0.5 else None)(studio.get("headerMeter", "level")), 5)
    finally:
        studio.click("MicMutePad")
    studio.wait_prop("consoleState", "micMuted", False, 5000)
    print("header meter with the microphone muted: %.1f dBFS (the playlist)" % (muted * 60 - 60))


def check_faders(studio, out):
    """The faders in the real window: a click anywhere on a cap leaves its
    gain alone, the arrow keys step by whole dB, a double-click returns to
    unity. Ends with a screenshot of the desk's dB scale on air."""
    for strip, gain in (("Mic", "micGain"), ("Playlist", "playlistGain"), ("Master", "masterGain")):
        before = studio.get("consoleState", gain)
        for dy in (-6, 0, 6):
            studio.click(strip + "FaderCap", dy=dy)
        after = studio.get("consoleState", gain)
        if after != before:
            raise Failure("a click on the %s cap moved its gain from %r to %r" % (strip, before, after))
    # The last click gave the master fader the keyboard focus.
    for _ in range(3):
        studio.key("Down")
    stepped = studio.get("consoleState", "masterGain")
    if abs(20 * math.log10(stepped) + 3.0) > 1e-6:
        raise Failure("three steps down should send -3 dB, not %r" % stepped)
    studio.click("MasterFaderCap", dy=4, double=True)
    if studio.get("consoleState", "masterGain") != 1.0:
        raise Failure("a double-click on the master cap should return it to unity")
    print("faders: clicks on the caps keep the gains; 3 steps down = -3.0 dB; a double-click gives unity")
    studio.grab(os.path.join(out, "e2e-live-db-scale.png"))


def goertzel_power(samples, rate, freq):
    k = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s0 = x + k * s1 - s2
        s2, s1 = s1, s0
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / max(len(samples), 1) ** 2


def analyse_recording(path, seconds=4.0):
    """Decodes the middle of a recording and measures the two test tones."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-ar", "16000",
                          "-f", "s16le", "-"], check=True, capture_output=True).stdout
    n = len(raw) // 2
    if n < 16000:
        raise Failure("recording %s holds only %d samples" % (path, n))
    import struct
    pcm = struct.unpack("<%dh" % n, raw[: n * 2])
    mid = n // 2
    half = int(16000 * seconds / 2)
    window = [x / 32768.0 for x in pcm[max(0, mid - half): mid + half]]
    powers = {f: goertzel_power(window, 16000, f) for f in (440, 700, 1000, 1500)}
    return n / 16000.0, powers


def check_scripture(studio, svc, repo, mic):
    """Types a reference on the Advance tab, shows it, reads the listen page
    in Chromium, clears it and reads the page again; then says a reference
    into the desk's microphone and reads the page once more."""
    uuid = studio.get("consoleState", "streamUuid")
    if not uuid:
        raise Failure("the console has no stream")
    studio.click("advanceTab")
    studio.wait("scriptureField", 15000)
    if studio.get("scriptureStatus", "text").startswith("No microphone"):
        raise Failure("the recognizer does not hear the armed microphone")
    studio.type("scriptureField", "John 3:16")
    studio.click("scriptureShow")
    wait_until("the verse to be shown",
               lambda: studio.get("scriptureStatus", "text") != "Showing John 3:16\u2026"
               and studio.get("scriptureStatus", "text"), 15)
    status = studio.get("scriptureStatus", "text")
    print("scripture panel:", status)
    if status != "Showing John 3:16 on listen":
        raise Failure("the console could not show John 3:16: %r" % status)

    page = ListenPage(repo, "%s/listen/%s" % (svc.base, uuid))

    def expect_verse(text):
        seen = page.ask("verse " + text)
        print("listen page showed: %s \u2014 %s" % (seen.get("ref"), seen.get("text")))
        if not seen.get("ok"):
            raise Failure("the listen page did not show %r: %r" % (text, seen))

    try:
        expect_verse("For God so loved the world")
        studio.click("scriptureClear")
        studio.wait_prop("scriptureStatus", "text", "Scripture cleared from listen", 15000)
        gone = page.ask("none")
        print("after Clear the listen page shows a verse: %s" % ("no" if gone.get("ok") else "yes"))
        if not gone.get("ok"):
            raise Failure("the verse stayed on the listen page: %r" % gone)

        # The recognizer hears the microphone armed on the desk (the
        # engine's dry microphone): a reference said into it is shown on the
        # listen page. Said up to three times, as a preacher would repeat it.
        studio.click("scriptureListen")
        studio.wait_prop("scriptureStatus", "text", "Listening for scripture references\u2026", 15000)
        print("listening on the desk's microphone:", studio.get("scriptureStatus", "text"))
        speech = synthesise("psalm twenty three verse one")
        attempt = say_reference(studio, mic, speech, "Psalms 23:1")
        print("spoken reference, said %d time(s): Psalms 23:1" % attempt)
        expect_verse("The LORD is my shepherd")
        studio.click("scriptureClear")
        studio.wait_prop("scriptureStatus", "text", "Scripture cleared from listen", 15000)
        studio.click("scriptureListen")
        studio.wait_prop("scriptureStatus", "text", "Speech recognition off", 15000)
    finally:
        page.close()
    studio.click("liveTab")


def sessions(svc):
    return svc.get("/dev/ingest-sessions").get("sessions", [])


def check_stream_key(studio, svc, work):
    """Points the console at a WHIP endpoint that wants a stream key (the
    service's own ingest, entered as a custom destination): without the key
    the go-live is refused in words; with the key typed into the console it
    goes on air. The key is never written to the program's output or its
    preferences; then the console publishes to the service again."""
    token = svc.post("/auth/login", {"email": svc.email, "password": svc.password})["token"]
    uuid = studio.get("consoleState", "streamUuid")
    info = svc.get("/streams/%s/publish" % uuid, token)
    url, key = info["whip_url"], info.get("whip_token", "")
    if not key:
        raise Failure("the service handed out no stream key: %r" % info)

    studio.click("advanceTab")
    studio.wait("whipUrlField", 15000)
    studio.type("whipUrlField", url)
    studio.type("streamKeyField", "")
    studio.click("saveDestination")
    wait_until("the destination to be saved", lambda: "Destination saved" in studio.get("destinationMessage", "text"))
    studio.click("liveTab")
    studio.click("goLiveButton")
    refusal = wait_until("the refusal", lambda: studio.get("consoleState", "error"), 40)
    print("without the key:", refusal)
    if studio.get("consoleState", "live") or "asks for a stream key" not in refusal or "PlatformException" in refusal:
        raise Failure("a go-live without the key was not refused in words: %r" % refusal)

    studio.click("advanceTab")
    studio.type("streamKeyField", key)
    studio.click("saveDestination")
    wait_until("the key to be kept", lambda: "stream key is in the system keyring" in studio.get("destinationMessage", "text"))
    if studio.get("streamKeyField", "text"):
        raise Failure("the key field still shows the key")
    studio.click("liveTab")
    before = {s["session_id"] for s in sessions(svc)}
    studio.click("goLiveButton")
    studio.wait_prop("consoleState", "live", True, 40000)
    wait_until("audio with the key", lambda: any(s.get("active") and s["session_id"] not in before
                                                and s.get("duration_seconds", 0) > 2 for s in sessions(svc)), 30)
    print("with the key set in the console: on air, the ingest decodes audio")
    studio.click("pauseButton")
    studio.wait_prop("consoleState", "live", False, 20000)
    wait_until("the keyed session to end", lambda: not any(s.get("active") for s in sessions(svc)), 15)

    studio.click("advanceTab")
    studio.click("useServiceDestination")
    wait_until("the service's endpoint again", lambda: studio.get("destinationNow", "text") == "The service's own endpoint.")
    studio.click("liveTab")
    for root, _, files in os.walk(work):
        for name in files:
            if name == "token":  # the keyring's stand-in, where the key belongs
                continue
            path = os.path.join(root, name)
            if not (name.endswith((".log", ".conf", ".ini")) or "studio" in name):
                continue
            try:
                if key in open(path, errors="ignore").read():
                    raise Failure("the stream key is written in %s" % path)
            except IsADirectoryError:
                pass
    print("the key is in no log or preferences file")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--studio", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--repo", required=True)
    ap.add_argument("--out", required=True, help="folder for screenshots and logs")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    work = tempfile.mkdtemp(prefix="halvix-e2e-")
    audio = AudioServer(args.repo, work).start()
    tone = ToneWriter(audio.fifo, freq=440.0, amplitude=0.3)
    tone.start()
    svc = LocalService(args.service, work).start()
    track = make_track(os.path.join(work, "organ-prelude.mp3"), 1000, seconds=60)

    env = dict(os.environ)
    env.update(audio.env)
    env.pop("DISPLAY", None)
    env.update({
        "QT_QPA_PLATFORM": "offscreen",
        "HALVIX_API_BASE": svc.api,
        "HALVIX_WEB_BASE": svc.base,
        "HALVIX_TOKEN_STORE": "file",
    })
    studio = Studio(args.studio, work, env)
    ok = False
    try:
        # --- sign in through the login screen ---
        studio.launch()
        studio.wait("emailField", 30000)
        studio.type("emailField", svc.email)
        studio.type("passwordField", svc.password)
        studio.click("submitButton")
        studio.wait("consoleBody", 30000)
        print("signed in; console shown")

        # --- the console arms the microphone on its own ---
        # The console says it is on standby; the engine's own report of the
        # armed microphone may replace that text at once.
        wait_until("the microphone to be armed",
                   lambda: studio.get("consoleState", "status") in (STANDBY, MIC_ARMED), 30)
        print("microphone armed:", studio.get("consoleState", "status"))
        studio.grab(os.path.join(args.out, "e2e-standby.png"))

        # --- a verse typed on the Advance tab reaches the listen page ---
        check_scripture(studio, svc, args.repo, tone)

        # --- upload a track through the file dialog; it is queued ---
        studio.click("uploadButton")
        wait_until("the file dialog", lambda: studio.call(cmd="fileDialog", path=track).get("ok"), 15)
        wait_until("the upload", lambda: studio.get("consoleState", "library"), 60)
        print("uploaded:", studio.get("consoleState", "library"))
        studio.wait("trackPlayPause", 30000)
        studio.click("trackPlayPause")
        check_programme_meter(studio)

        # --- go live ---
        studio.click("goLiveButton")
        studio.wait_prop("consoleState", "live", True, 40000)
        print("on air:", studio.get("onAirText", "text"))
        wait_until("audio at the ingest",
                   lambda: any(s.get("active") and s.get("duration_seconds", 0) > 6 for s in sessions(svc)), 30)
        # The Live tab says how the stream is doing, with the service's count of listeners.
        wait_until("the stream health line",
                   lambda: "0 listeners" in (studio.get("streamHealthText", "text") or ""), 20)
        print("stream health:", studio.get("streamHealthText", "text"))
        studio.grab(os.path.join(args.out, "e2e-on-air.png"))
        check_faders(studio, args.out)
        live = [s for s in sessions(svc) if s.get("active")][0]
        # The Master strip reads the programme's loudness.
        wait_until("a loudness reading", lambda: studio.get("integratedLufs", "text") not in ("\u2013", None), 15)
        print("loudness: %s LUFS integrated, %s" % (studio.get("integratedLufs", "text"), studio.get("truePeak", "text")))

        # --- the microphone pulled out and plugged back in while on air ---
        # The engine says it went and re-arms it by itself; once it delivers
        # again it tells how long the microphone was interrupted.
        audio.unplug_mic()
        wait_until("the unplugged microphone to be told",
                   lambda: studio.get("consoleState", "engineStatus").startswith("Microphone disconnected"), 10)
        print("unplugged:", studio.get("consoleState", "engineStatus"))
        audio.replug_mic()
        wait_until("the microphone to be back",
                   lambda: studio.get("consoleState", "engineStatus").startswith("Microphone audio interrupted for"), 10)
        print("plugged back in:", studio.get("consoleState", "engineStatus"))

        # --- pause: publishing stops, the event is kept ---
        studio.click("pauseButton")
        studio.wait_prop("consoleState", "live", False, 20000)
        wait_until("the first session to end", lambda: not any(s.get("active") for s in sessions(svc)), 15)
        first = [s for s in sessions(svc) if s["session_id"] == live["session_id"]][0]
        duration, powers = analyse_recording(first["recording_path"])
        print("ingest session 1: %.1f s decoded, %.0f kbit/s, %d packets, dominant %.0f Hz, recording %.1f s"
              % (first["duration_seconds"], first["bitrate_bps"] / 1000.0, first["packets"],
                 first["dominant_frequency_hz"], duration))
        print("tone powers in the recording: " + ", ".join("%d Hz %.2e" % (f, p) for f, p in sorted(powers.items())))
        floor = max(powers[700], powers[1500], 1e-12)
        if powers[440] < 20 * floor:
            raise Failure("the microphone tone did not reach the ingest (%r)" % powers)
        if powers[1000] < 20 * floor:
            raise Failure("the playlist track did not reach the ingest (%r)" % powers)
        if first["bitrate_bps"] < 200000:
            raise Failure("publish bitrate too low: %r" % first["bitrate_bps"])

        # --- a destination that wants a stream key, set in the console ---
        check_stream_key(studio, svc, work)

        # --- go live again, then end ---
        studio.click("goLiveButton")
        studio.wait_prop("consoleState", "live", True, 40000)
        wait_until("the second session", lambda: any(s.get("active") and s.get("packets", 0) > 50
                                                     for s in sessions(svc)), 20)
        print("on air again")

        # --- dead air: microphone muted and the track paused; sound clears it ---
        studio.click("MicMutePad")
        studio.click("trackPlayPause")
        wait_until("the dead-air warning", lambda: studio.get("onAirText", "text") == "DEAD AIR", 20)
        print("dead air:", studio.get("statusLine", "text"))
        studio.grab(os.path.join(args.out, "e2e-dead-air.png"))
        studio.click("trackPlayPause")
        wait_until("the warning to clear", lambda: studio.get("onAirText", "text") == "ON AIR", 10)
        studio.click("MicMutePad")
        studio.click("endButton")
        studio.wait("confirmAccept", 10000)  # End asks first
        studio.click("confirmAccept")
        studio.wait_prop("consoleState", "live", False, 20000)
        wait_until("every session to end", lambda: not any(s.get("active") for s in sessions(svc)), 15)
        print("ended")
        # One event (two stretches on air around a pause): one safety recording.
        recordings = glob.glob(os.path.join(work, "**", "Broadcast *.ogg"), recursive=True)
        if len(recordings) != 1:
            raise Failure("one event should make one safety recording: %r" % recordings)
        print("safety recording:", os.path.basename(recordings[0]), os.path.getsize(recordings[0]), "bytes")

        # --- relaunch: the session is restored ---
        if studio.close() != 0:
            raise Failure("the program did not exit cleanly")
        studio.launch()
        studio.wait("consoleBody", 30000)
        print("relaunched: session restored")

        # --- sign out; a relaunch shows the login screen ---
        studio.click("signOutButton")
        studio.wait("emailField", 20000)
        studio.close()
        studio.launch()
        studio.wait("emailField", 30000)
        print("relaunched after sign-out: login screen")
        studio.close()
        ok = True
    finally:
        if not ok:
            show_failure(studio, os.path.join(args.out, "e2e-failure.png"), work)
        studio.kill()
        tone.stop()
        svc.stop()
        audio.stop()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    run(main)
