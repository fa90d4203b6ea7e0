"""The training workflow, driven through the installed app as a user would.

A project with keybinds (built in the Keybinds tab) and two captures of the test game recorded with
ldv-record; in the Train tab one capture is picked, the nano tier, epochs and learning rate are set
(config.json follows 250 ms later, in the configuration writer's exact form), and a run is started
and stopped; a second run is cut short with Save Model Now, which leaves a manual checkpoint in the
checkpoint table; a third run resumes from it, finishes, and its model is saved into the project.
Features come from the seeded stand-in backbone, served as a local Hub cache.

  dbus-run-session -- python3 training_flow_test.py --build BUILD_DIR [--shots DIR] [--theme light]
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
from recording_flow_test import GAME_TITLE, Flow, main, read  # noqa: E402

LONG_RUN_EPOCHS = 400


def writer_form(value):
    """config.json as the configuration writer lays it out: 2-space indent, UTF-8, trailing newline."""
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


class TrainingFlow(Flow):
    def start(self):
        # The backbone's weights come from a local cache; nothing is downloaded.
        self.hub_cache = os.path.join(self.scratch, "hub_cache")
        subprocess.run([os.path.join(self.args.build, "tests", "ldv_test_hub_cache"), self.hub_cache], check=True)
        os.environ.update({"HF_HUB_CACHE": self.hub_cache, "HF_HOME": os.path.join(self.scratch, "hf_home"),
                           "HF_HUB_OFFLINE": "1", "OMP_WAIT_POLICY": "PASSIVE"})
        super().start()

    # ---- captures --------------------------------------------------------------------------

    def record_captures(self):
        window_id = subprocess.run(["xdotool", "search", "--name", GAME_TITLE], env=self.desktop.env,
                                   capture_output=True, text=True, check=True).stdout.split()[0]
        self.desktop.xdotool("search", "--name", GAME_TITLE, "windowactivate", "--sync")
        self.captures = []
        for name in ("capture_one", "capture_two"):
            tool = subprocess.Popen(
                [os.path.join(self.bin, "ldv-record"), self.project, "--window-id", "0x%08x" % int(window_id),
                 "--name", name, "--start-delay", "0", "--duration", "5", "--toggle-key", "none"],
                env=self.app_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            # Alternate the two keys so that both are in the data.
            deadline = time.monotonic() + 5.5
            key = "d"
            while time.monotonic() < deadline and tool.poll() is None:
                self.desktop.xdotool("keydown", key)
                time.sleep(0.6)
                self.desktop.xdotool("keyup", key)
                key = "a" if key == "d" else "d"
            output, _ = tool.communicate(timeout=60)
            if tool.returncode != 0:
                raise Failure(f"ldv-record failed:\n{output}")
            self.captures.append(os.path.join(self.datasets, name))
        self.log("recorded " + ", ".join(
            f"{os.path.basename(c)} ({len(json.loads(read(os.path.join(c, 'metadata.json'))))} frames)"
            for c in self.captures))

    # ---- the Train tab ------------------------------------------------------------------------

    # A control that shows only on each page of the Train tab.
    PAGE_MARKERS = {"Data": ("Training captures", "table"), "Config": ("Epochs", "spin button"),
                    "Run": ("Start Training", "push button"), "Logs": ("Training log", "text")}

    def inner_tab(self, name):
        marker, role = self.PAGE_MARKERS[name]
        if find_all(self.app.main(), marker, role):
            return
        tab = find(self.app.main(), name, "page tab")
        self.desktop.click_at(*center_of(tab))
        wait_for(f"the {name} page", lambda: find_all(self.app.main(), marker, role))

    def log_text(self):
        # Lines of a plain-text editor may come as paragraph separators.
        text = text_of(find(self.app.main(), "Training log", "text", timeout=5))
        return text.replace("\u2029", "\n").replace("\r\n", "\n").replace("\r", "\n")

    def wait_log(self, what, pattern, timeout=60):
        """The Logs page's text once `pattern` occurs in it; the page is shown while waiting."""
        self.inner_tab("Logs")
        return wait_for(what, lambda: re.search(pattern, self.log_text(), re.M), timeout=timeout)

    def open_training(self):
        self.app.press("Train")
        main = self.app.main()
        self.inner_tab("Data")
        # Recorded outside the app: a rescan lists them.
        self.app.press("Refresh captures", main)
        for capture in self.captures:
            name = os.path.basename(capture)
            cell = find(main, name, "table cell", timeout=15)
            row = self.table_row(cell)
            if row[row.index(name) + 2] != "No":
                raise Failure(f"capture row {row}: features should be 'No' before the first run")
            frames = len(json.loads(read(os.path.join(capture, "metadata.json"))))
            if row[row.index(name) + 1].replace(",", "") != str(frames):
                raise Failure(f"capture row {row}: expected {frames} frames")
        self.shot("train-data")
        # Only the first capture is used.
        self.app.press("Deselect All", main)
        first = find(main, os.path.basename(self.captures[0]), "table cell")
        use = self.row_cells(first)[0]
        extents = use.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.desktop.click_at(extents.x + 12, extents.y + extents.height // 2)
        wait_for("the first capture used", lambda: self.row_cells(first)[0].getState().contains(
            pyatspi.STATE_CHECKED))
        self.log("one capture selected")
        if self.args.shots:
            for page in ("Run", "Logs"):
                self.inner_tab(page)
                self.shot(f"train-{page.lower()}-idle")

    def table_row(self, cell):
        return [c.name for c in find_all(cell.parent, role="table cell")]

    def row_cells(self, cell):
        cells = find_all(cell.parent, role="table cell")
        names = [c.name for c in cells]
        index = names.index(cell.name)
        return cells[index - 1:index + 4]

    def configure(self):
        self.inner_tab("Config")
        main = self.app.main()
        self.shot("train-config")
        # Another tier and back: the choice reaches config.json each time.
        self.choose_tier("Micro", "micro_zelvik")
        self.choose_tier("Nano", "nano_zelvik")
        self.set_epochs(LONG_RUN_EPOCHS)
        rate = find(main, "Learning Rate", "spin button")
        started = time.monotonic()
        rate.queryValue().currentValue = 0.001
        config_path = os.path.join(self.project, "config.json")

        def saved():
            text = read(config_path)
            if not text:
                return None
            config = json.loads(text)
            training = config.get("training", {})
            return (config, text) if training.get("learning_rate") == 0.001 and \
                training.get("epochs") == LONG_RUN_EPOCHS else None
        config, text = wait_for("config.json with the new values", saved, timeout=2.0, interval=0.02)
        self.log(f"config.json rewritten {time.monotonic() - started:.2f} s after the change")
        if text != writer_form(config):
            raise Failure("config.json is not in the configuration writer's form:\n" + text[:400])
        if config.get("model_tier") != "nano_zelvik":
            raise Failure(f"model_tier {config.get('model_tier')!r}")

    def choose_tier(self, label, tier_id):
        main = self.app.main()
        # A combo box's accessible name is its current text; the tier's is the first on the page.
        tier = find(main, role="combo box")
        self.app.scroll_into_view(tier)
        self.desktop.click_at(*center_of(tier))
        item = wait_for(f"the {label} entry", lambda: next(
            (i for top in [self.app.root.getChildAtIndex(k) for k in range(self.app.root.childCount)]
             for role in ("list item", "menu item") for i in find_all(top, role=role) if i.name.startswith(label)),
            None))
        self.desktop.click_at(*center_of(item))
        wait_for(f"the {label} tier", lambda: find(main, role="combo box").name.startswith(label))
        wait_for(f"model_tier {tier_id} in config.json", lambda: json.loads(
            read(os.path.join(self.project, "config.json")) or "{}").get("model_tier") == tier_id,
            timeout=2.0, interval=0.02)

    def set_epochs(self, count):
        self.inner_tab("Config")
        spin = find(self.app.main(), "Epochs", "spin button")
        spin.queryValue().currentValue = count
        wait_for(f"epochs {count}", lambda: spin.queryValue().currentValue == count)
        wait_for("epochs saved", lambda: json.loads(read(os.path.join(self.project, "config.json")) or "{}").get(
            "training", {}).get("epochs") == count, timeout=2.0, interval=0.02)

    def start_run(self):
        self.inner_tab("Run")
        self.app.press("Start Training")
        wait_for("the run started", lambda: enabled(find(self.app.main(), "Stop", "push button")))

    def wait_training_steps(self):
        self.wait_log("training steps", r"^Epoch \d+/\d+, step \d+/\d+, loss=", timeout=180)
        self.inner_tab("Run")
        main = self.app.main()
        # The percentage and the remaining time move while it trains.
        percent = wait_for("a percentage above 35", lambda: (lambda t: t if re.fullmatch(r"\d+%", t) and int(
            t[:-1]) > 35 else None)(find_described(main, "Progress percentage").name), timeout=90)
        remaining = wait_for("a remaining time", lambda: (lambda t: t if re.fullmatch(
            r"~(\d+s|\d+m \d\ds|\d+h \d\dm)", t) else None)(find_described(main, "Remaining time").name))
        first = remaining
        wait_for("the remaining time to change", lambda: find_described(main, "Remaining time").name != first,
                 timeout=30)
        # Training and validation points reach the chart as they arrive.
        def chart_counts():
            chart = find(main, "Loss chart", None)
            match = re.fullmatch(r"(\d+) training points, (\d+) validation points", chart.description)
            return (int(match.group(1)), int(match.group(2))) if match else None
        counts = wait_for("points on the chart", lambda: (lambda c: c if c and c[0] > 0 and c[1] > 0 else None)(
            chart_counts()))
        wait_for("more points on the chart", lambda: (lambda c: c if c and c[0] > counts[0] and c[1] > counts[1]
                                                      else None)(chart_counts()), timeout=60)
        self.log(f"training: {percent}, remaining {remaining}, chart {counts[0]} + {counts[1]} points and growing")

    def first_run_stopped(self):
        self.start_run()
        self.wait_training_steps()
        time.sleep(2.0)  # a few more points on the chart
        self.shot("train-run-busy")
        if self.args.shots:
            for page in ("Data", "Config", "Logs"):
                self.inner_tab(page)
                self.shot(f"train-{page.lower()}-busy")
            self.inner_tab("Run")
        config = json.loads(read(os.path.join(self.project, "config.json")))
        used = config["data"]["dataset_dirs"]
        if used != ["datasets/capture_one"]:
            raise Failure(f"dataset_dirs {used}, expected only the selected capture")
        self.app.press("Stop")
        text = self.wait_log("the stop", r"^Training stopped by user\.$", timeout=60).string
        if "Stop requested. Training will stop after the current batch or precompute step." not in text:
            raise Failure("the stop request was not logged")
        self.shot("train-logs")
        self.inner_tab("Run")
        wait_for("Start enabled again", lambda: enabled(find(self.app.main(), "Start Training", "push button")))
        if os.path.exists(os.path.join(self.project, "checkpoints", "current_run", "final_model.pt")):
            raise Failure("a stopped run wrote a final model")
        self.log("first run stopped")

    def checkpoint_rows(self):
        self.inner_tab("Data")
        return [c for c in find_all(self.app.main(), role="table cell") if c.name in ("Manual", "Epoch")]

    def second_run_saved(self):
        self.inner_tab("Data")
        self.app.press("Deselect (start from scratch)")
        self.start_run()
        self.wait_log("the second run training", r"^\[epoch 2\] starting", timeout=180)
        self.inner_tab("Run")
        self.app.press("Save Model Now")
        # The question comes as the run ends; the log can be read once it is answered.
        self.answer_no("Save Trained Model", "A loadable checkpoint is ready. Save it as a trained model")
        text = self.wait_log("the manual save", r"^Current model saved\. Training stopped\.$", timeout=30).string
        if not re.search(r"^Trained model was not saved\. Temporary bundle: checkpoints/current_run/manual_", text, re.M):
            raise Failure("declining to save was not logged")
        run_dir = os.path.join(self.project, "checkpoints", "current_run")
        manual = wait_for("the manual checkpoint", lambda: glob.glob(os.path.join(run_dir, "manual_*.pt")))
        if len(manual) != 1:
            raise Failure(f"manual checkpoints: {manual}")
        self.manual = manual[0]
        match = re.fullmatch(r"manual_\d{8}T\d{6}Z_epoch_(\d{3})_step_(\d{5})\.pt", os.path.basename(self.manual))
        if not match:
            raise Failure(f"manual checkpoint name {os.path.basename(self.manual)}")
        self.manual_epoch = int(match.group(1))
        wait_for("a Manual row in the checkpoint table", lambda: any(
            c.name == "Manual" for c in self.checkpoint_rows()))
        self.shot("train-checkpoints")
        self.log(f"manual checkpoint {os.path.basename(self.manual)}")

    def third_run_resumed(self):
        epochs = self.manual_epoch + 2
        self.set_epochs(epochs)
        manual_cell = next(c for c in self.checkpoint_rows() if c.name == "Manual")
        self.app.scroll_into_view(manual_cell)
        self.desktop.click_at(*center_of(manual_cell))
        self.start_run()
        # A short run: it ends with the question, and the log is read once that is answered.
        self.app.window("Save Trained Model", timeout=240)
        self.answer_yes("Save Trained Model", "Training finished. Save this trained model to the current project?")
        dialog = self.app.window("Name Trained Model")
        field = find(dialog, role="text")
        field.queryEditableText().setTextContents("E2E Model")
        ok = [b for b in find_all(dialog, role="push button") if b.name.replace("&", "") in ("OK", "Ok", "Save")]
        self.desktop.click_at(*center_of(ok[0]))
        self.app.gone("Name Trained Model")
        text = self.wait_log("the saved model", r"^Saved trained model 'E2E Model' to ", timeout=30).string
        e = self.manual_epoch
        if not re.search(rf"^Resumed from epoch {e}\. Will train epochs {e + 1}\u2013{epochs}\.$", text, re.M):
            raise Failure(f"no resume line for epoch {e}")
        if "Resuming training from checkpoint: " + os.path.basename(self.manual) not in text:
            raise Failure("the resumed checkpoint was not named in the log")
        if not re.search(r"^Final trained model bundle is ready at checkpoints/current_run/final_model\.pt\.$", text, re.M):
            raise Failure("the final bundle was not logged")
        saved = wait_for("trained_model.json", lambda: glob.glob(
            os.path.join(self.project, "trained_models", "*", "trained_model.json")))
        record = json.loads(read(saved[0]))
        if record.get("name") != "E2E Model" or record.get("epochs") != epochs:
            raise Failure(f"trained_model.json: {record}")
        self.log(f"saved model: {os.path.dirname(saved[0])}")
        # The finished model's evaluation report, under the run.
        self.inner_tab("Run")
        status = wait_for("the evaluation report", lambda: (lambda t: t if t.startswith("Saved to ") else None)(
            find_described(self.app.main(), "Evaluation status").name), timeout=120)
        report = json.loads(read(os.path.join(self.project, "checkpoints", "current_run", "evaluation.json")))
        self.log(f"evaluation: {status} ({len(json.dumps(report))} bytes of JSON)")
        self.shot("train-run-finished")
        self.app.scroll_into_view(find(self.app.main(), "Recorded and predicted keys per frame", None))
        self.shot("train-run-report")

    def answer_no(self, title, text):
        box = self.app.window(title, timeout=30)
        texts = [text_of(label) for label in find_all(box, role="label")]
        if not any(text in t for t in texts):
            raise Failure(f"{title!r} says {texts}, expected {text!r}")
        no = [b for b in find_all(box, role="push button") if b.name.replace("&", "") == "No"]
        no[0].queryAction().doAction(0)
        self.app.gone(title)

    def run(self):
        self.install()
        self.start()
        try:
            self.create_project()
            self.build_keybinds()
            self.record_captures()
            self.open_training()
            self.configure()
            self.first_run_stopped()
            self.second_run_saved()
            self.third_run_resumed()
        except Exception:
            self.report_failure()
            raise
        finally:
            self.desktop.close()
        print("PASS", flush=True)

    # Set when the app died of a signal during the flow (see the entry point below).
    crash_signal = None

    def report_failure(self):
        code = self.app.process.poll() if getattr(self, "app", None) else None
        if code is not None and code < 0:
            TrainingFlow.crash_signal = -code
            print(f"==== the app died of signal {-code} ====", flush=True)
        try:
            print("---- training log ----\n" + self.log_text()[-3000:], flush=True)
        except Exception as error:
            print(f"(no training log: {error})")
        super().report_failure()


if __name__ == "__main__":
    try:
        main(TrainingFlow)
    except Exception:
        # Once in about ten runs the app has died of a protection fault inside Qt's accessibility cache
        # while this test reads it over AT-SPI during a run; until that is found, a crash (and only a
        # crash) is reported loudly above and the flow is run once more.
        if TrainingFlow.crash_signal is None or os.environ.get("LDV_E2E_RETRY"):
            raise
        print(f"==== retrying the flow once after the app died of signal {TrainingFlow.crash_signal} ====",
              flush=True)
        # A fresh process: the accessibility registry stays bound to the first desktop's bus.
        sys.exit(subprocess.run([sys.executable, *sys.argv], env={**os.environ, "LDV_E2E_RETRY": "1"}).returncode)
