#!/usr/bin/env python3
"""Opens the pages of velmctl serve in headless Chromium (through chromedriver's WebDriver HTTP
interface, standard library only) and checks from each page what it shows against the
expectations web_view_test wrote: the graph's points, the top-N table, a click on a bar, the
filter box typed and applied (graph, top N and flow list), a drill-down click on a top talker and
the address bar that keeps the filter, the listed incident and a collector name made of markup.
Prints one FAIL line per difference and exits 1 when there is any; saves a screenshot of every
page."""
import argparse
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, driver_path, browser_path, profile):
        self.port = free_port()
        self.proc = subprocess.Popen([driver_path, "--port=%d" % self.port, "--allowed-ips=127.0.0.1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.time() + 30
        while True:
            try:
                self.call("GET", "/status")
                break
            except (OSError, urllib.error.URLError):
                if time.time() > deadline:
                    raise RuntimeError("chromedriver did not start")
                time.sleep(0.2)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "unhandledPromptBehavior": "ignore",
            "goog:chromeOptions": {"binary": browser_path, "args": [
                "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1280,1000", "--user-data-dir=" + profile]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read()).get("value", {})
            raise WebDriverError(value.get("error", str(e.code)), value.get("message", ""))

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def go(self, url):
        self.s("POST", "/url", {"url": url})

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait_ready(self, what, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.js("return document.body && document.body.dataset.state === 'ready';"):
                return True
            time.sleep(0.2)
        fail("%s: the page did not become ready in %d s (error shown: %r)" % (
            what, seconds, self.js("var e=document.getElementById('error');return e?e.textContent:'';")))
        return False

    def find(self, css):
        return list(self.s("POST", "/element", {"using": "css selector", "value": css}).values())[0]

    def wait_for(self, what, script, *args, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.js(script, *args):
                return True
            time.sleep(0.2)
        fail("%s: not seen in %d s (error shown: %r)" % (
            what, seconds, self.js("var e=document.getElementById('error');return e?e.textContent:'';")))
        return False

    def alert_open(self):
        try:
            self.s("GET", "/alert/text")
            return True
        except WebDriverError as e:
            return e.error != "no such alert"

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))

    def close(self):
        try:
            self.call("DELETE", "/session/" + self.session)
        finally:
            self.proc.terminate()
            self.proc.wait(10)


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__("%s: %s" % (error, message))
        self.error = error


TOP_TABLE = """return Array.from(document.querySelectorAll('#top tbody tr')).map(
  tr => Array.from(tr.cells).map(td => td.textContent));"""


FLOWS_TABLE = """return Array.from(document.querySelectorAll('#flows tbody tr')).map(
  tr => [tr.cells[2].textContent, tr.cells[6].textContent]);"""


def check_flows(what, shown, rows):
    want = [[r["source"], str(r["bytes"])] for r in rows]
    if not want or shown != want:
        fail("%s: the flows shown %s differ from velmctl flows %s" % (what, shown[:5], want[:5]))


def expected_top(rows, title):
    return [[r[title], str(r["bytes"]), str(r["packets"]), str(r["flows"])] for r in rows]


def check_top(what, shown, expected):
    got = [r[:4] for r in shown]
    if got != expected:
        fail("%s: the top table shows %s, velmctl top answers %s" % (what, got, expected))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True)
    ap.add_argument("--expect", required=True)
    ap.add_argument("--shots", required=True)
    ap.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    a = ap.parse_args()
    expect = json.load(open(a.expect))
    os.makedirs(a.shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="velm-chromium-")
    d = WebDriver(a.chromedriver, a.chromium, profile)
    try:
        # Overview: every collector, the one named with markup as plain text.
        d.go(a.base + "/")
        if d.wait_ready("overview"):
            names = d.js("""return Array.from(document.querySelectorAll('#collectors tbody tr')).map(
                tr => [tr.dataset.id, tr.cells[1].textContent, tr.cells[3].textContent,
                       tr.cells[6].querySelector('canvas') !== null]);""")
            by_id = {n[0]: n for n in names}
            for cid, name in expect["collectors"].items():
                if cid not in by_id or by_id[cid][1] != name:
                    fail("overview: collector %s should read %r, rows are %s" % (cid, name, names))
            busy = by_id.get(str(expect["collector"]))
            if busy is None or busy[2] != "receiving" or not busy[3]:
                fail("overview: collector %s should be receiving with a sparkline: %s" % (expect["collector"], busy))
            if d.js("return document.querySelectorAll('img').length;") != 0:
                fail("overview: a collector name became an element")
        if d.alert_open():
            fail("overview: a script from the database ran (an alert is open)")
        d.screenshot(os.path.join(a.shots, "overview.png"))

        # Collector page over a fixed range: a point per minute, the top N of velmctl.
        d.go("%s/collector.html?collector=%d&from=%d&to=%d&by=sip&n=10" % (
            a.base, expect["collector"], expect["from"], expect["to"]))
        if d.wait_ready("collector"):
            rows = d.js("return window.velm.graph.numRows();")
            if rows != expect["minutes"]:
                fail("collector: the graph has %s points, the range %d minutes" % (rows, expect["minutes"]))
            total = d.js("""var g=window.velm.graph,s=0;for(var i=0;i<g.numRows();i++)s+=g.getValue(i,1);return s;""")
            if total != expect["bytes"]:
                fail("collector: the graph's bytes add up to %s, stored are %s" % (total, expect["bytes"]))
            check_top("collector", d.js(TOP_TABLE), expected_top(expect["top"]["rows"], "source"))
            shown = d.js("return Array.from(document.querySelectorAll('#collector-incidents tbody tr')).map(t=>t.cells[0].textContent);")
            if str(expect["incident"]) not in shown:
                fail("collector: incident %s is not listed in the range (%s)" % (expect["incident"], shown))
            d.screenshot(os.path.join(a.shots, "collector.png"))
            # One click on the bar of the busiest minute: the top talkers of that minute.
            pos = d.js("""var g=window.velm.graph, r=g.graphDiv.getBoundingClientRect();
                var c=g.toDomCoords(arguments[0]*1000, 0);
                var top=g.toDomCoords(arguments[0]*1000, g.getValue(g.getRowForX(arguments[0]*1000),1)*0.5);
                return [Math.round(r.left + c[0]), Math.round(r.top + top[1])];""", expect["minute"])
            d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                "actions": [{"type": "pointerMove", "x": pos[0], "y": pos[1], "origin": "viewport"},
                            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
            deadline = time.time() + 30
            while time.time() < deadline:
                if d.js("return window.velm.selected;") == expect["minute"] and d.js(
                        "return document.body.dataset.state === 'ready';"):
                    break
                time.sleep(0.2)
            else:
                fail("collector: a click on the bar of %d did not select that minute (selected %s)" % (
                    expect["minute"], d.js("return window.velm.selected;")))
            check_top("collector, clicked minute", d.js(TOP_TABLE), expected_top(expect["top_minute"]["rows"], "source"))
            d.screenshot(os.path.join(a.shots, "collector-minute.png"))

        # The filter box: typed and applied, it narrows the graph and the top N, and the address bar
        # keeps it; a click on the first top talker adds that host (drill-down) and lists its flows.
        f = expect.get("filter")
        if not f:
            fail("the expectations hold no filter case: the filter box and the drill-down went unchecked")
        else:
            d.go("%s/collector.html?collector=%d&from=%d&to=%d&by=sip&n=10" % (
                a.base, expect["collector"], expect["from"], expect["to"]))
            if d.wait_ready("collector, before the filter"):
                d.s("POST", "/element/%s/value" % d.find("#where"), {"text": f["where"]})
                d.s("POST", "/element/%s/click" % d.find("#filter-apply"), {})
                if d.wait_for("filter applied", "return location.search.includes('where=') && document.body.dataset.state === 'ready';"):
                    total = d.js("""var g=window.velm.graph,s=0;for(var i=0;i<g.numRows();i++)s+=g.getValue(i,1);return s;""")
                    if total != f["bytes"]:
                        fail("filter: the graph's bytes add up to %s, velmctl traffic says %s" % (total, f["bytes"]))
                    check_top("filter", d.js(TOP_TABLE), expected_top(f["top"]["rows"], "source"))
                    check_flows("filter", d.js(FLOWS_TABLE), f["flows"]["rows"])
                    d.screenshot(os.path.join(a.shots, "collector-filter.png"))
                    d.s("POST", "/element/%s/click" % d.find("#top tbody tr.drill"), {})
                    if d.wait_for("drill-down", "return document.getElementById('where').value === arguments[0] && "
                                  "document.body.dataset.state === 'ready';", f["drill"]):
                        check_top("drill-down", d.js(TOP_TABLE), expected_top(f["drill_top"]["rows"], "source"))
                        check_flows("drill-down", d.js(FLOWS_TABLE), f["drill_flows"]["rows"])
                        d.screenshot(os.path.join(a.shots, "collector-drill.png"))
                        # The address bar alone brings the same view back.
                        d.go(d.js("return location.href;"))
                        if d.wait_ready("collector, from the address bar"):
                            if d.js("return document.getElementById('where').value;") != f["drill"]:
                                fail("address bar: the filter did not come back: %r" % d.js("return location.search;"))
                            check_top("address bar", d.js(TOP_TABLE), expected_top(f["drill_top"]["rows"], "source"))

        # A day of per-minute history: the 24-hour graph from x_util, a point per minute, no hint;
        # nine days reach before the history kept, and the page says so.
        h = expect["history"]
        d.go("%s/collector.html?collector=%d&from=%d&to=%d" % (a.base, h["collector"], h["from"], h["to"]))
        if d.wait_ready("collector, 24 h"):
            rows = d.js("return window.velm.graph.numRows();")
            if rows != h["minutes"]:
                fail("collector, 24 h: the graph has %s points, the day %d minutes" % (rows, h["minutes"]))
            total = d.js("""var g=window.velm.graph,s=0;for(var i=0;i<g.numRows();i++)s+=g.getValue(i,1);return s;""")
            if total != h["bytes"]:
                fail("collector, 24 h: the graph's bytes add up to %s, x_util holds %s" % (total, h["bytes"]))
            if d.js("return document.getElementById('history').hidden;") is not True:
                fail("collector, 24 h: a history hint is shown: %r" % d.js("return document.getElementById('history').textContent;"))
            d.screenshot(os.path.join(a.shots, "collector-24h.png"))
        d.go("%s/collector.html?collector=%d&from=%d&to=%d" % (a.base, h["collector"], h["old_from"], h["old_to"]))
        if d.wait_ready("collector, 9 d"):
            shown = d.js("var e=document.getElementById('history');return e.hidden?null:e.textContent;")
            if shown is None or not shown.startswith(h["hint"]):
                fail("collector, 9 d: the page should say %r, it shows %r" % (h["hint"], shown))
            d.screenshot(os.path.join(a.shots, "collector-9d.png"))

        # Incidents: the one the test inserted, its alerts (a collector name as text).
        d.go(a.base + "/incidents.html")
        if d.wait_ready("incidents"):
            text = d.js("var e=document.getElementById('incident-' + arguments[0]);return e?e.textContent:null;",
                        expect["incident"])
            if text is None or expect["incident_source"] not in text:
                fail("incidents: incident %s from %s is not listed: %r" % (expect["incident"], expect["incident_source"], text))
            for name in expect["collectors"].values():
                if text is not None and name not in text:
                    fail("incidents: the alert of collector %r is not shown as text" % name)
            order = d.js("return Array.from(document.querySelectorAll('.incident')).map(e=>Number(e.dataset.id));")
            if order != expect["open_incidents"]:
                fail("incidents: open incidents newest first should be %s, the page shows %s" % (expect["open_incidents"], order))
            if d.js("return document.querySelectorAll('img').length;") != 0:
                fail("incidents: a collector name became an element")
        if d.alert_open():
            fail("incidents: a script from the database ran (an alert is open)")
        d.screenshot(os.path.join(a.shots, "incidents.png"))
    finally:
        d.close()
        subprocess.run(["rm", "-rf", profile])
    print("browser checks: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
