#!/usr/bin/env python3
"""Play quality: how well a model trained on a scripted player's recording plays the test game.

    bench/quality_bench.py [--build build] [--tier nano_zelvik] [--seconds 180] [--seeds 3]
                           [--challenges follow,memory,pulse] [--play-seconds 30] [--epochs N]
                           [--set SECTION.KEY=JSON]... [--pace training|fast] [--keep] [--recordings DIR]

For each challenge and seed, on a private X display (Xvfb + openbox): a scripted player with a
human reaction time (150-250 ms, seeded) plays the test game while ldv-record records it; ldv-train
trains the tier on that recording with the app's standard settings (--epochs and --set change them)
and ldv-play plays its best model (the best epoch's weights) on a fresh game (another seed); the game's own
score is read from its log (the first --idle-seconds of that game are left alone, for what doing
nothing scores). ldv-eval then scores the model against the recording's validation tail (ldv-train
writes no evaluation report of its own). The table gives the share of right frames for doing
nothing, the scripted player and the agent, agent / scripted, the training time (the whole ldv-train
run, feature shards included) and the play frame rate; per-key precision / recall / F1 follow; with
several seeds, mean +- standard deviation.

The display's key repeat is off, so a held key stays down without release/press pairs.
The backbone is the seeded stand-in the pipeline tests use (ldv_test_hub_cache), so the figures
compare models and settings with one another, not with a real backbone. Runs one training at a time.
"""
import argparse
import ctypes
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# Must match CUE_SECONDS and HOLD_SECONDS of tests/support/test_game/test_game_scene.h.
CUE_SECONDS = 0.3
HOLD_SECONDS = 1.0

DEFAULT_TRAINING = Path(__file__).resolve().parent.parent / "models" / "v1" / "training" / "default_training.json"

# Seconds between target moves (follow), quiet gap between cues (memory), pulse period (pulse).
CHALLENGE_SECONDS = {"follow": 1.5, "memory": 1.3, "pulse": 1.0}


def keybinds_for(challenge):
    def key(name, vk, label, tap=False):
        entry = {"name": name, "type": "keyboard", "code": {"vk": vk, "label": label, "platform": "linux"}}
        if tap:
            entry["tap_event"] = True
        return entry

    if challenge == "pulse":
        return [{"section_name": "Boost", "keys": [key("Boost", 0x20, "Key.space", tap=True)]}]
    return [{"section_name": "Move", "keys": [key("Right", 0x64, "d"), key("Left", 0x61, "a")]}]


class XTest:
    """Key presses and focus through libXtst, as the pipeline tests send them."""

    def __init__(self, display_name):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.x.XAutoRepeatOff.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError("cannot open X display " + display_name)
        # The server's key repeat turns a held key into release/press pairs a frame apart, which the
        # follow score counts as let go; without it the scores measure the player, not the repeat rate.
        self.x.XAutoRepeatOff(self.display)
        self.x.XSync(self.display, 0)
        self.down = set()
        self.lock = threading.Lock()

    def focus(self, window):
        self.x.XRaiseWindow(self.display, window)
        self.x.XSetInputFocus(self.display, window, 2, 0)  # RevertToParent, CurrentTime
        self.x.XSync(self.display, 0)

    def key(self, name, down):
        with self.lock:
            code = self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(name.encode()))
            self.xtst.XTestFakeKeyEvent(self.display, code, 1 if down else 0, 0)
            self.x.XSync(self.display, 0)
            (self.down.add if down else self.down.discard)(name)

    def release_all(self):
        for name in list(self.down):
            self.key(name, False)

    def close(self):
        self.release_all()
        self.x.XCloseDisplay(self.display)


class Display:
    """Xvfb on a free display number with openbox, and private HOME / XDG directories."""

    def __init__(self, scratch):
        self.scratch = scratch
        for number in range(140, 200):
            if not Path(f"/tmp/.X{number}-lock").exists() and not Path(f"/tmp/.X11-unix/X{number}").exists():
                break
        self.name = f":{number}"
        self.env = dict(os.environ)
        self.env.update({"DISPLAY": self.name, "HOME": str(scratch / "home"), "XDG_CONFIG_HOME": str(scratch / "config"),
                         "XDG_CACHE_HOME": str(scratch / "cache"), "XDG_DATA_HOME": str(scratch / "data"),
                         "XDG_RUNTIME_DIR": str(scratch / "runtime")})
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
            Path(self.env[key]).mkdir(parents=True, exist_ok=True)
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.server = subprocess.Popen(["Xvfb", self.name, "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                                       stdout=subprocess.DEVNULL, stderr=open(scratch / "xvfb.log", "w"))
        deadline = time.monotonic() + 20
        while not Path(f"/tmp/.X11-unix/X{number}").exists():
            if time.monotonic() > deadline or self.server.poll() is not None:
                raise RuntimeError("Xvfb did not start on " + self.name)
            time.sleep(0.1)
        self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=open(scratch / "openbox.log", "w"))
        while subprocess.run(["wmctrl", "-m"], env=self.env, capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("openbox did not start on " + self.name)
            time.sleep(0.2)

    def close(self):
        for process in (self.wm, self.server):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


class Game:
    def __init__(self, build, display, log, challenge, seed):
        self.log = log
        self.process = subprocess.Popen(
            [str(build / "tests" / "ldv_test_game"), "--display", display.name, "--log", str(log), "--challenge",
             str(CHALLENGE_SECONDS[challenge]), "--mode", challenge, "--seed", str(seed)],
            env=display.env, stdout=subprocess.DEVNULL, stderr=open(str(log) + ".stderr", "w"))
        deadline = time.monotonic() + 20
        self.window = None
        while self.window is None:
            for _, text in self.events():
                if text.startswith("ready window="):
                    self.window = int(text.split()[1].split("=")[1], 16)
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the test game did not come up")
            time.sleep(0.05)

    def events(self):
        try:
            data = self.log.read_text()
        except FileNotFoundError:
            return []
        out = []
        for line in data.split("\n")[:-1]:  # the last piece may still be being written
            stamp, _, text = line.partition(" ")
            out.append((float(stamp), text))
        return out

    def score(self, after=0.0, before=float("inf")):
        """(frames, correct, pulses, hits) the game counted between two times of its log clock."""
        first = (0, 0, 0, 0)
        last = None
        for stamp, text in self.events():
            match = re.match(r"challenge frames=(\d+) correct=(\d+)(?: pulses=(\d+) hits=(\d+))?", text)
            if not match:
                continue
            figures = tuple(int(group or 0) for group in match.groups())
            if stamp < after:
                first = figures
            elif stamp <= before:
                last = figures
        if last is None:
            return 0, 0, 0, 0
        return tuple(b - a for a, b in zip(first, last))

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class ScriptedPlayer:
    """Answers the game's cues as its log reports them, each after a human reaction time."""

    def __init__(self, game, xtest, challenge, seed):
        self.game, self.xtest, self.challenge = game, xtest, challenge
        self.random = random.Random(seed)
        self.pending = []  # (due time, key, down), sorted by time

    def reaction(self):
        return self.random.uniform(0.150, 0.250)

    def schedule(self, due, key, down):
        self.pending.append((due, key, down))
        self.pending.sort(key=lambda item: item[0])

    def on_event(self, stamp, text):
        now = time.monotonic()
        if self.challenge == "follow" and text.startswith("target side="):
            key = "a" if text.endswith("left") else "d"
            other = "d" if key == "a" else "a"
            due = now + self.reaction()
            self.schedule(due, other, False)
            self.schedule(due, key, True)
        elif self.challenge == "memory" and text.startswith("cue side="):
            key = "a" if text.endswith("left") else "d"
            self.schedule(now + self.reaction(), key, True)
            # Released by the player's own sense of time: the hold span from when the cue was seen.
            self.schedule(stamp + CUE_SECONDS + HOLD_SECONDS + self.reaction(), key, False)
        elif self.challenge == "pulse" and text == "pulse":
            due = now + self.reaction()
            self.schedule(due, "space", True)
            self.schedule(due + self.random.uniform(0.06, 0.12), "space", False)

    def play(self, seconds):
        end = time.monotonic() + seconds
        events = self.game.events()
        seen = len(events)
        # The game may have placed its first target before the player began to watch.
        targets = [(stamp, text) for stamp, text in events if text.startswith("target side=")]
        if self.challenge == "follow" and targets:
            self.on_event(*targets[-1])
        while time.monotonic() < end:
            events = self.game.events()
            for stamp, text in events[seen:]:
                self.on_event(stamp, text)
            seen = len(events)
            now = time.monotonic()
            while self.pending and self.pending[0][0] <= now:
                _, key, down = self.pending.pop(0)
                self.xtest.key(key, down)
            time.sleep(0.005)
        self.pending.clear()
        self.xtest.release_all()


def run_tool(argv, env, output, timeout):
    with open(output, "w") as out:
        return subprocess.run(argv, env=env, stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode


def per_key_figures(report):
    """Short per-key text from an ldv-eval JSON report, whatever its exact nesting."""
    found = []

    def walk(node, path):
        if isinstance(node, dict):
            name = node.get("name") or node.get("key")
            metrics = {k: v for k, v in node.items() if k in ("f1", "precision", "recall", "accuracy", "auc")
                       and isinstance(v, (int, float))}
            if name and metrics:
                found.append((str(name), metrics))
                return
            for key, value in node.items():
                walk(value, path + [key])
        elif isinstance(node, list):
            for value in node:
                walk(value, path)

    walk(report, [])
    parts = []
    for name, metrics in found:
        shown = " ".join(f"{k}={v:.2f}" for k, v in metrics.items())
        parts.append(f"{name}: {shown}")
    return "; ".join(parts)


def one_run(args, display, xtest, work, hub_env, challenge, seed):
    build = args.build
    project = work / f"{challenge}_{seed}"
    project.mkdir(parents=True)
    (project / "keybinds.json").write_text(json.dumps(keybinds_for(challenge), indent=2))
    tool_env = dict(display.env)
    tool_env.update(hub_env)
    result = {"challenge": challenge, "seed": seed}
    dataset = project / "datasets" / "scripted"

    # Record the scripted player, or take an earlier run's recording (to compare settings on the same data).
    earlier = args.recordings / f"{challenge}_{seed}" if args.recordings else None
    if earlier and (earlier / "scripted.json").exists():
        shutil.copytree(earlier / "datasets" / "scripted", dataset)
        result.update(json.loads((earlier / "scripted.json").read_text()))
    else:
        record(args, display, xtest, project, tool_env, challenge, seed, result)
        (project / "scripted.json").write_text(json.dumps(
            {"scripted": result["scripted"], "scripted_hits": result["scripted_hits"]}))
    train_and_play(args, display, xtest, project, tool_env, challenge, seed, result)
    return result


def record(args, display, xtest, project, tool_env, challenge, seed, result):
    build = args.build
    game = Game(build, display, project / "record_game.log", challenge, seed)
    try:
        xtest.focus(game.window)
        record_out = project / "record.out"
        recorder = subprocess.Popen(
            [str(build / "bin" / "ldv-record"), str(project), "--window-id", f"0x{game.window:08x}", "--name",
             "scripted", "--start-delay", "0", "--memory-interval", "0", "--fps", str(args.fps), "--duration",
             str(args.seconds)], env=tool_env, stdout=open(record_out, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while "Capture backend:" not in record_out.read_text():
            if time.monotonic() > deadline or recorder.poll() is not None:
                raise RuntimeError("ldv-record did not start:\n" + record_out.read_text())
            time.sleep(0.05)
        started = time.monotonic()
        ScriptedPlayer(game, xtest, challenge, seed).play(args.seconds)
        if recorder.wait(args.seconds + 120) != 0:
            raise RuntimeError("ldv-record failed:\n" + record_out.read_text())
        frames, correct, pulses, hits = game.score(started, started + args.seconds)
        result["scripted"] = correct / frames if frames else float("nan")
        result["scripted_hits"] = hits / pulses if pulses else float("nan")
    finally:
        game.stop()


def training_config(args, project):
    """The app's standard training settings for the tier, with the benchmark's --epochs and --set on top."""
    training = json.loads(DEFAULT_TRAINING.read_text())
    training.update({"checkpoint_dir": str(project / "checkpoints"), "validation_interval_steps": 0})
    if args.epochs:
        training["epochs"] = args.epochs
    config = {"model_version": "v1", "model_tier": args.tier, "keybinds_json": str(project / "keybinds.json"),
              "data": {"dataset_dirs": [str(project / "datasets" / "scripted")]}, "model": {}, "training": training}
    for assignment in args.set:
        name, _, text = assignment.partition("=")
        section, _, key = name.partition(".")
        if section not in ("data", "model", "training") or not key or not text:
            raise SystemExit(f"--set expects data|model|training.KEY=VALUE, got {assignment!r}")
        config[section][key] = json.loads(text)
    return config


def train_and_play(args, display, xtest, project, tool_env, challenge, seed, result):
    build = args.build
    checkpoints = project / "checkpoints"
    config = training_config(args, project)
    (project / "train_config.json").write_text(json.dumps(config, indent=2))
    began = time.monotonic()
    status = run_tool([str(build / "bin" / "ldv-train"), "--config", str(project / "train_config.json")], tool_env,
                      project / "train.out", 3600)
    result["train_seconds"] = time.monotonic() - began
    if status != 0:
        raise RuntimeError("ldv-train failed:\n" + (project / "train.out").read_text()[-3000:])
    # What ldv-train leaves to play: the best epoch's weights (the last epoch's without validation).
    model = checkpoints / "best_model.pt"
    if not model.exists():
        model = max(checkpoints.glob("epoch_*.pt"))
    train_text = (project / "train.out").read_text()
    best = re.search(r"best epoch:? *(\d+)", train_text, re.IGNORECASE)
    result["best_epoch"] = int(best.group(1)) if best else None

    # Evaluate against the recording's validation tail.
    if args.eval:
        status = run_tool([str(build / "bin" / "ldv-eval"), "--model", str(model), "--dataset",
                           str(project / "datasets" / "scripted"), "--json", str(project / "eval.json")], tool_env,
                          project / "eval.out", 1800)
        result["eval"] = per_key_figures(json.loads((project / "eval.json").read_text())) if status == 0 else \
            "ldv-eval failed (see eval.out)"

    # Play a game the model has not seen.
    game = Game(build, display, project / "play_game.log", challenge, seed + 1000)
    try:
        xtest.focus(game.window)
        # What holding nothing scores in this game: the floor the agent must rise above.
        quiet = time.monotonic()
        time.sleep(args.idle_seconds)
        frames, correct, _, _ = game.score(quiet)
        result["idle"] = correct / frames if frames else float("nan")
        play_out = project / "play.out"
        player = subprocess.Popen(
            [str(build / "bin" / "ldv-play"), "--model", str(model), "--window-id", f"0x{game.window:08x}",
             "--countdown", "1", "--duration", str(args.play_seconds), "--pace", args.pace], env=tool_env,
            stdout=open(play_out, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 180
        while "Inference active on" not in play_out.read_text():
            if time.monotonic() > deadline or player.poll() is not None:
                raise RuntimeError("ldv-play did not start:\n" + play_out.read_text())
            time.sleep(0.05)
        active = time.monotonic()
        if player.wait(args.play_seconds + 120) != 0:
            raise RuntimeError("ldv-play failed:\n" + play_out.read_text())
        frames, correct, pulses, hits = game.score(active)
        result["agent"] = correct / frames if frames else float("nan")
        result["agent_hits"] = hits / pulses if pulses else float("nan")
        match = re.search(r"\[play\] [^(]*\(([\d.]+)", play_out.read_text())
        result["play_fps"] = float(match.group(1)) if match else float("nan")
    finally:
        game.stop()
        xtest.release_all()


def spread(values):
    values = [v for v in values if v == v]
    if not values:
        return "n/a"
    if len(values) == 1:
        return f"{values[0]:.3f}"
    return f"{statistics.mean(values):.3f} +- {statistics.stdev(values):.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=Path(__file__).resolve().parent.parent / "build")
    parser.add_argument("--tier", default="nano_zelvik")
    parser.add_argument("--seconds", type=float, default=180, help="recording length per run")
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--challenges", default="follow,memory,pulse")
    parser.add_argument("--play-seconds", type=float, default=30)
    parser.add_argument("--epochs", type=int, default=0, help="override the standard number of epochs")
    parser.add_argument("--set", action="append", default=[], metavar="SECTION.KEY=JSON",
                        help="override one training setting, e.g. data.context_len=16 (repeatable)")
    parser.add_argument("--pace", choices=("training", "fast"), default="training", help="ldv-play's pacing")
    parser.add_argument("--recordings", type=Path,
                        help="a kept work directory whose recordings (and scripted scores) to train on again")
    parser.add_argument("--fps", type=int, default=10)
    parser.add_argument("--idle-seconds", type=float, default=10,
                        help="seconds of the play game left alone first, for the do-nothing score")
    parser.add_argument("--no-eval", dest="eval", action="store_false", help="skip ldv-eval")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    args.build = args.build.resolve()
    if not args.tier.endswith("_zelvik"):
        args.tier += "_zelvik"
    challenges = [c.strip() for c in args.challenges.split(",") if c.strip()]
    for challenge in challenges:
        if challenge not in CHALLENGE_SECONDS:
            parser.error(f"unknown challenge {challenge!r}")

    work = Path(tempfile.mkdtemp(prefix="ldv_quality_bench_"))
    print(f"work directory: {work}", flush=True)
    display = xtest = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        cache = work / "hub_cache"
        if subprocess.run([str(args.build / "tests" / "ldv_test_hub_cache"), str(cache)]).returncode != 0:
            raise RuntimeError("ldv_test_hub_cache failed")
        hub_env = {"HF_HUB_CACHE": str(cache), "HF_HOME": str(work / "hf_home"), "HF_HUB_OFFLINE": "1",
                   "OMP_WAIT_POLICY": "PASSIVE"}
        display = Display(work / "display")
        xtest = XTest(display.name)
        results = {}
        for challenge in challenges:
            for seed in range(1, args.seeds + 1):
                print(f"[{challenge} seed {seed}] recording {args.seconds:.0f} s, training {args.tier}, "
                      f"playing {args.play_seconds:.0f} s", flush=True)
                run = one_run(args, display, xtest, work, hub_env, challenge, seed)
                hits = (f"  pulses answered: scripted {run['scripted_hits']:.2f} agent {run['agent_hits']:.2f}"
                        if challenge == "pulse" else "")
                print(f"[{challenge} seed {seed}] idle {run['idle']:.3f}  scripted {run['scripted']:.3f}  "
                      f"agent {run['agent']:.3f}{hits}  "
                      f"train {run['train_seconds']:.0f} s (best epoch {run['best_epoch']})  play {run['play_fps']:.1f} fps"
                      + (f"\n    eval: {run['eval']}" if run.get("eval") else ""), flush=True)
                results.setdefault(challenge, []).append(run)

        print()
        epochs = args.epochs or json.loads(DEFAULT_TRAINING.read_text())["epochs"]
        print(f"tier {args.tier}, {args.seconds:.0f} s recorded at {args.fps} fps, {epochs} epochs, "
              f"{args.play_seconds:.0f} s of play ({args.pace} pace), {args.seeds} seed(s)"
              + "".join(f", {item}" for item in args.set))
        header = (f"{'challenge':<10} {'idle':>16} {'scripted':>16} {'agent':>16} {'agent/scripted':>16} "
                  f"{'train s':>14} {'play fps':>12}")
        print(header)
        print("-" * len(header))
        for challenge, runs in results.items():
            ratio = [r["agent"] / r["scripted"] if r["scripted"] else float("nan") for r in runs]
            print(f"{challenge:<10} {spread([r['idle'] for r in runs]):>16} {spread([r['scripted'] for r in runs]):>16} "
                  f"{spread([r['agent'] for r in runs]):>16} "
                  f"{spread(ratio):>16} {spread([r['train_seconds'] for r in runs]):>14} "
                  f"{spread([r['play_fps'] for r in runs]):>12}")
        if "pulse" in results:
            runs = results["pulse"]
            print(f"pulse: share of pulses answered within the window: scripted "
                  f"{spread([r['scripted_hits'] for r in runs])}, agent {spread([r['agent_hits'] for r in runs])}")
        for challenge, runs in results.items():
            for run in runs:
                if run.get("eval"):
                    print(f"eval {challenge} seed {run['seed']}: {run['eval']}")
    finally:
        if xtest:
            xtest.close()
        if display:
            display.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
