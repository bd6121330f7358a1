#!/usr/bin/python3
"""The web page in a real browser: Debian's chromium, headless, driven by
python3-selenium through chromium-driver. A client's sales go through the
manager while the page shows the terminal's steps, the receipt and the
ledger's rows; under -interactive the page's buttons end each sale, and an
identifier that carries markup stays text. Every load shows the state as its
load ends, with the event streams all taken too; the installments box starts
from what the sale asks for.

  web_browser_test.py GP [SCREENSHOT.png]

Exits 77 (skipped) where chromium, its driver or selenium is missing.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
WAIT = 20  # seconds, generous for a loaded machine

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(SKIP)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if CHROMIUM is None or DRIVER is None:
    print("skipped: chromium or chromium-driver is not installed")
    sys.exit(SKIP)

MARKUP = "<img src=x onerror=alert(1)>"


class Manager:
    """The manager on temporary directories, its log collected."""

    def __init__(self, binary, root, options):
        self.req = os.path.join(root, "req")
        self.resp = os.path.join(root, "resp")
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            [binary, "-req", self.req, "-resp", self.resp, "-web", "127.0.0.1:0"] + options,
            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()
        line = self.wait_line("[WEB] http://")
        self.url = re.search(r"http://\S+", line).group(0)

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
                    raise AssertionError("no log line with %r:\n%s" % (text, "\n".join(self.lines)))
                self.cond.wait(left)

    def send(self, fields):
        """Writes a request as a client does: another name, then renamed."""
        for name in ("intpos.sts", "intpos.001"):
            path = os.path.join(self.resp, name)
            if os.path.exists(path):
                os.remove(path)
        text = "".join("%s = %s\r\n" % field for field in fields) + "999-999 = 0\r\n"
        temp = os.path.join(self.req, "intpos.tmp")
        with open(temp, "wb") as out:
            out.write(text.encode("cp1252"))
        os.rename(temp, os.path.join(self.req, "intpos.001"))

    def reply(self, name, needle):
        """Waits for the reply `name` to hold the line `needle`."""
        path = os.path.join(self.resp, name)
        deadline = time.time() + WAIT
        while time.time() < deadline:
            try:
                with open(path, "rb") as f:
                    text = f.read().decode("cp1252")
                if needle + "\r\n" in text:
                    return text
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        ended = self.proc.poll()
        raise AssertionError("no %s with %r; the manager %s; REQ holds %r, RESP %r; the log:\n%s" % (
            name, needle, "runs" if ended is None else "ended with status %d" % ended,
            sorted(os.listdir(self.req)), sorted(os.listdir(self.resp)), "\n".join(self.lines)))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)


def waiting(driver):
    """A wait that looks again when the page redrew an element it held."""
    return WebDriverWait(driver, WAIT, ignored_exceptions=(StaleElementReferenceException,))


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def screen_steps(driver, until, seen):
    """Notes each text the terminal's screen shows until `until` shows."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        text = driver.find_element(By.ID, "screen-text").text
        if not seen or seen[-1] != text:
            seen.append(text)
        if text == until:
            return
        time.sleep(0.03)
    raise AssertionError("the screen never showed %r; it showed %r" % (until, seen))


def row_with_id(driver, ident):
    for row in driver.find_elements(By.CSS_SELECTOR, "#ledger tbody tr"):
        if row.find_element(By.CSS_SELECTOR, "td.id").text == ident:
            return row
    return None


PLAN = """{"steps": [
  {"title": "Reimpressão", "instruction": "Faça uma operação administrativa no PDV.",
   "ask": "O comprovante saiu?", "expect": [{"send": "ADM"}]},
  {"title": "Segunda", "instruction": "Faça outra operação administrativa.",
   "expect": [{"send": "ADM"}]}]}"""


def stream_holders(url, count):
    """`count` event streams opened and held, as other tabs would hold them.
    A stream the server still counts (a page's, closed as it went) is waited
    out: one refused is asked for again until the deadline."""
    host, port = re.match(r"http://([^:/]+):(\d+)/", url).groups()
    request = ("GET /api/events HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (host, port)).encode()
    holders = []
    deadline = time.time() + WAIT
    while len(holders) < count:
        conn = socket.create_connection((host, int(port)), timeout=WAIT)
        conn.sendall(request)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            check(chunk, "a stream closed before its header")
            head += chunk
        if head.startswith(b"HTTP/1.1 200"):
            holders.append(conn)
            continue
        conn.close()
        check(head.startswith(b"HTTP/1.1 503") and time.time() < deadline,
              "stream %d refused: %r" % (len(holders) + 1, head[:60]))
        time.sleep(0.05)
    return holders


def shows_state(driver, rows, last_log):
    """What the page shows as its load ends, not waited for: the ledger's
    `rows`, a log that holds `last_log`, the last operation's screen."""
    shown = driver.execute_script(
        "return [document.getElementById('link').textContent,"
        " document.querySelectorAll('#ledger tbody tr').length,"
        " document.getElementById('log').textContent,"
        " document.getElementById('screen-op').textContent]")
    link, count, log, screen = shown
    check(count == rows and last_log in log and screen, "the state is not shown: %r" % shown[:2])
    return link


def first_loads(driver, url, rows, last_log):
    """Every load shows the state as it ends, before any other request of
    its own comes back, and then goes live; with every event stream taken it
    still shows the state, says it is not live, and goes live once one is
    free."""
    wait = waiting(driver)
    for load in range(30):
        driver.get(url)
        link = shows_state(driver, rows, last_log)
        check(link != "desconectado", "load %d says %r" % (load, link))
    wait.until(lambda d: d.find_element(By.ID, "link").text == "ao vivo")
    # The tab's own stream is the 16th.
    driver.get("about:blank")
    holders = stream_holders(url, 16)
    try:
        driver.get(url)
        shows_state(driver, rows, last_log)
        wait.until(lambda d: d.find_element(By.ID, "link").text == "desconectado")
        shows_state(driver, rows, last_log)
    finally:
        for conn in holders:
            conn.close()
    wait.until(lambda d: d.find_element(By.ID, "link").text == "ao vivo")
    shows_state(driver, rows, last_log)


# Sales under -kinds, each with the installments box as it must start: the
# request's "018-000", or 2 when it asks for none.
INSTALLMENTS = [
    ([("731-000", "1"), ("732-000", "3"), ("018-000", "5")], "5"),
    ([("731-000", "1")], "2"),
    ([("732-000", "2"), ("018-000", "12")], "12"),
]


def installments_box(driver, gp):
    """The installments box follows each sale's request, whatever the tester
    typed into it for the sale before."""
    wait = waiting(driver)
    for k, (fields, shown) in enumerate(INSTALLMENTS):
        ident = "P%d" % (k + 1)
        gp.send([("000-000", "CRT"), ("001-000", ident), ("003-000", "10000")] + fields)
        gp.reply("intpos.sts", "001-000 = " + ident)
        wait.until(lambda d: d.find_element(By.ID, "screen-op").text == "CRT " + ident)
        wait.until(lambda d: d.find_element(By.ID, "installments").is_displayed())
        box = driver.find_element(By.ID, "installments")
        check(box.get_attribute("value") == shown,
              "sale %s: the box shows %r, not %r" % (ident, box.get_attribute("value"), shown))
        box.clear()
        box.send_keys("7")
        driver.find_element(By.ID, "choose-deny").click()
        gp.reply("intpos.001", "001-000 = " + ident)
        wait.until(lambda d: d.find_element(By.ID, "screen-text").text == "TRANSAÇÃO NEGADA")
        check(box.get_attribute("value") == "7", "the box changed within its sale")


def plan_steps(driver, binary, root):
    """A plan on the page: the step's instruction large, a step that only a
    person can judge waits for the tester's word, and "passou" moves the plan
    on."""
    plan = os.path.join(root, "plan.json")
    with open(plan, "w", encoding="utf-8") as out:
        out.write(PLAN)
    gp = Manager(binary, os.path.join(root, "plan"), ["-plan", plan, "-report", os.path.join(root, "out")])
    try:
        wait = waiting(driver)
        driver.get(gp.url)
        instruction = lambda d: d.find_element(By.ID, "plan-instruction").text
        wait.until(lambda d: instruction(d) == "Faça uma operação administrativa no PDV.")
        gp.send([("000-000", "ADM"), ("001-000", "A1")])
        gp.reply("intpos.001", "001-000 = A1")
        wait.until(lambda d: d.find_element(By.ID, "plan-ask").text == "Verifique: O comprovante saiu?")
        driver.find_element(By.ID, "plan-pass").click()
        wait.until(lambda d: instruction(d) == "Faça outra operação administrativa.")
        first = driver.find_elements(By.CSS_SELECTOR, "#plan-steps li")[0]
        check(first.get_attribute("data-verdict") == "passou", "the first step's verdict")
        gp.wait_line("[PASSO 1/2] passou")
    finally:
        gp.stop()


def unserved_requests(driver, binary, root):
    """Under -inactive a request the manager never takes has no row: it is
    listed under the operations as the log says it, and again once its
    client takes it back; its identifier shown as text."""
    gp = Manager(binary, os.path.join(root, "inactive"), ["-inactive"])
    try:
        wait = waiting(driver)
        driver.get(gp.url)
        wait.until(lambda d: d.find_element(By.ID, "link").text == "ao vivo")
        gp.send([("000-000", "CRT"), ("001-000", MARKUP), ("003-000", "100")])
        said = "[INATIVO] CRT id=" + MARKUP
        ignored = gp.wait_line(said + " não atendida")
        listed = lambda d: [item.text for item in d.find_elements(By.CSS_SELECTOR, "#unserved li")]
        wait.until(lambda d: listed(d) == [ignored[ignored.index(said):]])
        os.remove(os.path.join(gp.req, "intpos.001"))
        gp.wait_line(said + " retirada de REQ pelo cliente")
        both = [said + " retirada de REQ pelo cliente", ignored[ignored.index(said):]]
        wait.until(lambda d: listed(d) == both)
        driver.get(gp.url)
        check(listed(driver) == both, "served: %r" % listed(driver))
        check(not driver.find_elements(By.CSS_SELECTOR, "img"), "the markup became an element")
    finally:
        gp.stop()


def main():
    binary = sys.argv[1]
    screenshot = sys.argv[2] if len(sys.argv) > 2 else ""
    root = tempfile.mkdtemp(prefix="gp-web-")
    profile = tempfile.mkdtemp(prefix="gp-chromium-")
    gp = Manager(binary, root, ["-interactive", "-kinds", "-check", "-receipts", "-ops", "all"])
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + profile, "--window-size=1366,900"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    try:
        wait = waiting(driver)
        driver.get(gp.url)
        wait.until(lambda d: d.find_element(By.ID, "link").text == "ao vivo")

        # A sale: the terminal's steps, in order, then it waits for the
        # tester with the approval preselected.
        gp.send([("000-000", "CRT"), ("001-000", "1001"), ("003-000", "1234")])
        gp.reply("intpos.sts", "001-000 = 1001")
        seen = []
        screen_steps(driver, "AGUARDE", seen)
        check(seen[-3:] == ["INSIRA OU PASSE O CARTÃO", "DIGITE A SENHA", "AGUARDE"],
              "screen steps: %r" % seen)
        wait.until(lambda d: d.find_element(By.ID, "choose-approve").is_displayed())
        check("preselected" in driver.find_element(By.ID, "choose-approve").get_attribute("class"),
              "the approval is not preselected")
        check(driver.find_element(By.ID, "screen-amount").text == "R$ 12,34", "amount")
        check(driver.find_element(By.ID, "screen-op").text == "CRT 1001", "screen's id")
        wait.until(lambda d: row_with_id(d, "1001") is not None)

        # Approved on the page: the client's approval, the receipt's slip.
        driver.find_element(By.ID, "choose-approve").click()
        approval = gp.reply("intpos.001", "009-000 = 0")
        nsu = re.search(r"012-000 = (\d+)", approval).group(1)
        wait.until(lambda d: d.find_element(By.ID, "screen-text").text == "TRANSAÇÃO APROVADA")
        wait.until(lambda d: nsu in d.find_element(By.ID, "receipts").text)
        wait.until(lambda d: row_with_id(d, "1001").get_attribute("data-state") == "pending")

        # The next sale, denied on the page: the client's denial, the row's
        # change, and the first sale undone with its finding beside it.
        gp.send([("000-000", "CRT"), ("001-000", "1002"), ("003-000", "500")])
        gp.reply("intpos.sts", "001-000 = 1002")
        wait.until(lambda d: d.find_element(By.ID, "choose-deny").is_displayed())
        driver.find_element(By.ID, "choose-deny").click()
        gp.reply("intpos.001", "030-000 = Transação negada.")
        wait.until(lambda d: row_with_id(d, "1002").get_attribute("data-state") == "failed")
        wait.until(lambda d: d.find_element(By.ID, "screen-text").text == "TRANSAÇÃO NEGADA")
        first = row_with_id(driver, "1001")
        check(first.get_attribute("data-state") == "undone", "first sale")
        check(first.find_element(By.CSS_SELECTOR, "td.state").text == "desfeita", "state's label")
        check("flagged" in first.get_attribute("class"), "the finding is not highlighted")
        check("[CHECK]" in first.text, "the finding is not beside its operation")
        last_log = "[CRT] id=1002 FIM: Transação negada."
        wait.until(lambda d: last_log in d.find_element(By.ID, "log").text)
        if screenshot:
            driver.save_screenshot(screenshot)

        first_loads(driver, gp.url, 2, last_log)

        # A sale with markup for an identifier: shown as text, never run.
        gp.send([("000-000", "CRT"), ("001-000", MARKUP), ("003-000", "700")])
        gp.reply("intpos.sts", "001-000 = " + MARKUP)
        wait.until(lambda d: d.find_element(By.ID, "choose-deny").is_displayed())
        wait.until(lambda d: row_with_id(d, MARKUP) is not None)
        check(driver.find_element(By.ID, "screen-op").text == "CRT " + MARKUP, "screen's id")
        # And as served within the page's own markup.
        driver.get(gp.url)
        check(driver.find_element(By.ID, "screen-op").text == "CRT " + MARKUP, "served screen's id")
        check(row_with_id(driver, MARKUP) is not None, "the served row")
        check(not driver.find_elements(By.CSS_SELECTOR, "img"), "the markup became an element")
        try:
            driver.switch_to.alert
            raise AssertionError("the markup ran: an alert is open")
        except NoAlertPresentException:
            pass
        wait.until(lambda d: d.find_element(By.ID, "choose-deny").is_displayed())
        driver.find_element(By.ID, "choose-deny").click()
        gp.reply("intpos.001", "001-000 = " + MARKUP)

        installments_box(driver, gp)
        gp.stop()
        plan_steps(driver, binary, root)
        unserved_requests(driver, binary, root)
        print("5 passed, 0 failed")
    finally:
        driver.quit()
        gp.stop()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
