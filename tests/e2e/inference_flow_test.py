"""Live play from the installed app, driven as a user would.

The test game's challenge (hold the key of the side the target is on) is recorded for 60 seconds
with a scripted player through ldv-record and trained with ldv-train (nano tier); the checkpoint is
kept as a trained model from the Train tab's checkpoint table. In the Inference tab the agent then
plays: the game's own log scores it, the pause key hands control back and takes it again, another
window taking the focus makes the agent hold, Stop leaves nothing held. The action "Right" is
re-bound to another key (saved as an override, seen in the game, surviving a reopened project,
removed by Reset From Model), a threshold raised to its maximum silences its key (in the app and
through ldv-play), and an unticked capability stops its section from acting.

  dbus-run-session -- python3 inference_flow_test.py --build BUILD_DIR [--shots DIR] [--theme light]
"""
import glob
import json
import os
import re
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import (Failure, center_of, enabled, find, find_all, find_described,  # noqa: E402
                             text_of, wait_for)
from recording_flow_test import GAME_TITLE, keybinds_text, keyboard_key, main, read  # noqa: E402
from training_flow_test import TrainingFlow  # noqa: E402

OTHER_TITLE = "E2E Other Window"
RECORD_SECONDS = 60
# Live play on a 2-core machine runs at 5-8 frames a second; a model that learned from 10 frames a
# second then sees its context stretched over twice the time and reacts a second late. Recording at
# the rate it will play at keeps what it learned and what it sees alike.
RECORD_FPS = 5
PLAY_SECONDS = 15
MODEL_NAME = "Challenge Model"


class InferenceFlow(TrainingFlow):
    def game_options(self):
        return ["--challenge", "1.5", "--seed", "5"]

    # ---- the game's log ----------------------------------------------------------------------

    def events(self, path=None, after=0.0):
        """(time, text) of each complete line of a test game's log from `after` on."""
        lines = (read(path or self.game_log) or "").split("\n")[:-1]
        out = []
        for line in lines:
            stamp, _, text = line.partition(" ")
            if float(stamp) >= after:
                out.append((float(stamp), text))
        return out

    def now(self):
        return time.clock_gettime(time.CLOCK_MONOTONIC)

    def presses(self, after, path=None):
        return [text for _, text in self.events(path, after) if text.startswith(("key_press", "button_press"))]

    def held(self, after, path=None):
        """Keys the game saw pressed and not released since `after`."""
        down = set()
        for _, text in self.events(path, after):
            match = re.search(r"keysym=(\S+)", text)
            if match and text.startswith("key_press"):
                down.add(match.group(1))
            elif match and text.startswith("key_release"):
                down.discard(match.group(1))
        return down

    def score(self, after):
        """The game's (frames, correct) of its challenge since `after`."""
        marks = [tuple(map(int, re.fullmatch(r"challenge frames=(\d+) correct=(\d+)", text).groups()))
                 for _, text in self.events() if text.startswith("challenge frames=")]
        before = [tuple(map(int, re.fullmatch(r"challenge frames=(\d+) correct=(\d+)", text).groups()))
                  for stamp, text in self.events() if text.startswith("challenge frames=") and stamp < after]
        first = before[-1] if before else (0, 0)
        last = marks[-1] if marks else (0, 0)
        return last[0] - first[0], last[1] - first[1]

    # ---- a model of the challenge --------------------------------------------------------------

    def write_keybinds(self):
        text = keybinds_text("Move", [keyboard_key("Right", "d", 100), keyboard_key("Left", "a", 97)])
        with open(self.keybinds, "w") as handle:
            handle.write(text)

    def window_id(self, title):
        found = subprocess.run(["xdotool", "search", "--name", title], env=self.desktop.env,
                               capture_output=True, text=True, check=True).stdout.split()[0]
        return "0x%08x" % int(found)

    def activate(self, title):
        self.desktop.xdotool("search", "--name", title, "windowactivate", "--sync")

    def record_and_train(self):
        self.game_log = os.path.join(self.scratch, "game.log")
        self.activate(GAME_TITLE)
        tool = subprocess.Popen(
            [os.path.join(self.bin, "ldv-record"), self.project, "--window-id", self.window_id(GAME_TITLE),
             "--name", "challenge", "--start-delay", "0", "--duration", str(RECORD_SECONDS), "--fps", str(RECORD_FPS),
             "--toggle-key", "none"],
            env=self.app_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # A scripted player: holds the key of the target's side, 120 ms after it moved.
        holding = None
        seen = 0
        while tool.poll() is None:
            sides = [text.split("=")[1] for _, text in self.events() if text.startswith("target side=")]
            if len(sides) > seen:
                seen = len(sides)
                time.sleep(0.12)
                key = "a" if sides[-1] == "left" else "d"
                if holding and holding != key:
                    self.desktop.xdotool("keyup", holding)
                if holding != key:
                    self.desktop.xdotool("keydown", key)
                holding = key
            time.sleep(0.02)
        if holding:
            self.desktop.xdotool("keyup", holding)
        output, _ = tool.communicate(timeout=60)
        if tool.returncode != 0:
            raise Failure(f"ldv-record failed:\n{output}")
        dataset = os.path.join(self.datasets, "challenge")
        self.log(f"recorded {len(json.loads(read(os.path.join(dataset, 'metadata.json'))))} frames")

        run_dir = os.path.join(self.project, "checkpoints", "current_run")
        config = {"model_version": "v1", "model_tier": "nano_zelvik", "keybinds_json": self.keybinds,
                  "data": {"dataset_dirs": [dataset], "feature_batch_size": 8},
                  "training": {"epochs": 6, "batch_size": 16, "learning_rate": 0.001, "log_interval": 5,
                               "validation_interval_steps": 0, "checkpoint_dir": run_dir}}
        config_path = os.path.join(self.scratch, "train_config.json")
        with open(config_path, "w") as handle:
            json.dump(config, handle)
        started = time.monotonic()
        train = subprocess.run([os.path.join(self.bin, "ldv-train"), "--config", config_path], env=self.app_env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
        if train.returncode != 0:
            raise Failure(f"ldv-train failed:\n{train.stdout[-3000:]}")
        self.train_output = train.stdout
        self.log(f"trained in {time.monotonic() - started:.0f} s")

    def save_model_in_app(self):
        self.app.press("Train")
        self.inner_tab("Data")
        self.app.press("Refresh checkpoints")
        rows = wait_for("the epoch checkpoints", lambda: [c for c in find_all(self.app.main(), role="table cell")
                                                          if c.name == "Epoch"] or None, timeout=15)
        # The table lists the newest first.
        self.app.scroll_into_view(rows[0])
        self.desktop.click_at(*center_of(rows[0]))
        self.app.press("Save as Trained Model")
        self.answer_yes("Save Trained Model", "A loadable checkpoint is ready. Save it as a trained model")
        dialog = self.app.window("Name Trained Model")
        find(dialog, role="text").queryEditableText().setTextContents(MODEL_NAME)
        ok = [b for b in find_all(dialog, role="push button") if b.name.replace("&", "") in ("OK", "Ok")]
        self.desktop.click_at(*center_of(ok[0]))
        self.app.gone("Name Trained Model")
        saved = wait_for("trained_model.json", lambda: glob.glob(
            os.path.join(self.project, "trained_models", "*", "trained_model.json")))
        self.trained_model_json = saved[0]
        self.log(f"saved model: {os.path.dirname(saved[0])}")

    # ---- the Inference tab ---------------------------------------------------------------------

    def status(self):
        return find_described(self.app.main(), "Inference status").name

    def inference_log(self):
        text = text_of(find(self.app.main(), "Inference log", "text", timeout=5))
        return text.replace("\u2029", "\n").replace("\r\n", "\n").replace("\r", "\n")

    def wait_log(self, what, pattern, timeout=60):
        return wait_for(what, lambda: re.search(pattern, self.inference_log(), re.M), timeout=timeout)

    def window_combo(self):
        # A combo box without an accessible name is named by its current text: the window list is
        # the one that is neither the model list, the device list nor the pace choice.
        return next(c for c in find_all(self.app.main(), role="combo box")
                    if MODEL_NAME not in c.name
                    and c.name not in ("cpu", "cuda", "mps", "Training frame rate", "As fast as possible"))

    def pick_window(self, title):
        """Opens the window list and clicks the entry, as a user picks from a combo box."""
        combo = self.window_combo()
        if title in combo.name:
            return
        self.app.scroll_into_view(combo)
        self.desktop.click_at(*center_of(combo))
        item = wait_for(f"{title!r} in the list", lambda: next(
            (i for top in [self.app.root.getChildAtIndex(k) for k in range(self.app.root.childCount)]
             for role in ("list item", "menu item") for i in find_all(top, role=role) if title in i.name), None))
        self.desktop.click_at(*center_of(item))
        wait_for("the window selected", lambda: title in self.window_combo().name)

    def show_log(self):
        header = find(self.app.main(), "Inference log", "check box")
        if not header.getState().contains(pyatspi.STATE_CHECKED):
            self.app.scroll_into_view(header)
            self.desktop.click_at(*center_of(header))
            wait_for("the log shown", lambda: find_all(self.app.main(), "Inference log", "text"))

    def open_inference(self):
        self.app.press("Inference")
        main = self.app.main()
        self.show_log()
        # The model saved in the Train tab is listed and loaded without a refresh.
        self.wait_log("the model's actions", r"^Loaded runtime action copy from trained_models/", timeout=30)
        if not any(MODEL_NAME in c.name for c in find_all(main, role="combo box")):
            raise Failure("the saved model is not the selected one")
        self.app.press("Refresh windows", main)
        wait_for("the window list", lambda: re.match(r"Found \d+ visible windows\.", self.status()))
        self.pick_window(GAME_TITLE)
        if not any(c.name == "cpu" for c in find_all(main, role="combo box")):
            raise Failure("the device list does not offer cpu first")
        for action in ("Right", "Left"):
            find(main, action, "table cell")
        self.log("model, window and device listed")
        self.shot("inference-idle")

    def start_agent(self):
        """Start Inference, give the game the focus during the countdown, wait until it plays."""
        self.app.press("Start Inference")
        self.wait_log("the countdown", r"^Agent becomes active in \ds\.$", timeout=120)
        self.activate(GAME_TITLE)
        self.wait_log("the agent active", rf"^Inference active on (.* \| )?{GAME_TITLE}\.$", timeout=30)
        # The backbone's precision and the pacing are stated once per start, with their reasons.
        self.wait_log("the backbone precision", r"^features: (fp32|bf16) \(.+\)$", timeout=10)
        pace = self.wait_log("the pacing", r"^pace: ([\d.]+) fps \(training\)$", timeout=10)
        if abs(float(pace.group(1)) - RECORD_FPS) > 0.5:
            raise Failure(f"paced at {pace.group(1)} fps; the model was recorded at {RECORD_FPS}")
        return self.now()

    def stop_agent(self):
        self.app.press("Stop Inference")
        self.wait_log("the stop", r"^Inference stopped\.$", timeout=30)
        wait_for("Start enabled again", lambda: enabled(find(self.app.main(), "Start Inference", "push button")))

    def set_threshold(self, action, value):
        """Types a value into the action's threshold box (the row's last cell), as a user does."""
        row = self.action_row(action)
        self.app.scroll_into_view(row[-1])
        self.desktop.click_at(*center_of(row[-1]))
        time.sleep(0.3)
        self.desktop.key("ctrl+a")
        self.desktop.type_text(f"{value:.3f}")
        self.desktop.key("Tab")
        time.sleep(0.5)

    def saved_thresholds(self):
        return self.overrides().get("binary_threshold_overrides", {}).get("Move")

    def set_thresholds_and_save(self, values):
        """Types each action's threshold and saves them, then reads the saved file back: on a busy
        machine the box may open after the first keys went, so a value that did not take is typed
        again. (The boxes sit in table cells, which the accessibility tree does not show.)"""
        saved_line = rf"^Saved threshold overrides for '{MODEL_NAME}'\.$"
        wanted = [values["Right"], values["Left"]]
        for _ in range(3):
            for action, value in values.items():
                self.set_threshold(action, value)
            saves = len(re.findall(saved_line, self.inference_log(), re.M))
            self.app.press("Save Thresholds")
            wait_for("the thresholds saved", lambda: len(re.findall(saved_line, self.inference_log(), re.M)) > saves)
            saved = self.saved_thresholds() or []
            if len(saved) == 2 and all(abs(a - b) < 5e-4 for a, b in zip(saved, wanted)):
                return
            self.log(f"saved thresholds {saved}, wanted {wanted}: typing again")
        raise Failure(f"the thresholds did not take: saved {self.saved_thresholds()}")

    def play_and_pause(self):
        # Thresholds calibrated on the tail of a short recording can be extreme (seen: 0.019 for a
        # key whose probability is 0.02 when it should be up), which makes the agent hold both
        # keys; the player sets them to the middle first, as the table lets one do.
        self.set_thresholds_and_save({"Right": 0.5, "Left": 0.5})
        active = self.start_agent()
        time.sleep(PLAY_SECONDS)
        frames, correct = self.score(active)
        if frames < 100:
            raise Failure(f"only {frames} game frames while the agent played")
        share = correct / frames
        self.log(f"the agent held the correct key in {correct} of {frames} game frames ({100 * share:.1f} %)")
        self.shot("inference-playing")
        if share <= 0.5:
            # What the model learned from, for the next reader of a failed run.
            summary = [line for line in self.train_output.splitlines()
                       if re.search(r"val_loss|train done|class weight|\[loss-weights\]", line)]
            raise Failure(f"the agent was right in only {100 * share:.1f} % of the frames\n"
                          + "\n".join(summary[-20:]))

        # The pause key: everything the agent held is released at once, and it takes over again.
        self.activate(GAME_TITLE)
        self.desktop.key("p")
        pressed = self.now()
        self.wait_log("the pause", r"^Inference paused\. Keyboard and mouse released\. Press p\b.* to resume\.$")
        time.sleep(0.5)
        if self.held(active):
            raise Failure(f"keys still held after the pause: {self.held(active)}")
        releases = [stamp for stamp, text in self.events(after=pressed - 0.2) if text.startswith("key_release")
                    and "keysym=p" not in text]
        # The loop acts on the key between frames (and while it waits for the next one), so the
        # release may follow the press by up to one frame's grab and prediction.
        if releases and max(releases) - pressed > 0.35:
            raise Failure(f"the last key was released {max(releases) - pressed:.3f} s after the pause key")
        self.shot("inference-paused")
        quiet = self.now()
        time.sleep(1.0)
        if [p for p in self.presses(quiet) if "keysym=p" not in p]:
            raise Failure(f"the paused agent pressed {self.presses(quiet)}")
        self.desktop.key("p")
        resumed = self.now()
        self.wait_log("the resume", r"^Inference resumed\. Agent control will restart on the next frame\.$")
        wait_for("the agent playing again", lambda: [p for p in self.presses(resumed) if "keysym=p" not in p],
                 timeout=20)
        self.log("pause released everything; resume played again")

        # Another window takes the focus: the agent holds, and plays again once the game is back.
        other_log = os.path.join(self.scratch, "other.log")
        game = os.path.join(self.args.build, "tests", "ldv_test_game")
        self.desktop.spawn([game, "--log", other_log, "--title", OTHER_TITLE, "--x", "40", "--y", "420"],
                           log="other.out")
        wait_for("the other window", lambda: "ready" in (read(other_log) or ""), timeout=15)
        away = self.now()
        self.activate(OTHER_TITLE)
        self.wait_log("the hold", r"^Holding: the game window is not focused$", timeout=10)
        time.sleep(1.5)
        if self.presses(away, other_log):
            raise Failure(f"the other window received {self.presses(away, other_log)}")
        back = self.now()
        self.activate(GAME_TITLE)
        self.wait_log("the agent back", r"^The game window has the focus again; the agent resumes\.$", timeout=10)
        wait_for("presses after the focus came back", lambda: self.presses(back), timeout=20)
        if self.presses(away, other_log):
            raise Failure(f"the other window received {self.presses(away, other_log)}")
        self.log("focus elsewhere: nothing reached the other window; play resumed on return")

        stopped = self.now()
        self.stop_agent()
        time.sleep(0.3)
        # Clicking Stop took the focus from the game, so the agent's releases went to the app;
        # what counts is that the X server holds nothing.
        if self.desktop.keys_down():
            raise Failure(f"keys held after Stop: {self.desktop.keys_down()}")
        self.shot("inference-stopped")
        self.stopped_at = stopped

    # ---- bindings, thresholds, capabilities ----------------------------------------------------

    def overrides(self):
        return json.loads(read(self.trained_model_json))

    def action_row(self, action):
        cells = find_all(self.app.main(), role="table cell")
        names = [c.name for c in cells]
        index = names.index(action)
        return cells[index - 1:index + 4]

    def select_row(self, action):
        cell = find(self.app.main(), action, "table cell")
        self.app.scroll_into_view(cell)
        self.desktop.click_at(*center_of(cell))

    def choose_in_dialog(self, title, entry):
        dialog = self.app.window(title)
        combo = find(dialog, role="combo box")
        if combo.name != entry:
            self.desktop.click_at(*center_of(combo))
            item = wait_for(f"{entry!r}", lambda: next(
                (i for top in [self.app.root.getChildAtIndex(k) for k in range(self.app.root.childCount)]
                 for role in ("list item", "menu item") for i in find_all(top, role=role) if i.name == entry), None))
            self.desktop.click_at(*center_of(item))
            wait_for(f"{entry!r} chosen", lambda: find(dialog, role="combo box").name == entry)
        ok = [b for b in find_all(dialog, role="push button") if b.name.replace("&", "") in ("OK", "Ok")]
        self.desktop.click_at(*center_of(ok[0]))
        self.app.gone(title)

    def rebind_right(self):
        self.select_row("Right")
        self.app.press("Change Binding…")
        self.choose_in_dialog("Change Binding", "Keyboard key")
        self.app.window("Capture Key")
        self.desktop.key("l")
        self.wait_log("the re-binding", r"^Re-bound runtime action to keyboard key\.$")
        record = wait_for("binding_overrides", lambda: self.overrides().get("binding_overrides"))
        binding = record["Move"]["Right"]
        if binding["type"] != "keyboard" or binding["code"]["label"] != "l":
            raise Failure(f"binding_overrides {record}")
        self.shot("inference-rebound")
        active = self.start_agent()
        wait_for("the agent pressing l", lambda: any("keysym=l" in p for p in self.presses(active)), timeout=30)
        if any("keysym=d" in p for p in self.presses(active)):
            raise Failure("the agent still pressed d after Right was re-bound to l")
        self.stop_agent()
        self.log("Right re-bound to l: the agent presses l")

    def reopen_project(self):
        self.app.press("\u2190 Manage Projects")
        self.app.press("Open", self.app.main())
        self.app.press("Inference")
        self.show_log()
        self.wait_log("the model after reopening", r"^Loaded runtime action copy from trained_models/", timeout=30)
        cell = wait_for("the re-bound row", lambda: next(
            (c for c in find_all(self.app.main(), role="table cell") if c.name.startswith("l  (vk")), None))
        self.log(f"after reopening the project the table shows {cell.name!r} for Right")
        self.app.press("Refresh windows")
        wait_for("the window list", lambda: re.match(r"Found \d+ visible windows\.", self.status()))
        self.pick_window(GAME_TITLE)

    def reset_from_model(self):
        self.app.press("Reset From Model")
        self.wait_log("the reset", r"^Reset runtime bindings from the selected trained model config\.$")
        wait_for("binding_overrides removed", lambda: "binding_overrides" not in self.overrides())
        self.log("Reset From Model removed binding_overrides")

    def threshold_to_max(self):
        self.set_threshold("Right", 0.999)
        time.sleep(1.0)
        if abs(self.saved_thresholds()[0] - 0.5) > 1e-9:
            raise Failure("a threshold change was written before Save Thresholds")
        self.set_thresholds_and_save({"Right": 0.999, "Left": 0.5})
        active = self.start_agent()
        time.sleep(6)
        self.stop_agent()
        pressed = self.presses(active)
        if any("keysym=d" in p for p in pressed) or not any("keysym=a" in p for p in pressed):
            raise Failure(f"with Right's threshold at 0.999 the agent pressed {pressed}")
        self.log("threshold 0.999: Right never pressed, Left still played")
        # The same file through the play command.
        model = glob.glob(os.path.join(os.path.dirname(self.trained_model_json), "*.pt"))[0]
        self.activate(GAME_TITLE)
        started = self.now()
        play = subprocess.run([os.path.join(self.bin, "ldv-play"), "--model", model, "--window-id",
                               self.window_id(GAME_TITLE), "--countdown", "0", "--duration", "6"],
                              env=self.app_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=180)
        if play.returncode != 0 or "Applying the saved overrides in " not in play.stdout:
            raise Failure(f"ldv-play:\n{play.stdout[-2000:]}")
        pressed = self.presses(started)
        if any("keysym=d" in p for p in pressed):
            raise Failure(f"ldv-play pressed d despite the saved threshold: {pressed}")
        self.log("ldv-play applied the saved threshold too")

    def untick_capability(self):
        box = find(self.app.main(), "Move", "check box")
        self.app.scroll_into_view(box)
        self.desktop.click_at(*center_of(box))
        wait_for("Move unticked", lambda: not box.getState().contains(pyatspi.STATE_CHECKED))
        active = self.start_agent()
        time.sleep(5)
        self.stop_agent()
        if [p for p in self.presses(active)]:
            raise Failure(f"with Move unticked the agent pressed {self.presses(active)}")
        self.log("Move unticked: no key pressed")

    def run(self):
        self.install()
        self.start()
        try:
            self.create_project()
            self.write_keybinds()
            self.record_and_train()
            self.save_model_in_app()
            self.open_inference()
            self.play_and_pause()
            self.rebind_right()
            self.reopen_project()
            self.reset_from_model()
            self.threshold_to_max()
            self.untick_capability()
        except Exception:
            self.report_failure()
            raise
        finally:
            self.desktop.close()
        print("PASS", flush=True)

    def report_failure(self):
        try:
            print("---- inference log ----\n" + self.inference_log()[-3000:], flush=True)
        except Exception as error:
            print(f"(no inference log: {error})")
        try:
            print("---- game log (tail) ----\n" + "\n".join(t for _, t in self.events()[-40:]), flush=True)
        except Exception:
            pass
        super(TrainingFlow, self).report_failure()


if __name__ == "__main__":
    main(InferenceFlow)
