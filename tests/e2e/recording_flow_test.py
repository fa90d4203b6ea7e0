"""The recording workflow, driven through the installed app as a user would.

Creates a project, builds its keybinds in the Keybinds tab with the capture dialog and real key
presses, then records the test game from the Recording tab, stops with the toggle key, checks
the captures table and the dataset on disk against what ldv-record writes, and deletes it. Also
the toggle key's edge cases: key repeat, the capture dialog, another tab, the start delay.

  dbus-run-session -- python3 recording_flow_test.py --build BUILD_DIR [--shots DIR] [--theme light]
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import (App, Desktop, Failure, center_of, dump, enabled, find, find_all,  # noqa: E402
                             find_described, remove_tree, scratch_dir, text_of, wait_for)

GAME_TITLE = "E2E Target Game"


def read(path):
    try:
        with open(path, "rb") as handle:
            return handle.read().decode("utf-8")
    except FileNotFoundError:
        return None


def keyboard_key(name, letter, vk):
    return ("      {\n"
            f"        \"name\": \"{name}\",\n"
            "        \"type\": \"keyboard\",\n"
            "        \"code\": {\n"
            f"          \"vk\": {vk},\n"
            f"          \"label\": \"{letter}\",\n"
            "          \"platform\": \"linux\"\n"
            "        }\n"
            "      }")


def keybinds_text(section, keys, enabled=True):
    body = ",\n".join(keys)
    keys_text = "[\n" + body + "\n    ]" if keys else "[]"
    tail = "" if enabled else ",\n    \"enabled\": false"
    return ("[\n  {\n"
            f"    \"section_name\": \"{section}\",\n"
            f"    \"keys\": {keys_text}{tail}\n"
            "  }\n]\n")


class Flow:
    def __init__(self, args):
        self.args = args
        self.scratch = scratch_dir("ldv-e2e-")
        self.prefix = os.path.join(self.scratch, "prefix")
        self.home = os.path.join(self.scratch, "home")
        os.makedirs(self.home)
        self.steps = []

    def log(self, text):
        stamp = time.strftime("%H:%M:%S")
        print(f"[{stamp}] {text}", flush=True)

    def shot(self, name):
        if self.args.shots:
            os.makedirs(self.args.shots, exist_ok=True)
            self.desktop.screenshot(os.path.join(self.args.shots, f"{self.args.theme}-{name}.png"))

    # ---- setup -------------------------------------------------------------------------

    def game_options(self):
        """Extra command-line options of the test game (a challenge, for flows that play it)."""
        return []

    def install(self):
        subprocess.run(["cmake", "--install", self.args.build, "--prefix", self.prefix],
                       check=True, stdout=subprocess.DEVNULL)
        self.bin = os.path.join(self.prefix, "bin")

    def start(self):
        self.desktop = Desktop(self.scratch)
        game_log = os.path.join(self.scratch, "game.log")
        game = os.path.join(self.args.build, "tests", "ldv_test_game")
        for attempt in range(2):
            process = self.desktop.spawn([game, "--log", game_log, "--title", GAME_TITLE, "--x", "760", "--y", "420",
                                          *self.game_options()], log="game.out")
            try:
                wait_for("the test game", lambda: "ready" in (read(game_log) or ""), timeout=15)
                break
            except Failure:
                self.log(f"the test game did not come up (exit {process.poll()}): "
                         f"{read(os.path.join(self.scratch, 'game.out'))!r}")
                process.kill()
                if attempt:
                    raise
        env = dict(self.desktop.env)
        env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": os.path.join(self.scratch, "runtime"),
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
        })
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            env.pop(name, None)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        if self.args.theme != "dark":
            config = os.path.join(self.home, ".config", "Ludovane")
            os.makedirs(config)
            with open(os.path.join(config, "Ludovane.conf"), "w") as handle:
                handle.write(f"[ui]\ntheme={self.args.theme}\n")
        self.app_env = env
        self.app = App(self.desktop, [os.path.join(self.bin, "Ludovane")], env)
        self.log("app is up")

    # ---- steps -------------------------------------------------------------------------

    def expect_file(self, what, expected, edit):
        """Runs `edit` and requires keybinds.json to hold `expected` within a second."""
        started = time.monotonic()
        edit()
        wait_for(f"keybinds.json after {what}", lambda: read(self.keybinds) == expected, timeout=1.0, interval=0.02)
        self.log(f"{what}: keybinds.json rewritten after {time.monotonic() - started:.2f} s")

    def create_project(self):
        main = self.app.main()
        self.shot("gallery-empty")
        self.app.press("+  New Project", main)
        dialog = self.app.window("Create Project")
        field = find(dialog, role="text")
        field.queryEditableText().setTextContents("E2E Project")
        self.app.press("Create", dialog)
        self.app.gone("Create Project")
        projects = os.path.join(self.home, ".local", "share", "Ludovane", "projects")
        self.project = wait_for("the project directory", lambda: (glob.glob(os.path.join(projects, "*")) or [None])[0])
        self.keybinds = os.path.join(self.project, "keybinds.json")
        self.datasets = os.path.join(self.project, "datasets")
        self.log(f"project at {self.project}")

    def capture_key(self, letter, name=None):
        self.app.press("Add a keyboard key")
        self.app.window("Capture Key")
        self.desktop.key(letter)
        dialog = self.app.window("Name Keyboard Key")
        if name:
            field = find(dialog, "Name", "text")
            field.queryEditableText().setTextContents(name)
        self.app.press("Add Key", dialog)
        self.app.gone("Name Keyboard Key")

    def build_keybinds(self):
        self.app.press("Keybinds")
        find(self.app.main(), "+ Add Section", "push button")
        self.shot("keybinds-empty")
        self.expect_file("add section", keybinds_text("New Section", []), lambda: self.app.press("+ Add Section"))

        def rename_section():
            field = find(self.app.main(), "Section name", "text")
            field.queryComponent().grabFocus()
            self.desktop.key("ctrl+a")
            self.desktop.type_text("Move")
        self.expect_file("section name", keybinds_text("Move", []), rename_section)

        a, d = keyboard_key("Key 1", "a", 97), keyboard_key("Key 2", "d", 100)
        self.expect_file("key a", keybinds_text("Move", [a]), lambda: self.capture_key("a"))
        self.expect_file("key d", keybinds_text("Move", [a, d]), lambda: self.capture_key("d"))

        def rename_key():
            cell = find(self.app.main(), "Key 1", "table cell")
            x, y = center_of(cell)
            self.desktop.click_at(x, y, repeat=2)
            time.sleep(0.3)
            self.desktop.key("ctrl+a")
            self.desktop.type_text("Left")
            self.desktop.key("Return")
        left = keyboard_key("Left", "a", 97)
        self.expect_file("rename key", keybinds_text("Move", [left, d]), rename_key)

        def toggle_section():
            # Select the section's row, then Space ticks or unticks it, as from the keyboard.
            item = find(self.app.main(), "Move", "list item")
            extents = item.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            self.desktop.click_at(extents.x + extents.width - 20, extents.y + extents.height // 2)
            self.desktop.key("space")
        self.expect_file("disable section", keybinds_text("Move", [left, d], enabled=False), toggle_section)
        self.shot("keybinds-full")
        self.expect_file("enable section", keybinds_text("Move", [left, d]), toggle_section)

    def recording_status(self):
        return find_described(self.app.main(), "Recording status").name

    def open_recording_tab(self):
        self.app.press("Record")
        main = self.app.main()
        self.app.press("Refresh", main)
        status = wait_for("the window list", lambda: re.match(r"Found (\d+) visible windows\.",
                                                              self.recording_status()))
        self.log(status.group(0))
        self.select_window(GAME_TITLE)
        delay = find(main, "Start delay", "spin button")
        delay.queryValue().currentValue = 0.0
        wait_for("start delay 0", lambda: delay.queryValue().currentValue == 0.0)
        # There is no pad on this desktop: were the index passed for keyboard-only keybinds, the
        # recording would fail looking for pad 2.
        pad = find(main, "Gamepad index", "spin button")
        pad.queryValue().currentValue = 2
        wait_for("gamepad index 2", lambda: pad.queryValue().currentValue == 2)

    def select_window(self, title):
        """Opens the window list and clicks the entry, as a user picks from a combo box."""
        main = self.app.main()
        combo = find(main, role="combo box")
        if title in combo.name:
            return
        self.app.scroll_into_view(combo)
        self.desktop.click_at(*center_of(combo))

        def entry():
            for i in range(self.app.root.childCount):
                top = self.app.root.getChildAtIndex(i)
                for role in ("list item", "menu item"):
                    for item in find_all(top, role=role):
                        if title in item.name:
                            return item
            return None
        item = wait_for(f"{title!r} in the window list", entry)
        self.desktop.click_at(*center_of(item))
        wait_for("the window selected", lambda: title in find(main, role="combo box").name)

    def datasets_now(self):
        return sorted(p for p in glob.glob(os.path.join(self.datasets, "*")) if os.path.isdir(p))

    def record(self):
        main = self.app.main()
        before = self.datasets_now()
        self.app.press("Start Recording", main)
        self.desktop.xdotool("search", "--name", GAME_TITLE, "windowactivate", "--sync")
        self.desktop.xdotool("keydown", "d")
        counted = wait_for("frames counted", lambda: (lambda m: m if m and int(m.group(1)) >= 20 else None)(
            re.match(r"Recording  \u2022  (\d+) frames  \u2022  ([\d.]+)s elapsed", self.recording_status())),
            timeout=30)
        self.log(counted.group(0))
        self.shot("recording-busy")
        # The project cannot be left while it records.
        self.app.press("\u2190 Manage Projects")
        self.answer_ok("Project Is Busy", "Stop recording before returning to the project list.")
        if not self.stop_button_enabled():
            raise Failure("leaving the project stopped the recording")
        self.desktop.xdotool("keyup", "d")
        self.desktop.key("x")  # the toggle key stops it
        saved = wait_for("the saved line", lambda: re.match(
            r"Saved (\d+) frames to '([^']+)'  \u2014  ([\d.]+)s total", self.recording_status()), timeout=20)
        self.log(saved.group(0))
        wait_for("Start enabled again", lambda: enabled(find(main, "Start Recording", "push button")))
        new = [p for p in self.datasets_now() if p not in before]
        if len(new) != 1:
            raise Failure(f"expected one new dataset, got {new}")
        self.dataset = new[0]
        if os.path.basename(self.dataset) != saved.group(2):
            raise Failure(f"saved line names {saved.group(2)}, dataset is {self.dataset}")
        if not re.fullmatch(r"(window_)?e2e_target_game_\d{8}_\d{6}", os.path.basename(self.dataset)):
            raise Failure(f"capture not named after the window: {self.dataset}")
        self.saved_frames = int(saved.group(1))

    def check_dataset(self):
        samples = json.loads(read(os.path.join(self.dataset, "metadata.json")))
        if len(samples) != self.saved_frames or not samples:
            raise Failure(f"metadata.json has {len(samples)} samples, the screen said {self.saved_frames}")
        if os.path.exists(os.path.join(self.dataset, "metadata_pending.jsonl")):
            raise Failure("the journal was left behind")
        held = sum(1 for s in samples if s["action"].get("Move") == [0, 1])
        if held == 0:
            raise Failure("no frame recorded the held 'd' key")
        # The same window recorded by the command-line tool gives the same kind of dataset.
        reference = os.path.join(self.datasets, "tool_reference")
        window_id = subprocess.run(["xdotool", "search", "--name", GAME_TITLE], env=self.desktop.env,
                                   capture_output=True, text=True, check=True).stdout.split()[0]
        tool = subprocess.run([os.path.join(self.bin, "ldv-record"), self.project, "--window-id", "0x%08x" % int(window_id),
                               "--name", "tool_reference", "--start-delay", "0", "--duration", "3"],
                              env=self.app_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60)
        output = tool.stdout
        ref_samples = json.loads(read(os.path.join(reference, "metadata.json")) or "null") or []
        if not ref_samples:
            raise Failure("ldv-record wrote no samples:\n" + output)

        def files(root):
            return sorted(os.path.relpath(os.path.join(d, f), root).split("/frames/")[0]
                          for d, _, names in os.walk(root) for f in names if not f.startswith("frame-"))
        if files(self.dataset) != files(reference):
            raise Failure(f"files differ: app {files(self.dataset)} vs tool {files(reference)}")
        if set(samples[0]) != set(ref_samples[0]):
            raise Failure(f"sample fields differ: {sorted(samples[0])} vs {sorted(ref_samples[0])}")
        meta, ref_meta = (json.loads(read(os.path.join(p, "action_meta.json"))) for p in (self.dataset, reference))
        if meta != ref_meta:
            raise Failure(f"action_meta.json differs: {meta} vs {ref_meta}")
        self.log(f"dataset matches ldv-record's ({len(samples)} vs {len(ref_samples)} samples)")
        remove_tree(reference)

    def check_captures_table(self):
        main = self.app.main()
        name = os.path.basename(self.dataset)
        cell = find(main, name, "table cell")
        row = [c.name for c in find_all(cell.parent, role="table cell")]
        index = row.index(name)
        frames, duration, features = row[index + 1], row[index + 2], row[index + 3]
        if frames.replace(",", "") != str(self.saved_frames) or not re.fullmatch(r"[\d.]+s", duration) or \
                features != "No":
            raise Failure(f"captures row: {row[index:index + 5]}")
        total = find_described(main, "Capture total").name
        if not re.fullmatch(r"Total recorded: [\d,]+ frames? in \d+ captures?", total):
            raise Failure(f"total line: {total!r}")
        self.log(f"captures row: {row[index:index + 5]}")
        self.shot("recording-full")

    def select_capture(self, name):
        cell = find(self.app.main(), name, "table cell")
        self.app.scroll_into_view(cell)
        self.desktop.click_at(*center_of(cell))

    def delete_capture(self):
        name = os.path.basename(self.dataset)
        self.select_capture(name)
        self.app.press("Delete")
        self.answer_yes("Delete Capture", f"Delete capture '{name}'?")
        wait_for("the dataset removed", lambda: not os.path.exists(self.dataset))
        wait_for("the row removed", lambda: not find_all(self.app.main(), name, "table cell"))
        self.log("capture deleted")

    def answer_yes(self, title, text):
        box = self.app.window(title)
        texts = [text_of(l) for l in find_all(box, role="label")]
        if not any(text in t for t in texts):
            raise Failure(f"{title!r} says {texts}, expected {text!r}")
        yes = [b for b in find_all(box, role="push button") if b.name.replace("&", "") == "Yes"]
        yes[0].queryAction().doAction(0)
        self.app.gone(title)

    def answer_ok(self, title, text):
        box = self.app.window(title)
        texts = [text_of(l) for l in find_all(box, role="label")]
        if not any(text in t for t in texts):
            raise Failure(f"{title!r} says {texts}, expected {text!r}")
        ok = [b for b in find_all(box, role="push button") if b.name.replace("&", "") in ("OK", "Ok")]
        ok[0].queryAction().doAction(0)
        self.app.gone(title)

    def delete_outside_is_refused(self):
        outside = os.path.join(self.scratch, "outside_capture")
        os.makedirs(outside)
        with open(os.path.join(outside, "metadata.json"), "w") as handle:
            handle.write("[]\n")
        os.symlink(outside, os.path.join(self.datasets, "linked_capture"))
        self.app.press("Refresh captures")
        self.select_capture("linked_capture")
        self.app.press("Delete")
        self.answer_ok("Delete Blocked", "Only datasets inside this project can be deleted.")
        if not os.path.exists(os.path.join(outside, "metadata.json")):
            raise Failure("a dataset outside the project was deleted")
        os.unlink(os.path.join(self.datasets, "linked_capture"))
        self.app.press("Refresh captures")
        self.log("delete outside the project refused")

    # ---- edge cases of the toggle key ----------------------------------------------------

    def stop_button_enabled(self):
        return enabled(find(self.app.main(), "Stop Recording", "push button"))

    def toggle_key_edges(self):
        main = self.app.main()
        # Held with key repeat: one start.
        before = self.datasets_now()
        self.desktop.xdotool("keydown", "x")
        time.sleep(1.5)
        self.desktop.xdotool("keyup", "x")
        wait_for("a recording started by the toggle key", self.stop_button_enabled)
        time.sleep(1.0)
        if not self.stop_button_enabled():
            raise Failure("holding the toggle key started and stopped again")
        self.desktop.key("x")
        wait_for("stopped by the toggle key", lambda: self.recording_status().startswith("Saved "), timeout=20)
        wait_for("idle", lambda: enabled(find(main, "Start Recording", "push button")))
        if len(self.datasets_now()) != len(before) + 1:
            raise Failure(f"holding the toggle key made {len(self.datasets_now()) - len(before)} datasets")
        self.log("held toggle key: one recording")

        # While the toggle key's capture dialog is open, the toggle key is the answer, not a start.
        self.app.press("Change", main)
        self.app.window("Capture Key")
        self.desktop.key("x")
        self.app.gone("Capture Key")
        time.sleep(1.0)
        if self.stop_button_enabled():
            raise Failure("the toggle key started a recording while the capture dialog was open")
        self.log("capture dialog: no recording")

        # With another tab shown it does nothing.
        self.app.press("Keybinds")
        self.desktop.key("x")
        time.sleep(1.0)
        self.app.press("Record")
        if self.stop_button_enabled():
            raise Failure("the toggle key started a recording from another tab")
        self.log("other tab: no recording")

        # Stopped during the start delay: nothing recorded.
        delay = find(main, "Start delay", "spin button")
        delay.queryValue().currentValue = 10.0
        self.app.press("Start Recording", main)
        wait_for("recording started", self.stop_button_enabled)
        time.sleep(0.5)
        self.app.press("Stop Recording", main)
        wait_for("saved 0 frames", lambda: self.recording_status().startswith("Saved 0 frames to '"), timeout=20)
        self.log(self.recording_status())
        wait_for("idle", lambda: enabled(find(main, "Start Recording", "push button")))
        delay.queryValue().currentValue = 0.0

    def invalid_keybinds(self):
        self.app.press("Keybinds")
        self.app.press("+ Add Section")  # a section without keys
        self.app.press("Record")
        self.app.press("Start Recording")
        self.answer_ok("Invalid Keybinds",
                       "Configure at least one keybind section with at least one action before recording a dataset.")
        if self.stop_button_enabled():
            raise Failure("recording started with invalid keybinds")
        self.app.press("Keybinds")
        self.app.press("Remove")
        self.app.press("Record")
        self.log("invalid keybinds refused")

    def extra_shots(self):
        """Screens a user meets later: a long window title and a project with many captures."""
        long_title = "A Game With An Exceptionally Long Window Title - Chapter 7: The Return of the Very Long Name"
        game = os.path.join(self.args.build, "tests", "ldv_test_game")
        self.desktop.spawn([game, "--log", os.path.join(self.scratch, "long.log"), "--title", long_title,
                            "--x", "20", "--y", "500"])
        wait_for("the second game", lambda: "ready" in (read(os.path.join(self.scratch, "long.log")) or ""))
        for i in range(14):
            shutil.copytree(self.dataset, os.path.join(self.datasets, f"session_{i:02d}_{'long_name_' * (i % 3)}run"))
        self.app.press("Refresh")
        self.select_window(long_title[:30])
        self.app.press("Refresh captures")
        self.shot("recording-many")
        self.app.scroll_into_view(find(self.app.main(), "Delete", "push button"))
        self.shot("recording-many-scrolled")
        for i in range(14):
            remove_tree(os.path.join(self.datasets, f"session_{i:02d}_{'long_name_' * (i % 3)}run"))
        self.app.press("Refresh captures")

    def run(self):
        self.install()
        self.start()
        try:
            self.create_project()
            self.build_keybinds()
            self.open_recording_tab()
            self.shot("recording-idle")
            self.record()
            self.check_captures_table()
            self.check_dataset()
            if self.args.shots:
                self.extra_shots()
            self.delete_capture()
            self.delete_outside_is_refused()
            self.toggle_key_edges()
            self.invalid_keybinds()
        except Exception:
            self.report_failure()
            raise
        finally:
            self.desktop.close()
        print("PASS", flush=True)

    def report_failure(self):
        """A screenshot, the app's windows as accessible trees and its output, for the CI log."""
        self.shot("failure")
        try:
            for i in range(self.app.root.childCount):
                top = self.app.root.getChildAtIndex(i)
                print(f"---- window {top.name!r} ----\n" + dump(top), flush=True)
        except Exception as error:
            print(f"(no tree: {error})")
        log = read(os.path.join(self.scratch, "app.log")) or ""
        print("---- app output ----\n" + log[-4000:], flush=True)


def main(flow_class=Flow):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--shots")
    parser.add_argument("--theme", default="dark")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    flow = flow_class(args)
    try:
        flow.run()
    finally:
        if not args.keep:
            remove_tree(flow.scratch)


if __name__ == "__main__":
    main()
