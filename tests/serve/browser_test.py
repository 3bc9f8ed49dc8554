#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""tavor-serve in a real browser: Debian's chromium, headless, driven by
selenium through chromedriver, against tavor-serve and tavor-sim programs.

--part page: the page tavor-serve serves. It opens the address tavor-serve
prints with --print-url (the token in the fragment), then clicks through the
page: beep, write and read a page, write and read the magnetic card, the card
image with its progress bar, commands of the other tag families through the
generic form, and the tag taken out of the field and put back (tavor-sim's
SIGUSR1 and SIGUSR2), checking what the page shows each time. Then the
pasted-token path: a wrong token is refused, the right one works; and an
address whose token cannot be decoded brings the token form, not a page
stuck at "starting".

--part example: the example application's page (examples/web), served from
a site of its own that the browser takes for a public one, as a site on the
internet is (--ip-address-space-overrides): the browser's Local Network
Access check stands between it and tavor-serve on 127.0.0.1. Denied (set
through DevTools' Browser.setPermission, as a user's "no" would), the page
says so and keeps the pasted token; granted, it connects, reads the tag and
beeps, and after a reload connects with the kept token by itself. The same
page at an http:// origin that is no secure context cannot be granted the
permission at all, and says why.

  browser_test.py --part page|example --serve PATH --sim PATH --out DIR [--example DIR] [--wine]

--wine: PATH is tavor-serve.exe, run under Wine by run-wine-test --driver
(which names the loader, the shims and the COM1 link in TAVOR32_WINE_*):
the simulator's link is where Wine's COM1 leads, and the service's reader
is COM1; Ctrl-C stops it.

Exit 77 (skipped) when selenium, chromium or chromedriver is missing.
"""

import argparse
import functools
import http.server
import os
import shutil
import signal
import socketserver
import sys
import tempfile
import threading

from programs import Program

SKIP = 77


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_folder(folder):
    """A static site of `folder` on 127.0.0.1, on a thread of its own; its port."""
    handler = functools.partial(QuietHandler, directory=folder)
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_serve(args, work, link, log, extra=()):
    """tavor-serve on a free port; its base address and its token."""
    token_file = os.path.join(work, "token")
    if args.wine:
        serve = Program([os.environ["TAVOR32_WINE_LOADER"], args.serve, "--reader", "desk=COM1", "--port", "0",
                         "--poll", "200", "--token-file", "Z:" + token_file.replace("/", "\\"), "--print-url"]
                        + list(extra), stderr=log, stop_signal=signal.SIGINT,
                        env=dict(os.environ, LD_PRELOAD=os.environ["TAVOR32_WINE_PRELOAD"]))
    else:
        serve = Program([args.serve, "--reader", "desk=" + link, "--port", "0", "--poll", "200",
                         "--token-file", token_file, "--print-url"] + list(extra), stderr=log)
    listening = serve.line()
    assert listening.startswith("listening on http://127.0.0.1:"), listening
    base = listening.split(" ")[-1]
    serve.line()  # where the token is
    opened = serve.line()
    assert opened.startswith("open " + base + "#token="), opened
    return serve, base, opened.split(" ", 1)[1]


def start_browser(webdriver, Options, Service, browser, driver_path, work, flags=()):
    options = Options()
    options.binary_location = browser
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1200,1600", "--user-data-dir=" + os.path.join(work, "profile")) + tuple(flags):
        options.add_argument(flag)
    # Chromium's sandbox cannot run as root; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(driver_path), options=options)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", choices=("page", "example"), default="page")
    parser.add_argument("--serve", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--example", help="the example application's folder (examples/web)")
    parser.add_argument("--wine", action="store_true", help="--serve is tavor-serve.exe, run under Wine")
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
    link = os.environ["TAVOR32_WINE_COM1"] if args.wine else os.path.join(work, "reader")
    sim = Program([args.sim, "--link", link])
    serve = None
    driver = None
    log = open(os.path.join(args.out, "tavor-serve.log"), "w")
    site = None
    try:
        sim.line()
        if args.part == "example":
            site = serve_folder(args.example)
            site_port = site.server_address[1]
            serve, base, url = start_serve(args, work, link, log, (
                "--allow-origin", "http://127.0.0.1:%d" % site_port,
                "--allow-origin", "http://app.test:%d" % site_port))
            driver = start_browser(webdriver, Options, Service, browser, driver_path, work, (
                # The example's site is a public one to the browser, as a site
                # on the internet would be; app.test is the same site at an
                # address that is no secure context.
                "--ip-address-space-overrides=127.0.0.1:%d=public" % site_port,
                "--host-resolver-rules=MAP app.test 127.0.0.1"))
            example_part(driver, By, WebDriverWait, url.split("#token=", 1)[1], base, site_port, log, args.out)
            return 0
        serve, base, url = start_serve(args, work, link, log)
        token = url.split("#token=", 1)[1]
        driver = start_browser(webdriver, Options, Service, browser, driver_path, work)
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

        # An address whose token cannot be decoded: the token form, the
        # fragment gone, nothing half started.
        driver.get("about:blank")
        driver.get(base + "#token=%E0%A4%A")
        wait.until(lambda d: element("token-panel").is_displayed())
        assert "not valid" in element("status").text, element("status").text
        assert not element("main").is_displayed()
        assert "#token" not in driver.current_url, driver.current_url
        # The right address given to the open page.
        driver.execute_script("window.location.hash = '#token=' + arguments[0]", token)
        wait.until(lambda d: element("status").text == "ready")
        assert "#token" not in driver.current_url, driver.current_url

        log.flush()
        with open(os.path.join(args.out, "tavor-serve.log")) as text:
            logged = text.read()
        assert "wrong token" in logged, logged
        print("the page did every step (the image bar was at %s midway); screenshot in %s" % (midway, args.out))
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if site is not None:
            site.shutdown()
        if serve is not None:
            serve.stop()
        sim.stop()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def example_part(driver, By, WebDriverWait, token, base, site_port, log, out):
    wait = WebDriverWait(driver, 20)
    element = lambda name: driver.find_element(By.ID, name)
    site = "http://127.0.0.1:%d" % site_port
    service = base.rstrip("/")

    def permit(origin, setting):
        driver.execute_cdp_cmd("Browser.setPermission", {
            "permission": {"name": "loopback-network"}, "setting": setting, "origin": origin})

    def status(state):
        wait.until(lambda d: element("status").get_attribute("data-state") == state)
        return element("status").text

    def connect(service, token):
        element("service-input").clear()
        element("service-input").send_keys(service)
        element("token-input").send_keys(token)
        element("connect").click()

    def refusals():
        log.flush()
        with open(log.name) as text:
            return [line for line in text if "refused" in line]

    # The user said no: the page says what to do, and keeps the token.
    permit(site, "denied")
    driver.get(site + "/")
    assert driver.execute_script("return window.isSecureContext"), "127.0.0.1 is a secure context"
    status("token")
    connect(service, token)
    said = status("unreachable")
    assert "Local network access" in said, said
    assert element("permission").text == "denied", element("permission").text
    assert refusals() == [], refusals()  # the browser sent nothing; tavor-serve refused nothing

    # Allowed: it connects, with the token it kept, and uses the reader.
    permit(site, "granted")
    element("connect").click()
    said = status("connected")
    assert service in said, said
    assert element("permission").text == "granted", element("permission").text
    element("read-tag").click()
    wait.until(lambda d: element("tag").text == "A825612C")
    element("beep").click()
    driver.save_screenshot(os.path.join(out, "example-page.png"))

    # A reload: the kept token connects by itself, nothing pasted.
    driver.get(site + "/")
    status("connected")

    # The same page at an address that is no secure context: the browser
    # refuses it the permission outright.
    insecure = "http://app.test:%d" % site_port
    try:
        permit(insecure, "granted")
        refused = None
    except Exception as error:  # selenium's InvalidArgumentException
        refused = str(error)
    assert refused is not None and "insecure context" in refused, refused
    driver.get(insecure + "/")
    assert not driver.execute_script("return window.isSecureContext")
    connect(service, token)
    said = status("unreachable")
    assert "not a secure context" in said, said
    assert refusals() == [], refusals()
    print("the example page asked, was refused, was allowed and read the tag; screenshot in %s" % out)


if __name__ == "__main__":
    sys.exit(main())
