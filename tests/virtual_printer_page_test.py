#!/usr/bin/python3
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
#
# The virtual printer's web page in a real browser: headless Chromium,
# driven over WebDriver, loads the page, sees a receipt appear without a
# reload, opens its events, presses "paper out", and the API reports it; a
# receipt of ESC/POS text shows its events in words, and is still there
# after the printer is started again on its folder.
#
# Usage: virtual_printer_page_test.py TARKEL_VIRTUAL_PRINTER
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import WebDriverWait

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "tarkel-virtual-printer"

# The smallest receipt: a band of one row with a dot at the left, a feed
# and cut.
DOT_JOB = bytes([0x1B, 0x4A, 0x00, 0x1D, 0x76, 0x30, 0x00, 0x40, 0x00, 0x01, 0x00, 0x80]) + bytes(63) + bytes(
    [0x1D, 0x56, 0x42, 0x00])


# A point-of-sale receipt: a centred heading in double size and bold, a
# line, a QR code, a feed and cut.
TEXT_JOB = (b"\x1b@\x1ba\x01\x1d!\x11\x1bE\x01CORNER BAKERY\n\x1d!\x00\x1bE\x00Coffee 3.50\n" +
            b"\x1d(k\x08\x001P0hello" + b"\x1d(k\x03\x001Q0" + b"\x1bd\x03\x1dV\x42\x00")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PageInABrowser(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarkel-page-")
        self.port, self.web_port = free_port(), free_port()
        self.log = open(os.path.join(self.dir, "log.txt"), "w")
        self.start_printer()
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + os.path.join(self.dir, "browser")):
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver",
                          log_path=os.path.join(self.dir, "chromedriver.log"))
        self.browser = webdriver.Chrome(service=service, options=options)

    def start_printer(self):
        self.printer = subprocess.Popen(
            [PROGRAM, "--listen", "127.0.0.1:%d" % self.port, "--web", "127.0.0.1:%d" % self.web_port, "--out",
             os.path.join(self.dir, "jobs")], stdout=subprocess.DEVNULL, stderr=self.log)
        for _ in range(200):
            try:
                self.api("/api/state")
                break
            except OSError:
                time.sleep(0.025)

    def stop_printer(self):
        self.printer.send_signal(signal.SIGTERM)
        self.printer.wait(10)

    def print_job(self, job, number):
        with socket.create_connection(("127.0.0.1", self.port)) as host:
            host.sendall(job)
            host.shutdown(socket.SHUT_WR)
            self.assertEqual(host.recv(16), b"")  # the printer closes its side when done
        for _ in range(500):
            if os.path.exists(os.path.join(self.dir, "jobs", "%04d.json" % number)):
                break
            time.sleep(0.01)

    def tearDown(self):
        self.browser.quit()
        self.stop_printer()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def api(self, path, change=None):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.web_port, path),
                                         data=json.dumps(change).encode() if change else None,
                                         method="PUT" if change else "GET")
        with urllib.request.urlopen(request, timeout=5) as reply:
            return json.load(reply)

    def test_a_receipt_appears_and_paper_out_is_pressed(self):
        self.browser.get("http://127.0.0.1:%d/" % self.web_port)
        wait = WebDriverWait(self.browser, 10)
        wait.until(seen.text_to_be_present_in_element((By.ID, "state"), "ready"))
        self.assertIn("No receipt yet", self.browser.find_element(By.ID, "jobs").text)
        self.browser.execute_script("window.loadedOnce = true")

        self.print_job(DOT_JOB, 1)
        # On the page within 2 s, without a reload, its picture loaded.
        picture = WebDriverWait(self.browser, 2).until(
            seen.presence_of_element_located((By.CSS_SELECTOR, "#job-0001 img")))
        self.assertTrue(self.browser.execute_script("return window.loadedOnce === true"))
        wait.until(lambda _: self.browser.execute_script("return arguments[0].naturalWidth", picture) == 512)
        title = self.browser.find_element(By.CSS_SELECTOR, "#job-0001 h2").text
        self.assertRegex(title, r"^0001: .*, 13\.1 mm, 79 bytes$")

        # The events are one click away.
        self.browser.find_element(By.CSS_SELECTOR, "#job-0001 summary").click()
        wait.until(seen.text_to_be_present_in_element((By.CSS_SELECTOR, "#job-0001 .events"), "partial cut"))
        self.assertIn("image band 1 rows of 512 dots", self.browser.find_element(By.CSS_SELECTOR, "#job-0001 .events").text)

        self.browser.find_element(By.ID, "paper-out").click()
        wait.until(seen.text_to_be_present_in_element((By.ID, "state"), "paper out"))
        self.assertEqual(self.api("/api/state")["paper"], "out")
        self.browser.find_element(By.ID, "cover-open").click()
        wait.until(seen.text_to_be_present_in_element((By.ID, "state"), "cover open"))
        self.assertEqual(self.api("/api/state")["cover"], "open")
        self.browser.find_element(By.ID, "paper-new-roll").click()
        wait.until(lambda _: self.api("/api/state")["paper"] == "ok")

    def test_a_text_receipt_in_words_stays_after_a_restart(self):
        self.print_job(TEXT_JOB, 1)
        self.stop_printer()
        self.start_printer()
        self.browser.get("http://127.0.0.1:%d/" % self.web_port)
        wait = WebDriverWait(self.browser, 10)
        picture = wait.until(seen.presence_of_element_located((By.CSS_SELECTOR, "#job-0001 img")))
        wait.until(lambda _: self.browser.execute_script("return arguments[0].naturalWidth", picture) == 512)
        self.browser.find_element(By.CSS_SELECTOR, "#job-0001 summary").click()
        events = wait.until(seen.presence_of_element_located((By.CSS_SELECTOR, "#job-0001 .events")))
        wait.until(seen.text_to_be_present_in_element((By.CSS_SELECTOR, "#job-0001 .events"), "partial cut"))
        for words in ("text 'CORNER BAKERY', font A, 2x2, bold, centred", "text 'Coffee 3.50', font A, 1x1, centred",
                      "QR code, 21 modules, module 3 dots, error correction L, 'hello', centred"):
            self.assertIn(words, events.text)


if __name__ == "__main__":
    unittest.main()
