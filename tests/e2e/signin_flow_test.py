"""Signing in to the product site from the installed app, against the local site double.

A private D-Bus session with an unlocked GNOME keyring in a throw-away HOME; a small WebEngine
browser installed as the desktop's http handler. "Log in" opens the site's sign-in page in that
browser; a user name is typed and "Sign in" clicked with real pointer and key events; the browser
lands on the app's success page and the header shows the name. A forged callback during a pending
sign-in gets the failure page. After a restart the user is still signed in (the keyring kept the
tokens); "Log out" revokes and shows "Log in", also while the site is down. No file under HOME and no
captured output holds a token.

  dbus-run-session -- python3 signin_flow_test.py --build BUILD_DIR [--shots DIR] [--theme light]
"""
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import App, Desktop, Failure, find, find_all, wait_for  # noqa: E402
from recording_flow_test import Flow, main, read  # noqa: E402

USER_NAME = "Zoë Núñez 李"
# Keys for the letters of the name that the test display's keyboard lacks: typing them through a
# keymap that has them is reliable, where remapping a key per character races the browser.
EXTRA_KEYSYMS = {200: "ediaeresis", 201: "uacute", 202: "ntilde", 203: "U674E"}


class SigninFlow(Flow):
    def start(self):
        self.desktop = Desktop(self.scratch)
        for keycode, keysym in EXTRA_KEYSYMS.items():
            subprocess.run(["xmodmap", "-e", f"keycode {keycode} = {keysym}"], env=self.desktop.env, check=True)
        self.browser_log = os.path.join(self.scratch, "browser.jsonl")
        self.tokens = set()
        self.start_keyring()
        self.start_site()
        self.install_browser()
        env = dict(self.desktop.env)
        env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": os.path.join(self.scratch, "runtime"),
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "LDV_SITE_ENV": "local",
            "LDV_SITE_BASE_URL": self.site_url,
            "LDV_TEST_BROWSER_LOG": self.browser_log,
        })
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "BROWSER"):
            env.pop(name, None)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        if self.args.theme != "dark":
            config = os.path.join(self.home, ".config", "Ludovane")
            os.makedirs(config, exist_ok=True)
            with open(os.path.join(config, "Ludovane.conf"), "w") as handle:
                handle.write(f"[ui]\ntheme={self.args.theme}\n")
        self.app_env = env
        self.launch()

    def launch(self):
        self.app = App(self.desktop, [os.path.join(self.bin, "Ludovane")], self.app_env,
                       log=f"app{len(self.desktop.processes)}.log")
        self.log("app is up")

    def quit_app(self):
        self.app.process.terminate()
        self.app.process.wait(timeout=20)

    # ---- the parts around the app -------------------------------------------------------------

    def start_keyring(self):
        env = dict(self.desktop.env, HOME=self.home)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "GNOME_KEYRING_CONTROL"):
            env.pop(name, None)
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], env=env,
                                 input=b"ldv-e2e-keyring", capture_output=True, timeout=30)
        if keyring.returncode != 0:
            raise Failure(f"gnome-keyring-daemon failed: {keyring.stderr!r}")

    def start_site(self):
        self.site_data = os.path.join(self.scratch, "site")
        self.site = self.desktop.spawn([os.path.join(self.args.build, "bin", "ldv-site-dev"), "--port", "0",
                                        "--data", self.site_data, *self.site_options()], log="site.log")
        line = wait_for("the site double", lambda: re.search(r"listening on (\S+)",
                                                              read(os.path.join(self.scratch, "site.log")) or ""))
        self.site_url = line.group(1).rstrip("/")
        self.log(f"site double at {self.site_url}")

    def site_options(self):
        """Extra options of the site double (flows that upload packages have them checked)."""
        return []

    def stop_site(self):
        self.site.terminate()
        self.site.wait(timeout=10)

    def site_log(self):
        with urllib.request.urlopen(self.site_url + "/_test/log", timeout=10) as reply:
            return json.loads(reply.read())["requests"]

    def install_browser(self):
        applications = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(applications, exist_ok=True)
        browser = os.path.join(self.args.build, "tests", "ldv_test_browser")
        with open(os.path.join(applications, "ldv-test-browser.desktop"), "w") as handle:
            handle.write("[Desktop Entry]\nType=Application\nName=E2E Browser\n"
                         f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        config = os.path.join(self.home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as handle:
            handle.write("[Default Applications]\nx-scheme-handler/http=ldv-test-browser.desktop\n"
                         "x-scheme-handler/https=ldv-test-browser.desktop\n")

    def browser_pages(self):
        return [json.loads(line) for line in (read(self.browser_log) or "").splitlines() if line.strip()]

    def wait_page(self, what, predicate, after=0, timeout=60):
        return wait_for(what, lambda: next((p for p in self.browser_pages()[after:] if predicate(p)), None),
                        timeout=timeout)

    def click_element(self, page, element_id):
        for element in page["elements"]:
            if element["id"] == element_id:
                self.desktop.click_at(int(page["origin_x"] + element["x"]), int(page["origin_y"] + element["y"]))
                return
        raise Failure(f"no element {element_id!r} on {page['url']}: {page['elements']}")

    def close_browsers(self):
        subprocess.run(["pkill", "-f", "ldv_test_browser"], check=False)
        time.sleep(0.5)

    # ---- the header -----------------------------------------------------------------------------

    def auth_button(self, name):
        return find(self.app.main(), name, "push button", timeout=20)

    def sign_in(self, typed_name):
        seen = len(self.browser_pages())
        self.app.press("Log in")
        page = self.wait_page("the site's sign-in page", lambda p: "/auth/login" in p["url"] and p["ok"], seen)
        self.shot("signin-site-page")
        self.click_element(page, "username")
        time.sleep(0.3)
        self.desktop.type_text(typed_name)
        time.sleep(0.3)
        self.click_element(page, "sign-in")
        done = self.wait_page("the success page", lambda p: p["title"] == "Signed in", seen)
        if "Signed in successfully" not in done["text"] or "return to Ludovane" not in done["text"]:
            raise Failure(f"success page says {done['text']!r}")
        query = urllib.parse.parse_qs(urllib.parse.urlparse(done["url"]).query)
        self.tokens.update(query.get("access_token", []) + query.get("refresh_token", []))
        self.shot("signin-success-page")
        return done

    # ---- steps ----------------------------------------------------------------------------------

    def logged_out_header(self):
        button = self.auth_button("Log in")
        if button.description != "Log in to publish projects":
            raise Failure(f"'Log in' is described as {button.description!r}")
        self.shot("header-logged-out")

    def sign_in_and_forge(self):
        self.tokens = set()
        # A forged callback while the sign-in is pending gets the failure page and changes nothing.
        seen = len(self.browser_pages())
        self.app.press("Log in")
        page = self.wait_page("the site's sign-in page", lambda p: "/auth/login" in p["url"] and p["ok"], seen)
        next_url = urllib.parse.parse_qs(urllib.parse.urlparse(page["url"]).query)["next"][0]
        callback = urllib.parse.urlparse(next_url)
        forged = f"{callback.scheme}://{callback.netloc}/callback?state=forged&access_token=evil&username=Mallory"
        self.desktop.spawn([os.path.join(self.args.build, "tests", "ldv_test_browser"), forged],
                           env=self.app_env, log="forged-browser.log")
        failure = self.wait_page("the failure page", lambda p: p["title"] == "Login failed", seen)
        if "did not receive a valid token" not in failure["text"]:
            raise Failure(f"failure page says {failure['text']!r}")
        time.sleep(0.8)  # painted after the load finished
        self.shot("signin-failure-page")
        self.auth_button("Log in")
        self.close_browsers()
        # The sign-in is still pending: signing in on the page already open finishes it. (A second
        # "Log in" while pending does nothing, so the first page is used.)
        self.log("forged callback refused; signing in for real")
        self.desktop.spawn([os.path.join(self.args.build, "tests", "ldv_test_browser"), page["url"]],
                           env=self.app_env, log="browser2.log")
        seen = len(self.browser_pages())
        page = self.wait_page("the sign-in page again", lambda p: "/auth/login" in p["url"] and p["ok"], seen)
        self.click_element(page, "username")
        time.sleep(0.3)
        self.desktop.type_text(USER_NAME)
        time.sleep(0.3)
        self.click_element(page, "sign-in")
        done = self.wait_page("the success page", lambda p: p["title"] == "Signed in", seen)
        query = urllib.parse.parse_qs(urllib.parse.urlparse(done["url"]).query)
        if query.get("username") != [USER_NAME]:
            raise Failure(f"the site sent the user name {query.get('username')!r}")
        self.tokens.update(query.get("access_token", []) + query.get("refresh_token", []))
        time.sleep(0.8)
        self.shot("signin-success-page")
        self.close_browsers()
        button = self.auth_button(f"Account: {USER_NAME}")
        if button.description != "Profile and account options":
            raise Failure(f"profile button described as {button.description!r}")
        self.log(f"header shows {button.name!r}")
        self.shot("header-logged-in")

    def profile_menu(self):
        """Opens the account menu with a click; its entries are then chosen with the keyboard."""
        self.app.press(f"Account: {USER_NAME}")
        time.sleep(0.5)
        self.shot("profile-menu")

    def choose_log_out(self):
        # "Log out" is the menu's last entry: Up from the top wraps to it.
        self.desktop.key("Up", "Return")

    def restart_keeps_session(self):
        self.quit_app()
        self.launch()
        self.auth_button(f"Account: {USER_NAME}")
        self.log("still signed in after a restart")

    def log_out(self):
        before = sum(1 for r in self.site_log() if r["path"] == "/auth/desktop/revoke/")
        self.profile_menu()
        self.choose_log_out()
        self.auth_button("Log in")
        wait_for("the revoke request", lambda: sum(1 for r in self.site_log()
                                                  if r["path"] == "/auth/desktop/revoke/") == before + 1)
        self.log("logged out; the site saw the revoke")

    def log_out_offline(self):
        self.sign_in(USER_NAME)
        self.close_browsers()
        self.auth_button(f"Account: {USER_NAME}")
        self.stop_site()
        self.profile_menu()
        started = time.monotonic()
        self.choose_log_out()
        self.auth_button("Log in")
        self.log(f"logged out with the site down in {time.monotonic() - started:.1f} s")

    def no_token_anywhere(self):
        if not self.tokens:
            raise Failure("no tokens were seen")
        leaks = []
        for root, _, files in os.walk(self.home):
            for name in files:
                path = os.path.join(root, name)
                try:
                    data = open(path, "rb").read()
                except OSError:
                    continue
                leaks += [f"{path}" for token in self.tokens if token.encode() in data]
        for name in os.listdir(self.scratch):
            if name.startswith("app") and name.endswith(".log"):
                text = read(os.path.join(self.scratch, name)) or ""
                leaks += [name for token in self.tokens if token in text]
        # The keyring's own file is encrypted; a token in the clear anywhere is a leak.
        if leaks:
            raise Failure(f"tokens found in: {sorted(set(leaks))}")
        self.log(f"{len(self.tokens)} tokens: none in HOME or in the app's output")

    def run(self):
        self.install()
        self.start()
        try:
            self.logged_out_header()
            self.sign_in_and_forge()
            self.restart_keeps_session()
            self.log_out()
            self.log_out_offline()
            self.no_token_anywhere()
        except Exception:
            self.report_failure()
            raise
        finally:
            self.desktop.close()
        print("PASS", flush=True)


if __name__ == "__main__":
    main(SigninFlow)
