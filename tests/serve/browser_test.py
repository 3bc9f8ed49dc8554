#!/usr/bin/env python3
"""The tavor-serve page in a real browser: Debian's chromium, headless, driven
by selenium through chromedriver, against tavor-serve and tavor-sim programs.

It opens the address tavor-serve prints with --print-url (the token in the
fragment), then clicks through the page: beep, write and read a page, write
and read the magnetic card, the card image with its progress bar, commands
of the other tag families through the generic form, and the tag taken out of
the field and put back (tavor-sim's SIGUSR1 and SIGUSR2), checking what the
page shows each time. Last, the pasted-token path: a wrong token is refused,
the right one works.

  browser_test.py --serve PATH --sim PATH --out DIR

Exit 77 (skipped) when selenium, chromium or chromedriver is missing.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile

from programs import Program

SKIP = 77


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError:
        print("skipped: no selenium (Debian python3-selenium; scripts/setup installs it)")
        return SKIP
    browser = find_browser()
    driver_path = shutil.which("chromedriver")
    if browser is None or driver_path is None:
        print("skipped: no chromium or chromedriver (Debian chromium, chromium-driver; scripts/setup installs them)")
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavor-serve-browser-")
    link = os.path.join(work, "reader")
    sim = Program([args.sim, "--link", link])
    serve = None
    driver = None
    log = open(os.path.join(args.out, "tavor-serve.log"), "w")
    try:
        sim.line()
        serve = Program([args.serve, "--reader", "desk=" + link, "--port", "0", "--poll", "200",
                         "--token-file", os.path.join(work, "token"), "--print-url"], stderr=log)
        listening = serve.line()
        assert listening.startswith("listening on http://127.0.0.1:"), listening
        base = listening.split(" ")[-1]
        serve.line()  # where the token is
        opened = serve.line()
        assert opened.startswith("open " + base + "#token="), opened
        url = opened.split(" ", 1)[1]
        token = url.split("#token=", 1)[1]

        options = Options()
        options.binary_location = browser
        for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1200,1600", "--user-data-dir=" + os.path.join(work, "profile")):
            options.add_argument(flag)
        # Chromium's sandbox cannot run as root; users are not root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
        wait = WebDriverWait(driver, 20)
        element = lambda name: driver.find_element(By.ID, name)

        def answered(what):
            """Waits for the page's line about `what` and says whether it went well."""
            wait.until(lambda d: element("result-line").text.startswith(what + ":"))
            return element("result-line").get_attribute("data-ok") == "true"

        def click_and_check(button, what):
            driver.execute_script("document.getElementById('result-line').textContent = ''")
            element(button).click()
            assert answered(what), element("result-line").text + "\n" + element("result").text

        driver.get(url)
        wait.until(lambda d: element("status").text == "ready")
        assert "#token" not in driver.current_url, "the fragment stays in the address: " + driver.current_url
        assert token not in driver.page_source, "the token shows in the page"
        assert element("reader-select").get_attribute("value") == "desk"

        # Tag presence, live: the poll sees the tag, then not, then again.
        wait.until(lambda d: element("tag-state").get_attribute("data-state") == "present")
        assert "A825612C" in element("tag-state").text, element("tag-state").text
        sim.process.send_signal(signal.SIGUSR1)
        wait.until(lambda d: element("tag-state").get_attribute("data-state") == "absent")
        assert element("tag-state").text == "removed", element("tag-state").text
        sim.process.send_signal(signal.SIGUSR2)
        wait.until(lambda d: element("tag-state").get_attribute("data-state") == "present")

        click_and_check("beep-button", "beep")

        element("page-number").clear()
        element("page-number").send_keys("3")
        element("page-data").send_keys("0A 0B 0C 0D")
        click_and_check("page-write", "page write")
        element("page-data").clear()
        click_and_check("page-read", "page read")
        assert element("page-data").get_attribute("value") == "0A 0B 0C 0D", element("page-data").get_attribute("value")

        element("mag-text").send_keys("TAVOR 42")
        click_and_check("mag-write", "mag write")
        click_and_check("mag-read", "mag read")
        assert element("mag-data").text == "TAVOR 42", element("mag-data").text

        # The card image: 8.6 s at 2400 baud; the bar moves while it comes.
        driver.execute_script("document.getElementById('result-line').textContent = ''")
        element("image-read").click()
        wait.until(lambda d: 0 < int(element("image-progress").get_attribute("value")) < 2048)
        midway = element("image-progress-text").text
        WebDriverWait(driver, 30).until(lambda d: element("image-sum").text != "")
        assert answered("image")
        assert element("image-progress-text").text == "2048 / 2048", element("image-progress-text").text
        assert element("image-save").is_displayed()

        # The other families through the form that runs any command.
        def run_command(name, values, expect):
            Select(element("command-select")).select_by_visible_text(name)
            for key, value in values.items():
                element("arg-" + key).send_keys(value)
            driver.execute_script("document.getElementById('result-line').textContent = ''")
            element("command-run").click()
            assert answered(name), element("result-line").text + "\n" + element("result").text
            for text in expect:
                assert text in element("result").text, (name, text, element("result").text)

        run_command("em4100", {}, ['"code": "12345678"'])
        run_command("ti read", {}, ['"type_text": "R"'])
        run_command("block write", {"block": "4", "data": "CAFEF00D"}, ['"block": 4'])
        run_command("block read", {"block": "4"}, ['"data": "CAFEF00D"'])
        run_command("ee write", {"location1": "1", "location2": "2", "value": "0x5A"}, ['"data": "5A"'])
        run_command("ee read", {"location1": "1", "location2": "2"}, ['"data": "5A"'])
        run_command("reader-version", {}, ['"version_text": "TV3.2"'])
        run_command("mag clear", {}, ['"ok": true'])
        driver.save_screenshot(os.path.join(args.out, "tavor-serve-page.png"))

        # A pasted token: a wrong one is refused, the right one works.
        element("token-forget").click()
        wait.until(lambda d: element("token-panel").is_displayed())
        element("token-input").send_keys("not-the-token-0123456789")
        element("token-save").click()
        wait.until(lambda d: "refused the token" in element("status").text)
        assert element("token-panel").is_displayed()
        element("token-input").send_keys(token)
        element("token-save").click()
        wait.until(lambda d: element("status").text == "ready")

        log.flush()
        with open(os.path.join(args.out, "tavor-serve.log")) as text:
            logged = text.read()
        assert "wrong token" in logged, logged
        print("the page did every step (the image bar was at %s midway); screenshot in %s" % (midway, args.out))
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if serve is not None:
            serve.stop()
        sim.stop()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
