#!/usr/bin/env python3
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
"""Shows a web page in headless Chromium as a person sees it.

Usage: web_page.py [--run SCRIPT] URL SCREENSHOT [USER PASSWORD]

Loads URL (with an HTTP Basic login when USER is given), waits for its
scripts, writes a screenshot of the whole page to SCREENSHOT and prints the
page's rendered text (what the browser lays out, the options of every
list included) on standard output.  With --run, it then runs SCRIPT in the
page, as a person's clicks and typing would act on it, and prints what
SCRIPT returns on a last line.  Chromium's profile lives in a temporary
folder that is removed afterwards.
"""
import base64
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def main():
    script = None
    if len(sys.argv) > 2 and sys.argv[1] == "--run":
        script = sys.argv[2]
        del sys.argv[1:3]
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    url, screenshot = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as profile:
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1000,1400", "--user-data-dir=" + profile):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.set_page_load_timeout(60)
            if len(sys.argv) == 5:
                login = base64.b64encode(f"{sys.argv[3]}:{sys.argv[4]}".encode()).decode()
                driver.execute_cdp_cmd("Network.enable", {})
                driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                                       {"headers": {"Authorization": "Basic " + login}})
            driver.get(url)
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.set_window_size(1000, max(1400, height + 100))
            driver.save_screenshot(screenshot)
            print(driver.find_element(By.TAG_NAME, "body").text)
            if script is not None:
                print(driver.execute_script(script))
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
