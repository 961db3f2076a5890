#!/usr/bin/env python3
"""Loads the contact sheet of the sample files in headless chromium and checks what a reader
sees: every thumbnail and plot decoded (no broken-image box), and sorting by clipping reorders
the frames, most clipped first. Saves a screenshot of each state.

usage: sheet_browser_check.py LEVRANO_CLI SOURCE_DIR SCRATCH_DIR
Exits 77 (skipped) with the reason when chromium or the samples are missing.

Chromium is driven through its DevTools protocol over a pair of pipes (--remote-debugging-pipe:
JSON messages ended by a NUL byte on descriptors 3 and 4), which needs nothing beyond Python's
own library and opens no port.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def fail(reason):
    print("FAILED: " + reason)
    sys.exit(1)


def samples_folder(source_dir):
    folder = os.environ.get("LEVRANO_SAMPLES") or os.path.join(source_dir, "..", "shared", "samples")
    return folder if os.path.isdir(folder) else None


def pick_samples(folder):
    """Frames that clip differently (the raws barely, some JPEGs much), in an order that
    sorting by clipping changes, and one file that fails."""
    names = [
        "raw/sample2.dng",
        "jpeg/cat.jpg",
        "tiff/misc/rgb-3c-16b.tiff",
        "jpeg/test.jpg",
        "tiff/libtiffpic/jello.tif",
        "jpeg/3.jpg",
        "raw/sample3.dng",
        "tiff/libtiffpic/strike.tif",
        "bad/misc/truncated_jpeg.jpg",
    ]
    return [os.path.join(folder, n) for n in names if os.path.exists(os.path.join(folder, n))]


class Browser:
    def __init__(self, chromium, profile):
        to_browser = os.pipe()
        from_browser = os.pipe()
        args = [
            chromium,
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + profile,
            "--remote-debugging-pipe",
        ]
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root; only then is it turned off.
            args.append("--no-sandbox")
        args.append("about:blank")

        def descriptors():
            # Copies first: a pipe end may itself be descriptor 3 or 4.
            reading, writing = os.dup(to_browser[0]), os.dup(from_browser[1])
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        self.process = subprocess.Popen(
            args, preexec_fn=descriptors, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser[0])
        os.close(from_browser[1])
        self.writer = to_browser[1]
        self.reader = from_browser[0]
        self.pending = b""
        self.next_id = 0
        self.events = []

    def close(self):
        try:
            self.send("Browser.close")
        except Exception:  # already gone
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.writer)
        os.close(self.reader)

    def _message(self, deadline):
        while b"\0" not in self.pending:
            if time.monotonic() > deadline:
                fail("chromium did not answer in time")
            chunk = os.read(self.reader, 1 << 20)
            if not chunk:
                fail("chromium closed its pipe (exit status %s)" % self.process.poll())
            self.pending += chunk
        text, self.pending = self.pending.split(b"\0", 1)
        return json.loads(text)

    def send(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.writer, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    fail("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def wait_event(self, method, session, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self._message(deadline))

    def evaluate(self, session, expression):
        result = self.send("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True}, session)
        if "exceptionDetails" in result:
            fail("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")


IMAGES = """JSON.stringify(Array.from(document.images).map(function (i) {
  return {cls: i.className, complete: i.complete, width: i.naturalWidth, alt: i.alt};
}))"""

ORDER = """JSON.stringify(Array.from(document.querySelectorAll('#sheet .frame')).map(function (f) {
  return {name: f.getAttribute('data-name'), clip: parseFloat(f.getAttribute('data-clip'))};
}))"""

SORT_BY_CLIPPING = """new Promise(function (done) {
  window.addEventListener('hashchange', function () {
    setTimeout(function () { done(%s); }, 0);
  }, {once: true});
  location.hash = 'sort=clipping';
})""" % ORDER


def screenshot(browser, session, path):
    shot = browser.send("Page.captureScreenshot", {"format": "png"}, session)
    with open(path, "wb") as out:
        out.write(base64.b64decode(shot["data"]))


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    cli, source_dir, scratch = sys.argv[1:]
    chromium = shutil.which("chromium")
    if chromium is None:
        skip("chromium is not installed (Debian package chromium)")
    folder = samples_folder(source_dir)
    if folder is None:
        skip("the sample files are missing (set LEVRANO_SAMPLES)")
    files = pick_samples(folder)
    good = [f for f in files if "/bad/" not in f]
    if len(good) < 3:
        skip("too few sample files")

    os.makedirs(scratch, exist_ok=True)
    page = os.path.join(scratch, "sheet.html")
    run = subprocess.run([cli, "sheet", "--jobs", "4", "--output", page] + files,
                         capture_output=True, text=True, timeout=300)
    if not os.path.exists(page):
        fail("no sheet written: %s" % run.stderr)

    with tempfile.TemporaryDirectory(prefix="levrano-chromium-") as profile:
        browser = Browser(chromium, profile)
        try:
            target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = browser.send("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
            browser.send("Page.enable", {}, session)
            browser.send("Emulation.setDeviceMetricsOverride", {
                "width": 1280, "height": 1000, "deviceScaleFactor": 1, "mobile": False}, session)
            browser.send("Page.navigate", {"url": "file://" + os.path.abspath(page)}, session)
            browser.wait_event("Page.loadEventFired", session)

            images = json.loads(browser.evaluate(session, IMAGES))
            broken = [i for i in images if not i["complete"] or i["width"] <= 0]
            if broken:
                fail("pictures that did not decode: %s" % broken)
            if len(images) != 2 * len(good):
                fail("%d pictures for %d frames" % (len(images), len(good)))
            if len([i for i in images if i["cls"] == "thumb"]) != len(good):
                fail("a thumbnail per frame expected: %s" % images)
            failed = browser.evaluate(session, "document.querySelectorAll('#failed li').length")
            if failed != len(files) - len(good):
                fail("%s failed files listed, %d expected" % (failed, len(files) - len(good)))
            given = json.loads(browser.evaluate(session, ORDER))
            screenshot(browser, session, os.path.join(scratch, "sheet-given.png"))

            clips = [f["clip"] for f in given]
            if clips == sorted(clips, reverse=True):
                fail("the samples' given order is already most clipped first: %s" % clips)
            sorted_frames = json.loads(browser.evaluate(session, SORT_BY_CLIPPING))
            sorted_clips = [f["clip"] for f in sorted_frames]
            if sorted_clips != sorted(clips, reverse=True):
                fail("sorting by clipping gave %s" % sorted_clips)
            if sorted(f["name"] for f in sorted_frames) != sorted(f["name"] for f in given):
                fail("sorting lost or added frames")
            if browser.evaluate(session, "document.body.getAttribute('data-sorted')") != "clipping":
                fail("the page does not say it sorted by clipping")
            screenshot(browser, session, os.path.join(scratch, "sheet-clipping.png"))
        finally:
            browser.close()
    print("ok: %d frames decoded, sorted by clipping %s" % (len(good), sorted_clips))
    return 0


if __name__ == "__main__":
    sys.exit(main())
