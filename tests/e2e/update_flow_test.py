"""Updating the installed app from a signed update repository served by the local site double.

The build is installed into a temporary prefix and given the root metadata of a repository signed
here (ldv_test_update_repo). The repository offers Ludovane-linux-0.2.0.zip, packed by
packaging/make_release_archive.sh from a copy of the installed tree whose program is the same app
built to report version 0.2.0 (ldv_test_app_next). The app, started on a private desktop against
the double, shows "Available update" after its silent check; the dialog's "Update now" first meets
a transfer the double cuts ("Update failed: ..."), then resumes it with a Range request, installs
the release, starts the new program with the same environment and exits with status 0; the new
program's own requests reach the double as "Ludovane/0.2.0". A second installation whose
repository serves a tampered archive fails with the prefix left exactly as it was.

  dbus-run-session -- python3 update_flow_test.py --build BUILD_DIR [--shots DIR] [--keep]
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import App, Desktop, Failure, find_all, wait_for  # noqa: E402
from recording_flow_test import Flow, main, read  # noqa: E402

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE = "Ludovane-linux-0.2.0.zip"
ROOT_ENTRY = "share/ludovane/packaging/root.json"


def tree_digest(root):
    """Names, modes and contents of everything under `root`."""
    digest = hashlib.sha256()
    for directory, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(directory, name)
            stat = os.lstat(path)
            digest.update(f"{os.path.relpath(path, root)}\0{stat.st_mode}\0".encode())
            if name in files and not os.path.islink(path):
                with open(path, "rb") as handle:
                    digest.update(hashlib.sha256(handle.read()).digest())
    return digest.hexdigest()


def program_pid(program, exclude=None):
    """The process running `program` (by its executable), if any."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == exclude:
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == program:
                return int(entry)
        except OSError:
            continue
    return None


def process_environment(pid):
    with open(f"/proc/{pid}/environ", "rb") as handle:
        pairs = [item.split(b"=", 1) for item in handle.read().split(b"\0") if b"=" in item]
    return {key.decode(): value.decode(errors="replace") for key, value in pairs}


class UpdateFlow(Flow):
    def run(self):
        self.desktop = Desktop(self.scratch)
        try:
            self.release = self.pack_release()
            self.update_with_a_cut_transfer()
            self.tampered_archive_changes_nothing()
        except Exception:
            if getattr(self, "app", None) is not None:
                self.report_failure()
            raise
        finally:
            if getattr(self, "new_program", None):
                try:
                    os.kill(self.new_program, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.desktop.close()
        print("PASS", flush=True)

    # ---- setup -------------------------------------------------------------------------------

    def install_into(self, prefix):
        subprocess.run(["cmake", "--install", self.args.build, "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)

    def pack_release(self):
        """The 0.2.0 archive: the installed tree with the app built as version 0.2.0."""
        tree = os.path.join(self.scratch, "release-tree")
        self.install_into(tree)
        shutil.copy2(os.path.join(self.args.build, "tests", "ldv_test_app_next"), os.path.join(tree, "bin", "Ludovane"))
        with open(os.path.join(tree, "bin", "Ludovane"), "rb") as handle:
            self.new_program_digest = hashlib.sha256(handle.read()).hexdigest()
        with open(os.path.join(tree, "share", "ludovane", "RELEASE"), "w") as handle:
            handle.write("0.2.0\n")
        out = os.path.join(self.scratch, "release")
        result = subprocess.run([os.path.join(SOURCE_ROOT, "packaging", "make_release_archive.sh"), tree, out,
                                 "0.2.0"], check=True, capture_output=True, text=True)
        archive = result.stdout.strip()
        if os.path.basename(archive) != RELEASE:
            raise Failure(f"the packaging script made {archive!r}")
        return archive

    def prepare(self, name, tamper=False):
        """An installation, its site double with a signed repository, and the app's environment."""
        scratch = os.path.join(self.scratch, name)
        prefix = os.path.join(scratch, "prefix")
        self.install_into(prefix)
        site_data = os.path.join(scratch, "site")
        tool = [os.path.join(self.args.build, "tests", "ldv_test_update_repo"), "--data", site_data, "--root-out",
                os.path.join(prefix, ROOT_ENTRY)]
        # Each repository signs its own copy of the release, which carries that repository's root as a
        # real release carries its trust anchor.
        release = os.path.join(scratch, RELEASE)
        shutil.copy2(self.release, release)
        subprocess.run(tool + (["--tamper"] if tamper else []) + ["--ship-root", ROOT_ENTRY, release], check=True)
        log = os.path.join(name, "site.log")
        self.desktop.spawn([os.path.join(self.args.build, "bin", "ldv-site-dev"), "--port", "0", "--data",
                            site_data], log=log)
        line = wait_for("the site double", lambda: re.search(r"listening on (\S+)",
                                                              read(os.path.join(self.scratch, log)) or ""))
        site_url = line.group(1).rstrip("/")
        home = os.path.join(scratch, "home")
        os.makedirs(os.path.join(scratch, "runtime"), mode=0o700)
        env = dict(self.desktop.env)
        env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": os.path.join(scratch, "runtime"),
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "LDV_SITE_ENV": "local",
            "LDV_SITE_BASE_URL": site_url,
            "LDV_E2E_UPDATE_MARK": os.path.join(scratch, "started"),
        })
        for variable in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            env.pop(variable, None)
        return prefix, site_url, env

    def control(self, site_url, path, body):
        request = urllib.request.Request(site_url + "/_test/" + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            reply.read()

    def site_log(self, site_url):
        with urllib.request.urlopen(site_url + "/_test/log", timeout=10) as reply:
            return json.loads(reply.read())["requests"]

    # ---- the dialog --------------------------------------------------------------------------

    def open_dialog(self):
        # The silent check runs 1.5 s after start-up; the optional update shows the sidebar button.
        button = wait_for("the Available update button",
                          lambda: next(iter(find_all(self.app.main(), "Available update", "push button")), None),
                          timeout=60)
        self.shot("update-sidebar")
        self.app.press("Available update")
        dialog = self.app.window("Available update")
        find_all(dialog, "Version 0.2.0 is available", "label") or self.fail_with("no heading in the dialog")
        return dialog, button

    def status_text(self, dialog):
        for label in find_all(dialog, role="label"):
            if label.name.startswith(("Downloading", "Update failed:", "Update installed")):
                return label.name
        return ""

    def fail_with(self, text):
        raise Failure(text)

    # ---- flows -------------------------------------------------------------------------------

    def update_with_a_cut_transfer(self):
        prefix, site_url, env = self.prepare("update")
        target_path = "/app-updates/targets/" + RELEASE
        self.control(site_url, "stream", {"path_prefix": target_path, "cut_after": 300000})
        self.app = App(self.desktop, [os.path.join(prefix, "bin", "Ludovane")], env, log="update/app.log")
        self.log("app is up")
        dialog, _ = self.open_dialog()
        self.shot("update-dialog")

        self.app.press("Update now", root=dialog)
        failed = wait_for("the failure text", lambda: (lambda t: t if t.startswith("Update failed:") else None)(
            self.status_text(dialog)), timeout=60)
        self.log(f"first attempt: {failed}")
        self.shot("update-failed")
        if program_pid(os.path.join(prefix, "bin", "Ludovane"), exclude=self.app.process.pid) is not None:
            raise Failure("a second program started after a failed download")

        self.control(site_url, "stream", {"path_prefix": target_path, "cut_after": None})
        self.app.press("Update now", root=dialog)
        wait_for("the app to exit", lambda: self.app.process.poll() is not None or None, timeout=120)
        if self.app.process.returncode != 0:
            raise Failure(f"the app exited with {self.app.process.returncode}")
        program = os.path.join(prefix, "bin", "Ludovane")
        pid = wait_for("the new program to start", lambda: program_pid(program), timeout=30)
        self.new_program = pid
        environment = process_environment(pid)
        for key in ("HOME", "LDV_SITE_BASE_URL", "LDV_E2E_UPDATE_MARK", "DISPLAY"):
            if environment.get(key) != env.get(key):
                raise Failure(f"the new program did not get the app's {key}: {environment.get(key)!r}")
        with open(program, "rb") as handle:
            if hashlib.sha256(handle.read()).hexdigest() != self.new_program_digest:
                raise Failure("bin/Ludovane is not the new release's program")
        if read(os.path.join(prefix, "share", "ludovane", "RELEASE")) != "0.2.0\n":
            raise Failure("share/ludovane is not the new release's")
        leftovers = [n for n in os.listdir(prefix) if n.startswith(".ludovane-update-")]
        if leftovers:
            raise Failure(f"staging left behind: {leftovers}")

        requests = [r for r in self.site_log(site_url) if r["path"] == target_path]
        ranges = [r.get("headers", {}).get("range", "") for r in requests]
        if len(requests) < 2 or not any(value.startswith("bytes=") and value != "bytes=0-" for value in ranges):
            raise Failure(f"the second download did not resume: {ranges}")
        agents = {r.get("headers", {}).get("user-agent", "") for r in self.site_log(site_url)}
        if not any(agent.startswith("Ludovane/0.1.9 ") for agent in agents):
            raise Failure(f"requests without the installed version: {agents}")
        # The new program's own silent check reaches the same site with the new version.
        wait_for("a request from the new program", lambda: any(
            r.get("headers", {}).get("user-agent", "").startswith("Ludovane/0.2.0 ")
            for r in self.site_log(site_url)) or None, timeout=60)
        self.log("updated and restarted")
        os.kill(pid, signal.SIGTERM)
        wait_for("the new program to end", lambda: program_pid(program) is None or None, timeout=30)
        self.new_program = None

    def tampered_archive_changes_nothing(self):
        prefix, _, env = self.prepare("tampered", tamper=True)
        before = tree_digest(prefix)
        self.app = App(self.desktop, [os.path.join(prefix, "bin", "Ludovane")], env, log="tampered/app.log")
        dialog, _ = self.open_dialog()
        self.app.press("Update now", root=dialog)
        failed = wait_for("the failure text", lambda: (lambda t: t if t.startswith("Update failed:") else None)(
            self.status_text(dialog)), timeout=60)
        self.log(f"tampered archive: {failed}")
        self.shot("update-tampered")
        if self.app.process.poll() is not None:
            raise Failure("the app ended after a refused archive")
        if tree_digest(prefix) != before:
            raise Failure("the prefix changed after a refused archive")
        if program_pid(os.path.join(prefix, "bin", "Ludovane"), exclude=self.app.process.pid) is not None:
            raise Failure("a program was started after a refused archive")
        self.app.process.terminate()
        self.app.process.wait(timeout=20)


if __name__ == "__main__":
    main(UpdateFlow)
