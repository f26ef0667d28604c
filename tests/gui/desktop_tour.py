#!/usr/bin/env python3
"""The desktop program under a real X server and window manager, driven by
the keyboard as a user would: adds a long path through the Open dialog,
clears it, opens the About box, the settings dialog on each page, a message
box and the progress window of a real run, and checks that every window is
on screen, over the main window, and that the program stays responsive.
With --shots it also saves a picture of each window, frame included.

Run it inside an X server of its own (xvfb-run); it starts openbox itself.
Exit status: 0 passed, 1 a check failed, 77 a tool it needs is missing.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MAIN_CAPTION = "Tessaly Lockvane - Encryption Archive"
ABOUT_CAPTION = "Tessaly Lockvane - About"
SETTINGS_CAPTION = "Lockvane - Settings"
PROGRESS_CAPTION = "Lockvane - Encrypting"
APPLICATION_CAPTION = "Lockvane"
SAVE_CAPTION = "Confirm the file name for the Encryption Archive"
ADD_FOLDER_CAPTION = "Select a folder to encrypt "


class TourFailed(Exception):
    pass


def run(*args, check=True):
    result = subprocess.run(args, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise TourFailed(f"{' '.join(args)}: {result.stderr.strip()}")
    return result.stdout


def xdotool(*args, check=True):
    return run("xdotool", *args, check=check)


def key(*keys):
    xdotool("key", "--clearmodifiers", "--delay", "60", *keys)
    time.sleep(0.2)


def type_text(text):
    xdotool("type", "--delay", "15", text)
    time.sleep(0.2)


def find_windows(caption, pid=None):
    args = ["search", "--all", "--onlyvisible"]
    if pid is not None:
        args += ["--pid", str(pid)]
    args += ["--name", "^" + re.escape(caption) + "$"]
    out = xdotool(*args, check=False)
    return [w for w in out.split() if w]


def wait_window(caption, pid=None, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = find_windows(caption, pid)
        if found:
            time.sleep(0.4)  # let the window manager place and the program paint it
            return found[-1]
        time.sleep(0.1)
    raise TourFailed(f'window "{caption}" did not appear within {timeout:.0f} s')


def wait_gone(caption, pid=None, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not find_windows(caption, pid):
            return
        time.sleep(0.1)
    still = [f"{w} {run('xwininfo', '-id', w, check=False).count('IsViewable')}" for w in find_windows(caption, pid)]
    raise TourFailed(f'window "{caption}" did not close within {timeout:.0f} s: {still}')


def frame_rect(window):
    """The window's rectangle on the screen with its frame: x, y, w, h."""
    info = run("xwininfo", "-id", window)

    def field(name):
        return int(re.search(name + r":\s+(-?\d+)", info).group(1))

    x, y = field("Absolute upper-left X"), field("Absolute upper-left Y")
    w, h = field("Width"), field("Height")
    left = right = top = bottom = 0
    extents = run("xprop", "-id", window, "_NET_FRAME_EXTENTS", check=False)
    m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", extents)
    if m:
        left, right, top, bottom = (int(v) for v in m.groups())
    return x - left, y - top, w + left + right, h + top + bottom


def screen_size():
    out = run("xdpyinfo")
    m = re.search(r"dimensions:\s+(\d+)x(\d+)", out)
    return int(m.group(1)), int(m.group(2))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Tour:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="lockvane-tour.")
        os.chmod(self.work, 0o700)
        self.checks = 0
        self.program = None
        self.wm = None

    def check(self, condition, what):
        self.checks += 1
        if not condition:
            raise TourFailed(what)

    def shot(self, name, window):
        if not self.args.shots:
            return
        x, y, w, h = frame_rect(window)
        sw, sh = screen_size()
        x, y = max(0, x), max(0, y)
        w, h = min(w, sw - x), min(h, sh - y)
        os.makedirs(self.args.shots, exist_ok=True)
        run(self.args.grab, os.path.join(self.args.shots, name + ".png"), str(x), str(y), str(w), str(h))

    def expect_placed(self, window, what, over=None):
        """On screen with its title bar, and centred over `over` if given."""
        x, y, w, h = frame_rect(window)
        sw, sh = screen_size()
        self.check(x >= 0 and y >= 0 and x + w <= sw and y + h <= sh,
                   f"{what} is not wholly on screen: {x},{y} {w}x{h} on {sw}x{sh}")
        if over is not None:
            ox, oy, ow, oh = frame_rect(over)
            cx, cy = x + w / 2, y + h / 2
            self.check(ox <= cx <= ox + ow and oy <= cy <= oy + oh,
                       f"{what} at {x},{y} {w}x{h} is not over the main window at {ox},{oy} {ow}x{oh}")

    def expect_responsive(self, what):
        """The program idles, and a window it is asked for still appears."""
        time.sleep(0.5)
        before = cpu_seconds(self.program.pid)
        time.sleep(1.5)
        used = cpu_seconds(self.program.pid) - before
        self.check(used < 0.5, f"after {what} the program kept the processor busy ({used:.2f} s of 1.5 s)")
        key("F1")
        about = wait_window(ABOUT_CAPTION, self.program.pid, timeout=5)
        self.expect_placed(about, "the About box", over=self.main)
        key("Escape")
        wait_gone(ABOUT_CAPTION, self.program.pid)

    def start_wm(self):
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False):
                return
            time.sleep(0.1)
        raise TourFailed("openbox did not start")

    def start_program(self, *extra):
        env = dict(os.environ)
        env.update({
            "QT_QPA_PLATFORM": "xcb",
            "XDG_RUNTIME_DIR": self.work,
            "LOCKVANE_REGISTRY": os.path.join(self.work, "registry"),
            "QT_SCALE_FACTOR": str(self.args.scale),
            "QT_LOGGING_RULES": "qt.qpa.*=false",
        })
        # Started in its own folder, so the file dialogs show nothing else.
        return subprocess.Popen([os.path.abspath(self.args.program), *extra], env=env, cwd=self.work,
                                stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.work, "program.log"), "ab"))

    def add_through_dialog(self, path, folder=False):
        # From the passphrase field: "add folders to list", then "Add to List".
        key(*(["Tab"] if folder else ["Tab", "Tab"]), "space")
        caption = ADD_FOLDER_CAPTION if folder else "Open"
        dialog = wait_window(caption, self.program.pid)
        self.expect_placed(dialog, f'the "{caption}" dialog', over=self.main)
        self.shot("add-folder-dialog" if folder else "open-dialog", dialog)
        type_text(path)
        key("Return")
        wait_gone(caption, self.program.pid)

    def tour(self):
        a = self.args
        long_dir = os.path.join(self.work, "documents", "projects-2026", "quarterly-reports")
        os.makedirs(long_dir)
        long_file = os.path.join(long_dir, "summary-of-the-final-figures-v3.txt")
        with open(long_file, "w") as f:
            f.write("figures\n")
        self.check(len(long_file) >= 80, "the long path is not long")
        # Enough data that a run takes a few seconds, in files of a few MB.
        sample = os.path.join(self.work, "sample-folder")
        os.makedirs(sample)
        for i in range(a.sample_files):
            with open(os.path.join(sample, f"part-{i:02}.bin"), "wb") as f:
                f.write(os.urandom(5 << 20))
        out = os.path.join(self.work, "out")
        os.makedirs(out)

        self.start_wm()
        self.program = self.start_program()
        self.main = wait_window(MAIN_CAPTION, self.program.pid)
        self.expect_placed(self.main, "the main window")
        self.shot("main-window", self.main)

        # A path wider than the list, then Clear: the program must go idle.
        self.add_through_dialog(long_file)
        self.shot("main-window-long-entry", self.main)
        key("alt+c")
        self.expect_responsive("Clear with a long entry listed")

        key("F1")
        about = wait_window(ABOUT_CAPTION, self.program.pid)
        self.shot("about-box", about)
        key("Escape")
        wait_gone(ABOUT_CAPTION, self.program.pid)

        # The settings dialog on each of its pages.
        key("alt+f")
        key("s")
        settings = wait_window(SETTINGS_CAPTION, self.program.pid)
        self.expect_placed(settings, "the settings dialog", over=self.main)
        for page in ("passphrase", "ftp", "split"):
            self.shot(f"settings-{page}", settings)
            key("ctrl+Tab")
        key("Escape")
        wait_gone(SETTINGS_CAPTION, self.program.pid)

        # A message box: Encrypt with nothing filled in.
        key("alt+e")
        box = wait_window("Encryption", self.program.pid)
        self.expect_placed(box, "the message box", over=self.main)
        self.shot("message-box", box)
        key("Return")
        wait_gone("Encryption", self.program.pid)

        # A real run to its end: the success box offers the archive's folder.
        # The message box left the focus in the passphrase field.
        type_text("correct horse battery")
        self.add_through_dialog(sample, folder=True)
        key("Tab", "Tab", "Tab")  # from "add folders to list" past the list to the destination
        type_text(out)
        key("alt+e")
        save = wait_window(SAVE_CAPTION, self.program.pid)
        self.expect_placed(save, "the save dialog", over=self.main)
        self.shot("save-dialog", save)
        key("Return")
        progress = wait_window(PROGRESS_CAPTION, self.program.pid, timeout=30)
        self.expect_placed(progress, "the progress window", over=self.main)
        self.shot("progress-window", progress)
        done = wait_window(APPLICATION_CAPTION, self.program.pid, timeout=120)
        self.expect_placed(done, "the success box", over=self.main)
        self.shot("success-box", done)
        key("Return")
        wait_gone(APPLICATION_CAPTION, self.program.pid)
        self.check(os.listdir(out) == ["EncryptionArchive.exe"], f"the run left {os.listdir(out)}")
        os.remove(os.path.join(out, "EncryptionArchive.exe"))

        # The same run again, cancelled in the progress window: it stops,
        # says nothing of success and leaves nothing behind.
        xdotool("windowactivate", "--sync", self.main, check=False)
        key("alt+e")
        wait_window(SAVE_CAPTION, self.program.pid)
        key("Return")
        wait_window(PROGRESS_CAPTION, self.program.pid, timeout=30)
        key("Escape")
        wait_gone(PROGRESS_CAPTION, self.program.pid, timeout=60)
        time.sleep(0.5)
        self.check(not find_windows(APPLICATION_CAPTION, self.program.pid), "a cancelled run ended in a message")
        self.check(not os.listdir(out), f"a cancelled run left {os.listdir(out)} behind")
        self.expect_responsive("a cancelled run")

        # Ctrl+Q ends the program.
        xdotool("windowactivate", "--sync", self.main, check=False)
        key("ctrl+q")
        try:
            code = self.program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise TourFailed("Ctrl+Q did not end the program")
        self.check(code == 0, f"the program ended with status {code}")

        # Started minimised: the window is iconic (this desktop has no
        # notification area), and a second start brings it back.
        minimized = self.start_program("--minimized")
        self.program = minimized
        time.sleep(3)
        self.check(minimized.poll() is None, "the program started minimised ended")
        self.check(not find_windows(MAIN_CAPTION, minimized.pid),
                   "the program started minimised shows its window")
        hidden = xdotool("search", "--all", "--pid", str(minimized.pid), "--name",
                         "^" + re.escape(MAIN_CAPTION) + "$", check=False).split()
        self.check(hidden and "Iconic" in run("xprop", "-id", hidden[-1], "WM_STATE", check=False),
                   "the program started minimised has no minimised window")
        second = self.start_program()
        self.check(second.wait(timeout=30) == 0, "a second start did not end at once")
        self.main = wait_window(MAIN_CAPTION, minimized.pid, timeout=10)
        self.expect_placed(self.main, "the main window brought back by a second start")
        minimized.send_signal(signal.SIGTERM)
        minimized.wait(timeout=10)

    def close(self):
        for proc in (self.program, self.wm):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--grab", help="the screen-grab helper (needed with --shots)")
    parser.add_argument("--shots", help="folder for the pictures")
    parser.add_argument("--scale", default="1")
    parser.add_argument("--sample-files", type=int, default=30, help="5 MB files in the run")
    args = parser.parse_args()
    for tool in ("openbox", "xdotool", "xprop", "xdpyinfo"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed (scripts/setup.sh installs it)")
            return 77
    if not os.environ.get("DISPLAY"):
        print("skipped: no X server (run under xvfb-run)")
        return 77
    if args.shots and not args.grab:
        parser.error("--shots needs --grab")
    tour = Tour(args)
    try:
        tour.tour()
    except TourFailed as failure:
        print(f"FAILED: {failure}")
        if args.shots:
            try:
                sw, sh = screen_size()
                run(args.grab, os.path.join(args.shots, "failure-screen.png"), "0", "0", str(sw), str(sh))
            except TourFailed:
                pass
        log = os.path.join(tour.work, "program.log")
        if os.path.exists(log):
            sys.stdout.write(open(log).read()[-3000:])
        return 1
    finally:
        tour.close()
    print(f"passed: {tour.checks} checks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
