"""A private desktop for driving the installed app as a user would.

Xvfb + openbox give real windows, XTest (through xdotool) gives real key presses, and the
accessibility bus gives the app's controls by role and name, the way a screen reader sees them.
Run the test under `dbus-run-session` so that the accessibility bus is private to it.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pyatspi


class Failure(AssertionError):
    pass


def wait_for(what, predicate, timeout=10.0, interval=0.05):
    """Polls until `predicate()` gives a true value and returns it; fails naming `what`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as error:  # the tree changes under us while windows come and go
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise Failure(f"timed out after {timeout:.1f} s waiting for {what}{detail}")
        time.sleep(interval)


class Desktop:
    WIDTH, HEIGHT = 1280, 800

    def __init__(self, scratch):
        self.scratch = scratch
        self.processes = []
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.WIDTH}x{self.HEIGHT}x24",
             "-noreset", "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as reader:
            number = reader.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ)
        self.env["DISPLAY"] = self.display
        self.env.pop("WAYLAND_DISPLAY", None)
        self.spawn(["openbox", "--sm-disable"], log="openbox.log")
        wait_for("the window manager", lambda: subprocess.run(
            ["wmctrl", "-m"], env=self.env, capture_output=True).returncode == 0)
        # The accessibility bus: Qt registers its widgets there when asked to.
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], log="at-spi.log")
        os.environ["DISPLAY"] = self.display  # pyatspi and xdotool talk to this display

    def spawn(self, argv, env=None, log=None):
        out = open(os.path.join(self.scratch, log), "wb") if log else subprocess.DEVNULL
        process = subprocess.Popen(argv, env=env or self.env, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.processes.append(process)
        return process

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True)

    def key(self, *keys):
        self.xdotool("key", "--delay", "40", *keys)

    def type_text(self, text):
        self.xdotool("type", "--delay", "40", text)

    def click_at(self, x, y, repeat=1):
        # No --sync: it waits for motion, and there is none when the pointer is already there.
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.05)
        self.xdotool("click", "--repeat", str(repeat), "--delay", "80", "1")

    def keys_down(self):
        """Keysym names of the keys the X server holds down now, whoever pressed them. (A window
        only hears the releases that happen while it has the focus; the server knows the truth.)"""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        x11.XKeycodeToKeysym.restype = ctypes.c_ulong
        x11.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
        x11.XKeysymToString.restype = ctypes.c_char_p
        x11.XKeysymToString.argtypes = [ctypes.c_ulong]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            raise Failure(f"cannot open {self.display}")
        try:
            keymap = ctypes.create_string_buffer(32)
            x11.XQueryKeymap(display, keymap)
            down = set()
            for code in range(8, 256):
                if keymap.raw[code // 8] >> (code % 8) & 1:
                    name = x11.XKeysymToString(x11.XKeycodeToKeysym(display, code, 0))
                    down.add(name.decode() if name else f"keycode {code}")
            return down
        finally:
            x11.XCloseDisplay(display)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], env=self.env, check=True)

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
        self.xvfb.terminate()
        self.xvfb.wait(timeout=5)


# ---- the accessibility tree -----------------------------------------------------------------

def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def descendants(root, include_hidden=False):
    """Every accessible below `root`, breadth first, skipping hidden subtrees."""
    queue = [root]
    while queue:
        node = queue.pop(0)
        try:
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:
            continue
        for child in children:
            if child is None:
                continue
            if include_hidden or showing(child):
                yield child
                queue.append(child)


def find_all(root, name=None, role=None, include_hidden=False):
    found = []
    for acc in descendants(root, include_hidden):
        try:
            if name is not None and acc.name != name:
                continue
            if role is not None and acc.getRoleName() != role:
                continue
        except Exception:
            continue
        found.append(acc)
    return found


def find_described(root, description, role="label", timeout=10.0):
    """A control by its accessible description: status lines keep their text as their name."""
    def lookup():
        for acc in descendants(root):
            try:
                if acc.description == description and (role is None or acc.getRoleName() == role):
                    return acc
            except Exception:
                continue
        return None
    return wait_for(f"{role} described as {description!r}", lookup, timeout)


def find(root, name=None, role=None, timeout=10.0, index=0):
    what = f"{role or 'control'} named {name!r}" if name is not None else f"a {role}"
    return wait_for(what, lambda: (lambda items: items[index] if len(items) > index else None)(
        find_all(root, name, role)), timeout)


class App:
    """The running app as its accessible tree."""

    def __init__(self, desktop, argv, env, log="app.log"):
        self.desktop = desktop
        self.process = desktop.spawn(argv, env=env, log=log)
        self.root = wait_for("the app on the accessibility bus", self._find_app, timeout=60)

    def _find_app(self):
        if self.process.poll() is not None:
            raise Failure(f"the app exited with {self.process.returncode}")
        registry = pyatspi.Registry.getDesktop(0)
        for i in range(registry.childCount):
            app = registry.getChildAtIndex(i)
            if app is not None and app.name == "Ludovane" and app.childCount > 0:
                return app
        return None

    def window(self, title, timeout=10.0):
        """A top-level window or dialog of the app by its title."""
        def lookup():
            for i in range(self.root.childCount):
                top = self.root.getChildAtIndex(i)
                if top is not None and top.name == title and showing(top):
                    return top
            return None
        return wait_for(f"window {title!r}", lookup, timeout)

    def gone(self, title, timeout=10.0):
        def closed():
            for i in range(self.root.childCount):
                top = self.root.getChildAtIndex(i)
                if top is not None and top.name == title and showing(top):
                    return False
            return True
        wait_for(f"window {title!r} to close", closed, timeout)

    def main(self):
        return self.window("Ludovane")

    CLICKABLE = ("push button", "check box", "toggle button")

    def press(self, name, root=None, role=None, index=0):
        """Presses the button (or checkable button) named `name`."""
        def lookup():
            items = [acc for acc in find_all(root or self.main(), name, role)
                     if role is not None or acc.getRoleName() in self.CLICKABLE]
            return items[index] if len(items) > index else None
        control = wait_for(f"button {name!r}", lookup)
        wait_for(f"{name!r} to be enabled", lambda: control.getState().contains(pyatspi.STATE_ENABLED))
        # A real click, as a user makes it: a checkable button's accessible action only toggles it,
        # and an action that opens a modal dialog does not answer until the dialog closes.
        self.scroll_into_view(control)
        self.desktop.click_at(*center_of(control))
        return control

    # The app's own header covers the top of the screen above the scrolling page.
    PAGE_TOP = 100

    def scroll_into_view(self, control, margin=10):
        """Turns the mouse wheel over the page until `control` is on the screen, below the header."""
        last_y = None
        for _ in range(40):
            extents = control.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if extents.y + extents.height > self.desktop.HEIGHT - margin:
                wheel = "5"
            elif extents.y < self.PAGE_TOP and extents.y != last_y:
                wheel = "4"  # (a control that does not move with the wheel is not on a page)
            else:
                return
            last_y = extents.y
            # Over the app's page, left of where the tests put the game window.
            self.desktop.xdotool("mousemove", "420", str(self.desktop.HEIGHT // 2))
            self.desktop.xdotool("click", wheel)
            time.sleep(0.05)
        raise Failure(f"could not scroll {control.name!r} into view")


def dump(root, limit=400):
    """The showing controls under `root` as "role 'name'" lines, for failure reports."""
    lines = []
    for acc in descendants(root):
        try:
            lines.append(f"{acc.getRoleName()} {acc.name!r}")
        except Exception:
            continue
        if len(lines) >= limit:
            break
    return "\n".join(lines)


def text_of(acc):
    try:
        return acc.queryText().getText(0, -1)
    except NotImplementedError:
        return acc.name


def center_of(acc):
    extents = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def enabled(acc):
    return acc.getState().contains(pyatspi.STATE_ENABLED)


def scratch_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
