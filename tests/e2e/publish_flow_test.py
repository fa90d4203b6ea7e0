"""Publishing a project and importing it back from Public Projects, in the installed app.

Against the local site double (checking uploaded packages as the site does), signed in through the
test browser as in the sign-in flow. A project with a saved model is published with a title, a
description written in the editor (a heading, bold text and a list), a PNG preview and a game;
the double holds a package whose signature verifies and whose SHA-256 matches, the cleaned HTML
and the game; project.json records where it was published and the button turns to "Update".
Version 1.1.0 is uploaded, and refused word for word when uploaded again. Public Projects lists
the project; its import link downloads it into an inference-only copy, after which the link reads
"Open in App" and opens that copy without a download. The site's log shows the desktop header and
the token on its pages and neither on the preview images' host. With the site stopped the page says so.

  dbus-run-session -- python3 publish_flow_test.py --build BUILD_DIR [--shots DIR] [--theme light]
"""
import glob
import hashlib
import json
import os
import struct
import subprocess
import sys
import time
import urllib.request
import zlib

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Failure, center_of, enabled, find, find_all, find_described, text_of, wait_for  # noqa: E402
from recording_flow_test import main, read  # noqa: E402
from signin_flow_test import USER_NAME, SigninFlow  # noqa: E402

TITLE = "Drift Pro"
DUPLICATE = ("Server reports this package or version is already published. Use 'Upload new version' instead, "
             "or pick a different version label.")


def write_png(path, width=64, height=40):
    rows = b"".join(b"\x00" + bytes([120, 90, 230]) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as handle:
        handle.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class PublishFlow(SigninFlow):
    def site_options(self):
        return ["--verify-packages"]

    def launch(self):
        # The catalog's links are web content: the renderer exposes them on the accessibility bus
        # only when asked to.
        self.app_env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--force-renderer-accessibility"
        super().launch()

    def site_control(self, path, body):
        request = urllib.request.Request(self.site_url + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    def site_json(self, path):
        with urllib.request.urlopen(self.site_url + path, timeout=10) as reply:
            return json.loads(reply.read())

    def project_json(self):
        return json.loads(read(os.path.join(self.project, "project.json")))

    def publish_button(self, name):
        return wait_for(f"the sidebar's {name!r} button", lambda: next(
            (b for b in find_all(self.app.main(), name, "push button")), None))

    # ---- steps ----------------------------------------------------------------------------------

    def project_with_model(self):
        self.create_project()
        button = self.publish_button("Publish")
        if enabled(button):
            raise Failure("Publish is enabled while signed out")
        self.sign_in(USER_NAME)
        self.close_browsers()
        self.auth_button(f"Account: {USER_NAME}")
        wait_for("Publish to stay disabled without a saved model", lambda: not enabled(self.publish_button("Publish")))
        model_dir = os.path.join(self.project, "trained_models", "drift_model")
        os.makedirs(model_dir, exist_ok=True)
        with open(os.path.join(model_dir, "model.pt"), "wb") as handle:
            handle.write(os.urandom(200_000))
        with open(os.path.join(model_dir, "trained_model.json"), "w") as handle:
            json.dump({"name": "Drift model", "model_version": "v1", "created_at": "2026-12-18T00:00:00Z"}, handle)
        self.app.press("\u2190 Manage Projects")
        self.app.press("Open", self.app.main())
        wait_for("Publish to be enabled", lambda: enabled(self.publish_button("Publish")), timeout=20)
        self.log("signed in with a saved model: Publish is enabled")

    def choose_in_combo(self, combo, downs):
        self.desktop.click_at(*center_of(combo))
        time.sleep(0.4)
        keys = ["Down"] * downs if downs > 0 else ["Up"] * (-downs)
        self.desktop.key(*keys, "Return")
        time.sleep(0.3)

    def publish(self):
        self.app.press("Publish", self.app.main())
        dialog = self.app.window("Publish E2E Project")
        self.shot("publish-dialog-empty")
        title = find(dialog, "Title", "text")
        self.desktop.click_at(*center_of(title))
        self.desktop.key("ctrl+a")
        self.desktop.type_text(TITLE)
        # The description: a heading, a paragraph with bold text, a bullet list.
        editor = find(dialog, "Description", "text")
        self.desktop.click_at(*center_of(editor))
        self.choose_in_combo(find(dialog, "Paragraph", "combo box"), 1)
        self.desktop.type_text("Drift Pro")
        self.desktop.key("Return")
        self.choose_in_combo(find(dialog, "Paragraph", "combo box"), 0)
        self.desktop.type_text("Takes corners ")
        self.app.press("Bold (Ctrl+B)", dialog)
        self.desktop.type_text("fast")
        self.app.press("Bold (Ctrl+B)", dialog)
        self.desktop.key("Return")
        self.app.press("Bullet list", dialog)
        self.desktop.type_text("one lap")
        self.desktop.key("Return")
        self.desktop.type_text("two laps")
        # Publish without a preview: the dialog says what is missing and stays.
        self.app.press("Publish", dialog)
        find_described(dialog, "Preview image is required.")
        self.shot("publish-dialog-error")
        self.preview = os.path.join(self.scratch, "preview.png")
        write_png(self.preview)
        self.app.press("Choose image\u2026", dialog)
        chooser = self.app.window("Choose preview image")
        # The file name field (the chooser's completer makes typed paths race): set, then confirm.
        name_field = wait_for("the file name field", lambda: next(
            (t for t in find_all(chooser, role="text") if t.getState().contains(pyatspi.STATE_FOCUSED)), None))
        name_field.queryEditableText().setTextContents(self.preview)
        time.sleep(0.3)
        self.desktop.key("Return")
        self.app.gone("Choose preview image")
        time.sleep(0.5)  # the chosen file's name shows beside the button
        # The game: the next control after "Choose image…"; the form scrolls to it, and Down on the
        # closed combo box chooses the next entry.
        self.desktop.key("Tab", "Down")
        wait_for("the game chosen", lambda: find_all(dialog, "Arena Shooter", "combo box"))
        self.shot("publish-dialog-filled")
        self.app.press("Publish", dialog)
        self.answer_ok("Published", "'E2E Project' was published as version 1.0.0.")
        record = wait_for("published_to", lambda: self.project_json().get("published_to"))
        if record.get("site_base_url") != self.site_url or not record.get("slug"):
            raise Failure(f"published_to is {record}")
        self.slug = record["slug"]
        self.publish_button("Update")
        self.log(f"published as {self.slug!r}; the button reads Update")

    def check_site_copy(self):
        detail = self.site_json(f"/api/projects/{self.slug}/")
        self.log(f"site detail: {json.dumps(detail)[:400]}")
        text = json.dumps(detail)
        for needle in ("<h1>", "<strong>fast</strong>", "<ul>", "<li>one lap</li>"):
            if needle not in text:
                raise Failure(f"the site's description lacks {needle!r}")
        detail = detail.get("project", detail)
        if detail.get("game") != "arena-shooter":
            raise Failure(f"the site recorded the game {detail.get('game')!r}")
        version = detail["versions"][0]
        package = os.path.join(self.scratch, "site-copy.ldvp")
        with urllib.request.urlopen(f"{self.site_url}/api/projects/{self.slug}/versions/{version['id']}/download/",
                                    timeout=30) as reply, open(package, "wb") as handle:
            handle.write(reply.read())
        digest = hashlib.sha256(open(package, "rb").read()).hexdigest()
        if digest != version["sha256"]:
            raise Failure(f"the package's SHA-256 {digest} is not the recorded one {version}")
        verify = subprocess.run([os.path.join(self.bin, "ldv-package"), "verify", package], capture_output=True,
                                text=True)
        if verify.returncode != 0:
            raise Failure(f"ldv-package verify failed: {verify.stdout}{verify.stderr}")
        self.log("the site's package verifies and its SHA-256 matches")

    def upload_versions(self):
        for attempt in range(2):
            self.app.press("Update", self.app.main())
            dialog = self.app.window("Upload new version \u2014 E2E Project")
            field = find(dialog, "New version", "text")
            self.desktop.click_at(*center_of(field))
            self.desktop.type_text("1.1.0")
            if attempt == 0:
                # The site answers the upload a little later: the "Please wait" dialog shows meanwhile.
                self.site_control("/_test/delay", {"path_prefix": f"/api/projects/{self.slug}/versions/", "ms": 2500})
            self.app.press("Upload", dialog)
            if attempt == 0:
                self.app.window("Please wait")
                time.sleep(0.3)
                self.shot("upload-please-wait")
                self.answer_ok("Version uploaded", "Version 1.1.0 uploaded.")
                self.site_control("/_test/delay", {"path_prefix": f"/api/projects/{self.slug}/versions/", "ms": None})
            else:
                self.answer_ok("Publish failed", DUPLICATE)
        self.log("1.1.0 uploaded, then refused as a duplicate")

    def import_from_catalog(self):
        # The page loaded once at start-up, signed out; what it asks for from here on is signed in.
        self.catalog_from = len(self.site_log())
        self.app.press("\u2190 Manage Projects")
        self.app.press("Public Projects")
        link = wait_for("an Import link", lambda: next(
            (l for l in find_all(self.app.main(), "Import", "link")), None), timeout=30)
        self.shot("catalog")
        before = len(glob.glob(os.path.join(self.home, ".local", "share", "Ludovane", "projects", "*")))
        # The download pauses a moment after its first bytes, long enough to see the progress dialog.
        downloads = f"/api/projects/{self.slug}/versions/"
        self.site_control("/_test/stream", {"path_prefix": downloads, "stall_after": 4096, "stall_ms": 2500})
        self.desktop.click_at(*center_of(link))
        self.app.window("Importing project")
        time.sleep(0.5)
        self.shot("import-progress")
        wait_for("the imported project", lambda: len(glob.glob(
            os.path.join(self.home, ".local", "share", "Ludovane", "projects", "*"))) == before + 1, timeout=60)
        self.answer_ok("Import complete", "'E2E Project' was imported")
        self.site_control("/_test/stream", {"path_prefix": downloads, "stall_after": None})
        find(self.app.main(), "Inference", None, timeout=30)
        projects = glob.glob(os.path.join(self.home, ".local", "share", "Ludovane", "projects", "*", "project.json"))
        imported = [json.loads(read(p)) for p in projects if json.loads(read(p)).get("project_type") == "inference"]
        if len(imported) != 1:
            raise Failure(f"expected one inference-only project, found {len(imported)}")
        origin = imported[0].get("imported_from") or {}
        if origin.get("server_slug") != self.slug or origin.get("site_base_url") != self.site_url:
            raise Failure(f"imported_from is {origin}")
        if not any(r["path"] == f"/api/projects/{self.slug}/imports/" for r in self.site_log()):
            raise Failure("the site did not record the import")
        self.log(f"imported: an inference-only copy with imported_from {origin}; the site recorded it")

    def catalog_headers(self):
        """The desktop marker and the token go to the site's pages only, never to the image host."""
        log = self.site_log()[self.catalog_from:]
        pages = [r for r in log if r["listener"] == "site" and r["path"] == "/projects/"]
        images = [r for r in log if r["listener"] == "preview"]
        if not pages or not images:
            raise Failure(f"catalog requests: {len(pages)} pages, {len(images)} images")
        for page in pages:
            headers = page["headers"]
            bearer = headers.get("authorization", "")
            if headers.get("x-ldv-desktop") != "1" or not bearer.startswith("Bearer ") or bearer[7:] not in self.tokens:
                raise Failure(f"a catalog page request without the desktop header or the token: {sorted(headers)}")
        for image in images:
            leaked = {"x-ldv-desktop", "authorization", "cookie"} & set(image["headers"])
            if leaked:
                raise Failure(f"an image request carried {sorted(leaked)}")
        self.log(f"{len(pages)} page requests with the desktop header and token, {len(images)} image requests without")

    def open_imported_again(self):
        """After a reload the imported version's link reads "Open in App" and opens the copy."""
        downloads = lambda: sum(1 for r in self.site_log() if r["path"].endswith("/download/"))  # noqa: E731
        before = downloads()
        self.app.press("\u2190 Manage Projects")
        self.app.press("Public Projects")
        self.app.press("Refresh", self.app.main())
        link = wait_for("an Open in App link", lambda: next(
            (l for l in find_all(self.app.main(), "Open in App", "link")), None), timeout=30)
        self.shot("catalog-open-in-app")
        self.desktop.click_at(*center_of(link))
        find(self.app.main(), "Inference", None, timeout=30)
        time.sleep(1.0)
        if downloads() != before:
            raise Failure("Open in App downloaded the package again")
        self.log("after a reload the link read 'Open in App' and opened the local copy without a download")

    def site_stopped(self):
        self.app.press("\u2190 Manage Projects")
        self.app.press("Public Projects")
        self.stop_site()
        self.app.press("Refresh", self.app.main())
        wait_for("Could not load page", lambda: find_all(self.app.main(), "Could not load page", "label") or None,
                 timeout=30)
        self.shot("catalog-offline")
        self.log("with the site stopped the toolbar says 'Could not load page'")

    def run(self):
        self.install()
        self.start()
        try:
            self.project_with_model()
            self.publish()
            self.check_site_copy()
            self.upload_versions()
            self.import_from_catalog()
            self.catalog_headers()
            self.open_imported_again()
            self.site_stopped()
        except Exception:
            self.report_failure()
            raise
        finally:
            self.desktop.close()
        print("PASS", flush=True)


if __name__ == "__main__":
    main(PublishFlow)
