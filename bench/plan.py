#!/usr/bin/python3
"""The built-in certification plan played by a scripted point of sale that does
every step right, at the fast settings (-speed 1000 -debounce 0): how long
the whole plan takes, and each step, from the manager's own log.

  bench/plan.py GP [--markdown FILE]

Most of the time is the waits that the steps require of the client: a second
of settling after each sale that is not approved (a careless client would
confirm it at once), the status that comes 5 s late, and the manager that is
not active, which the client waits out before it removes its request (here
as soon as the manager logs that it left the request unanswered, where a real
client waits 7 s).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 30

# The log's stamp: "2026/12/18 09:00:00.101234 ".
STAMP = re.compile(r"^(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) (.*)$")


def seconds(line):
    m = STAMP.match(line)
    h, mi, s, us = int(m.group(4)), int(m.group(5)), int(m.group(6)), int(m.group(7))
    return h * 3600 + mi * 60 + s + us / 1e6


class Manager:
    def __init__(self, binary, root):
        self.req = os.path.join(root, "req")
        self.resp = os.path.join(root, "resp")
        self.lines = []
        self.cond = threading.Condition()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [binary, "-req", self.req, "-resp", self.resp, "-plan", "certification", "-report",
             os.path.join(root, "out"), "-speed", "1000", "-debounce", "0"],
            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, text):
        deadline = time.time() + WAIT
        with self.cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.time()
                if left <= 0:
                    raise SystemExit("no log line with %r:\n%s" % (text, "\n".join(self.lines)))
                self.cond.wait(left)


class Client:
    """A point of sale: each request renamed into place, its status awaited
    (and deleted), then its final response (and deleted)."""

    def __init__(self, gp):
        self.gp = gp
        self.next = 1

    def _wait(self, name, ident):
        path = os.path.join(self.gp.resp, name)
        deadline = time.time() + WAIT
        while time.time() < deadline:
            try:
                with open(path, "rb") as f:
                    text = f.read().decode("cp1252")
                if ("001-000 = %s\r\n" % ident) in text and text.endswith("999-999 = 0\r\n"):
                    os.remove(path)
                    return dict(l.split(" = ", 1) for l in text.split("\r\n") if " = " in l)
            except FileNotFoundError:
                pass
            time.sleep(0.001)
        raise SystemExit("no %s for %s" % (name, ident))

    def send(self, fields, final=True):
        ident = "B%d" % self.next
        self.next += 1
        text = "".join("%s = %s\r\n" % f for f in [("000-000", fields[0][1]), ("001-000", ident)]
                       + fields[1:]) + "999-999 = 0\r\n"
        temp = os.path.join(self.gp.req, "intpos.tmp")
        with open(temp, "wb") as out:
            out.write(text.encode("cp1252"))
        os.rename(temp, os.path.join(self.gp.req, "intpos.001"))
        return ident

    def operation(self, op, more=()):
        ident = self.send([("000-000", op)] + list(more))
        self._wait("intpos.sts", ident)
        return self._wait("intpos.001", ident)

    def sale(self, amount):
        return self.operation("CRT", [("003-000", amount)])

    def decide(self, op, end):
        ident = self.send([("000-000", op), ("010-000", end["010-000"]),
                           ("012-000", end["012-000"]), ("027-000", end["027-000"])])
        self._wait("intpos.sts", ident)

    def cancel(self, amount, sale):
        return self.operation("CNC", [("003-000", amount), ("010-000", sale["010-000"]),
                                      ("012-000", sale["012-000"]), ("022-000", sale["022-000"]),
                                      ("023-000", sale["023-000"])])


def play(gp, client):
    steps = {
        1: ("1000", "CNF"), 2: ("10000000", "CNF"), 3: ("1051", ""), 4: ("1055", ""),
        5: ("1060", "CNF"), 6: ("1061", "CNF"), 7: ("99000", "CNF"), 8: ("1070", "CNF"),
        9: ("1200", "CNF"), 10: ("1300", "NCN"), 11: ("1400", "NCN"), 12: ("1500", "CNF"),
        13: ("1600", "NCN"), 18: ("1800", "CNF"), 19: ("1951", ""), 20: ("1052", ""),
        21: ("1053", ""),
    }
    for n in range(1, 22):
        gp.wait_line("[PASSO %d/21]" % n)
        if n in steps:
            amount, decision = steps[n]
            end = client.sale(amount)
            if decision:
                client.decide(decision, end)
        elif n in (14, 15):
            first = client.sale("2000" if n == 14 else "4000")
            client.decide("CNF", first)
            if n == 14:
                client.sale("1051")
            client.decide("CNF", client.cancel("2000" if n == 14 else "4000", first))
        elif n == 16:
            client.operation("ADM")
        elif n == 17:
            ident = client.send([("000-000", "CRT"), ("003-000", "1700")])
            gp.wait_line("id=%s não atendida" % ident)
            os.remove(os.path.join(gp.req, "intpos.001"))


def main():
    binary = sys.argv[1]
    markdown = sys.argv[sys.argv.index("--markdown") + 1] if "--markdown" in sys.argv else ""
    root = tempfile.mkdtemp(prefix="gp-plan-bench-")
    try:
        started = time.monotonic()
        gp = Manager(binary, root)
        play(gp, Client(gp))
        status = gp.proc.wait(WAIT)
        wall = time.monotonic() - started
        if status != 0:
            raise SystemExit("the plan did not pass (status %d):\n%s" % (status, "\n".join(gp.lines)))
        begun, took = {}, {}
        for line in gp.lines:
            m = re.search(r"\[PASSO (\d+)/21\] (.*)", line)
            if not m:
                continue
            n = int(m.group(1))
            if n not in begun:
                begun[n] = (seconds(line), m.group(2).split(":")[0])
            elif m.group(2).startswith(("passou", "falhou", "pulado")):
                took[n] = seconds(line) - begun[n][0]
        rows = ["| Step | Title | s |", "|---|---|---|"]
        rows += ["| %d | %s | %.3f |" % (n, begun[n][1], took[n]) for n in sorted(took)]
        waits = sum(t for t in took.values() if t >= 0.9)
        text = ("The built-in plan, 21 steps, played right at `-speed 1000 -debounce 0`: "
                "%.1f s from the start to the manager's exit (status 0); %.1f s of it in the steps "
                "that wait by design (settling, the late status, the manager not active).\n\n"
                % (wall, waits)) + "\n".join(rows) + "\n"
        print(text)
        if markdown:
            with open(markdown, "a", encoding="utf-8") as out:
                out.write("\n## The certification plan\n\n" + text)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
