#!/usr/bin/env python3
"""Drives headless Chromium over the DevTools protocol through the node dashboard.

  dashboard_browser.py --url http://127.0.21.3:50726/ --out DIR [--chromium chromium]

Visits every page, fails on any console error or uncaught exception, compares what each page
shows with the JSON endpoint behind it (same snapshot), watches the slice grid of the stream
page fill while the node pulls (from before the pull starts, see --ready-file, to its end), and
saves a screenshot of each page in DIR. Prints one line per
check and ends with "RESULT PASS" or "RESULT FAIL". Exit status 0 (pass), 1 (fail) or 77 when
Chromium cannot run here at all.

Standard library only: a small WebSocket client speaks the protocol.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

PAGES = [("stream", "stream.html"), ("node", "index.html"), ("overlay", "overlay.html"),
         ("storage", "storage.html"), ("replication", "replication.html")]


class WebSocket:
    """Client side of RFC 6455, text frames only, enough for the DevTools protocol."""

    def __init__(self, url):
        u = urllib.parse.urlparse(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        req = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (u.path, u.hostname, u.port, key))
        self.sock.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise OSError("websocket handshake cut off")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise OSError("websocket handshake refused: %r" % head[:80])
        self.buf = b""

    def send(self, text):
        data = text.encode()
        header = bytearray([0x81])
        n = len(data)
        if n < 126:
            header.append(0x80 | n)
        elif n < 65536:
            header.append(0x80 | 126)
            header += struct.pack(">H", n)
        else:
            header.append(0x80 | 127)
            header += struct.pack(">Q", n)
        mask = os.urandom(4)
        header += mask
        self.sock.sendall(bytes(header) + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise OSError("websocket closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise OSError("websocket closed by the browser")
            if opcode in (0, 1, 2):
                message += payload
                if b0 & 0x80:
                    return message.decode()


class Browser:
    def __init__(self, chromium, profile):
        args = [chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-background-networking", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-port=0",
                "--remote-debugging-address=127.0.0.1", "--window-size=1280,900",
                "about:blank"]
        self.log = open(os.path.join(profile, "chromium.log"), "wb")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        port = None
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with open(port_file) as f:
                    port = int(f.readline().strip())
                break
            except (OSError, ValueError):
                time.sleep(0.2)
        if port is None:
            raise RuntimeError("Chromium did not open its debugging port")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/json/list")
        targets = json.loads(conn.getresponse().read())
        page = next(t for t in targets if t.get("type") == "page")
        self.ws = WebSocket(page["webSocketDebuggerUrl"])
        self.next_id = 0
        self.events = []
        self.errors = []

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def _event(self, msg):
        method, params = msg.get("method"), msg.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            args = [a.get("value", a.get("description", "")) for a in params.get("args", [])]
            self.errors.append("console.%s: %s" % (params["type"], " ".join(map(str, args))))
        elif method == "Runtime.exceptionThrown":
            d = params.get("exceptionDetails", {})
            self.errors.append("exception: %s %s" % (
                d.get("text", ""), d.get("exception", {}).get("description", "")))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            e = params["entry"]
            self.errors.append("log: %s %s" % (e.get("text", ""), e.get("url", "")))
        self.events.append(method)

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self._event(msg)

    def wait_event(self, name, timeout):
        self.events = []
        deadline = time.monotonic() + timeout
        self.ws.sock.settimeout(1)
        try:
            while time.monotonic() < deadline:
                if name in self.events:
                    return True
                try:
                    self._event(json.loads(self.ws.recv()))
                except socket.timeout:
                    pass
            return name in self.events
        finally:
            self.ws.sock.settimeout(30)

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                      returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("evaluate failed: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def screenshot(self, path):
        m = self.call("Page.getLayoutMetrics")
        size = m.get("cssContentSize") or m["contentSize"]
        height = int(min(max(size["height"], 600), 6000))
        self.call("Emulation.setDeviceMetricsOverride", width=1280, height=height,
                  deviceScaleFactor=1, mobile=False)
        shot = self.call("Page.captureScreenshot", format="png")
        self.call("Emulation.clearDeviceMetricsOverride")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


# What a page shows, and the JSON behind it, in one go.
SAMPLE_JS = """
(async () => {
  // The endpoint's snapshot first, then the page once it shows that snapshot (it refreshes every
  // second, so it may still be one behind): both sides of the comparison are the same snapshot.
  const page = document.body.dataset.page;
  const r = await fetch('api/' + page + '.json', {cache: 'no-store'});
  const json = await r.json();
  for (let waited = 0; waited < 3000 && document.body.dataset.seq !== String(json.seq);
       waited += 50) {
    await new Promise(done => setTimeout(done, 50));
  }
  const seq = document.body.dataset.seq || null;
  const fields = [...document.querySelectorAll('[data-k]')].map(e => ({
    k: e.dataset.k, v: e.dataset.v, text: e.textContent}));
  const cells = [...document.querySelectorAll('#slice-grid .slice')].map(e => e.className);
  const rows = {};
  for (const t of document.querySelectorAll('table.list')) {
    rows[t.id] = [...t.querySelectorAll('tbody tr')].filter(r => !r.querySelector('td.muted')).length;
  }
  return {seq, fields, cells, rows, json, live: document.getElementById('live').className};
})()
"""

LIST_OF_TABLE = {"peers": "peers", "contents": "contents", "push-jobs": "pushJobs",
                 "publish-jobs": "publishJobs", "blacklist": "blacklist"}


def lookup(obj, path):
    for k in path.split("."):
        if obj is None:
            return None
        if k == "length" and isinstance(obj, list):
            return len(obj)
        obj = obj.get(k) if isinstance(obj, dict) else None
    return obj


def js_string(v):
    """String(v) as the page's script writes it into data-v."""
    if v is None:
        return ""
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


class Checker:
    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)
        return ok


def matching_sample(browser, tries=20):
    """A sample in which the page shows the snapshot that the JSON endpoint gives."""
    s = None
    for _ in range(tries):
        s = browser.evaluate(SAMPLE_JS)
        if s["seq"] is not None and str(s["json"]["seq"]) == s["seq"]:
            return s
        time.sleep(0.3)
    if s is not None:
        print("  (page at snapshot %s, JSON at %s, %s)" % (s["seq"], s["json"]["seq"], s["live"]),
              flush=True)
    return None


def compare(checker, name, s):
    bad = []
    for f in s["fields"]:
        want = js_string(lookup(s["json"], f["k"]))
        if f["v"] != want or not f["text"].strip():
            bad.append("%s: page %r (%r), JSON %r" % (f["k"], f["v"], f["text"], want))
    checker.check(not bad and s["fields"], "%s: %d figures match the JSON of snapshot %s%s" % (
        name, len(s["fields"]), s["seq"], "" if not bad else ": " + "; ".join(bad[:5])))
    for table, key in LIST_OF_TABLE.items():
        if table in s["rows"]:
            checker.check(s["rows"][table] == len(s["json"][key]),
                          "%s: table %s has a row per entry (%d)" % (name, table,
                                                                   len(s["json"][key])))
    if name.startswith("stream"):
        pull = s["json"]["pull"]
        if pull is None:
            checker.check(not s["cells"], "stream: no grid without a pull")
            return
        counts = {"done": 0, "progress": 0, "failed": 0, "waiting": 0}
        for c in s["cells"]:
            for k in counts:
                if (" " + k) in (" " + c + " "):
                    counts[k] += 1
        checker.check(len(s["cells"]) == len(pull["map"]) and
                      counts["done"] == pull["counts"]["done"] and
                      counts["progress"] == pull["counts"]["inProgress"] and
                      counts["failed"] == pull["counts"]["failed"] and
                      counts["waiting"] == pull["counts"]["waiting"],
                      "stream: the grid shows the slice map (%d cells, %d done)" % (
                          len(s["cells"]), counts["done"]))
        wanted = sum(1 for c in s["cells"] if " wanted" in " " + c)
        checker.check(wanted == max(0, min(len(pull["map"]), pull["wanted"]["end"]) -
                                    pull["wanted"]["first"]),
                      "stream: the wanted range is marked (%d cells)" % wanted)


def load(browser, url, checker, name):
    browser.call("Page.navigate", url=url)
    checker.check(browser.wait_event("Page.loadEventFired", 30), "%s: page loads" % name)
    for _ in range(100):
        if browser.evaluate("document.body && document.body.dataset.seq || null"):
            return True
        time.sleep(0.1)
    return checker.check(False, "%s: page shows a snapshot" % name)


def run(args):
    checker = Checker()
    profile = tempfile.mkdtemp(prefix="sk_dash_chromium_")
    os.makedirs(args.out, exist_ok=True)
    try:
        browser = Browser(args.chromium, profile)
    except Exception as e:  # pylint: disable=broad-except
        log = ""
        try:
            with open(os.path.join(profile, "chromium.log"), errors="replace") as f:
                log = f.read()[-2000:]
        except OSError:
            pass
        print("SKIP Chromium cannot run here: %s\n%s" % (e, log), flush=True)
        shutil.rmtree(profile, ignore_errors=True)
        return 77
    try:
        browser.call("Runtime.enable")
        browser.call("Log.enable")
        browser.call("Page.enable")
        for name, file in PAGES:
            url = urllib.parse.urljoin(args.url, file)
            if not load(browser, url, checker, name):
                continue
            if name == "stream":
                if args.ready_file:
                    with open(args.ready_file, "w") as f:
                        f.write("ready\n")
                watch_grid(browser, checker, args)
            s = matching_sample(browser)
            if checker.check(s is not None, "%s: page and JSON agree on a snapshot" % name):
                compare(checker, name, s)
                checker.check(s["live"] == "live on", "%s: the page is live" % name)
            browser.screenshot(os.path.join(args.out, "dashboard-%s.png" % name))
            print("shot %s" % os.path.join(args.out, "dashboard-%s.png" % name), flush=True)
        # Navigating back and forth between pages must not have logged anything either.
        checker.check(not browser.errors, "no console errors (%s)" % "; ".join(browser.errors[:5]))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("RESULT " + ("PASS" if not checker.failures else "FAIL"), flush=True)
    return 0 if not checker.failures else 1


GRID_JS = """
(() => {
  const p = document.body.dataset.seq || null;
  const cells = document.querySelectorAll('#slice-grid .slice');
  return {seq: p, cells: cells.length, done: document.querySelectorAll('#slice-grid .slice.done').length};
})()
"""


def watch_grid(browser, checker, args):
    """Watches the slice grid from before the pull until every slice is done: it must only
    ever fill up, and be seen part-way. The page redraws once a second; the grid is looked at
    more often so that no drawn state is missed."""
    history = []
    shot = False
    deadline = time.monotonic() + args.pull_timeout
    while time.monotonic() < deadline:
        g = browser.evaluate(GRID_JS)
        if g["cells"] > 0 and (not history or history[-1] != g["done"]):
            history.append(g["done"])
            if not shot and 0 < g["done"] < g["cells"]:
                browser.screenshot(os.path.join(args.out, "dashboard-stream-pulling.png"))
                print("shot %s" % os.path.join(args.out, "dashboard-stream-pulling.png"),
                      flush=True)
                shot = True
                # The pull moves on between a redraw and a fetch: a part-way comparison is only
                # made when the two meet; the finished pull is always compared.
                s = matching_sample(browser, 2)
                if s is not None and s["json"]["pull"] is not None:
                    compare(checker, "stream (part-way)", s)
        if g["cells"] > 0 and g["done"] == g["cells"]:
            break
        time.sleep(0.1)
    print("grid done counts: %s" % history, flush=True)
    checker.check(bool(history) and all(a <= b for a, b in zip(history, history[1:])),
                  "stream: the grid only fills")
    checker.check(any(0 < d < g["cells"] for d in history),
                  "stream: the grid is seen part-way through the pull")
    checker.check(bool(history) and history[-1] == g["cells"], "stream: every slice ends up done")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    p.add_argument("--pull-timeout", type=float, default=180)
    p.add_argument("--ready-file", help="written once the stream page is up, before the pull")
    sys.exit(run(p.parse_args()))


if __name__ == "__main__":
    main()
