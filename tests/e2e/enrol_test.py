#!/usr/bin/env python3
"""End to end: "Train on this voice" through the real scripture panel.

Signs in, opens the Advance tab, starts training for a speaker, reads the
first lines of the script shown on screen into the desk's FIFO microphone
(flite's slt voice, one line at a time, pressing "Next line" after each),
finishes early, waits for the adapted voice, checks the panel now listens
with it, then says a reference and waits for the panel to show it on the
listen page (the server's answer in the status line)."""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from studio_driver import (AudioServer, Failure, LocalService, Studio, ToneWriter, run,  # noqa: E402
                           say_reference, show_failure, synthesise, wait_until)

LINES = 8  # the fewest the panel trains on ("Finish now")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--studio", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--repo", required=True)
    ap.add_argument("--out", required=True, help="folder for screenshots and logs")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    work = tempfile.mkdtemp(prefix="halvix-enrol-")
    audio = AudioServer(args.repo, work).start()
    # A silent microphone between the lines: what is recorded is the voice.
    mic = ToneWriter(audio.fifo, freq=440.0, amplitude=0.0)
    mic.start()
    svc = LocalService(args.service, work).start()
    env = dict(os.environ)
    env.update(audio.env)
    env.pop("DISPLAY", None)
    env.update({
        "QT_QPA_PLATFORM": "offscreen",
        "HALVIX_API_BASE": svc.api,
        "HALVIX_WEB_BASE": svc.base,
        "HALVIX_TOKEN_STORE": "file",
        "HALVIX_VOICE_PROFILES": os.path.join(work, "voices"),
    })
    studio = Studio(args.studio, work, env)
    ok = False
    try:
        studio.launch()
        studio.wait("emailField", 30000)
        studio.type("emailField", svc.email)
        studio.type("passwordField", svc.password)
        studio.click("submitButton")
        studio.wait("consoleBody", 30000)
        studio.click("advanceTab")
        studio.wait("scriptureField", 15000)
        wait_until("the microphone to reach the recognizer",
                   lambda: not studio.get("scriptureStatus", "text").startswith("No microphone"), 30)

        # --- train on this voice ---
        studio.click("scriptureTrain")
        studio.wait("enrolSpeaker", 10000)
        studio.type("enrolSpeaker", "Pastor Dan")
        studio.click("enrolStart")
        studio.wait("enrolLine", 15000)
        for i in range(LINES):
            line = studio.get("enrolLine", "text")
            number = studio.get("enrolLineNumber", "text")
            if not number.startswith("Line %d of " % (i + 1)):
                raise Failure("expected line %d, the sheet says %r" % (i + 1, number))
            mic.say(synthesise(line), silence_s=0.6)
            studio.click("enrolNext")
        print("read %d lines of the script" % LINES)
        studio.grab(os.path.join(args.out, "enrol-reading.png"))
        studio.click("enrolFinish")
        wait_until("the voice to be trained",
                   lambda: studio.get("enrolMessage", "text").endswith("listening uses it from now on.")
                   or studio.get("enrolMessage", "text").startswith("Training failed"), 180, 0.5)
        message = studio.get("enrolMessage", "text")
        print("training:", message)
        if message.startswith("Training failed"):
            raise Failure(message)
        studio.grab(os.path.join(args.out, "enrol-ready.png"))
        picked = studio.get("scriptureVoice", "currentText")
        if picked != "Pastor Dan":
            raise Failure("the panel listens with %r, not the trained voice" % picked)
        studio.click("enrolClose")

        # --- a spoken reference, heard with the trained voice ---
        studio.click("scriptureListen")
        studio.wait_prop("scriptureStatus", "text", "Listening for scripture references\u2026", 20000)
        speech = synthesise("turn with me to romans eight twenty eight")
        attempt = say_reference(studio, mic, speech, "Romans 8:28")
        print("spoken reference with the trained voice, said %d time(s): Romans 8:28" % attempt)
        studio.click("scriptureListen")
        studio.close()
        ok = True
    finally:
        if not ok:
            show_failure(studio, os.path.join(args.out, "enrol-failure.png"), work)
        studio.kill()
        mic.stop()
        svc.stop()
        audio.stop()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    run(main)
