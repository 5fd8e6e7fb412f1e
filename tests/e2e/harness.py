"""The installer for real: its binary in the macOS-shaped sandbox, on an Xvfb
display, driven by key presses and read as a screen reader reads it.

Two halves. On the host: `Display` (one Xvfb, shared by every scenario of a
test process) and `Sandbox` (a run of sandbox/enter with the display's socket
folder bound in). Inside the sandbox: `Session`, which starts the
accessibility bus, and `Installer`, which starts the installer, reads its
window through at-spi (`Snapshot`), presses keys with xdotool and takes
screenshots with ImageMagick's import.

Run with Debian's /usr/bin/python3, which has pyatspi (python3-pyatspi).
"""

from __future__ import annotations

import dataclasses
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Optional, Sequence

REPO = Path(__file__).resolve().parents[2]
CONSENT_TITLE = "osascript"
NGINX_PID = "/run/morvane-sandbox/nginx.pid"
NGINX_START = ["/usr/sbin/nginx", "-e", "/var/log/morvane-sandbox/nginx-error.log",
               "-c", "/etc/morvane-sandbox/nginx.conf"]
ADMIN_ANSWER = Path("/etc/morvane-sandbox/admin-answer")
OPEN_LOG = Path("/var/log/morvane-sandbox/open.log")
APP_RUNS_LOG = Path("/var/log/morvane-sandbox/app-runs.log")
SKIPPED = 77


class Failure(Exception):
    """A check that did not hold; the message says what was expected and seen."""


# ----------------------------------------------------------------- texts ----
# The texts the user sees, as the product has them: tests/support's
# messages_text prints each by its name in messages.h. use_texts() reads the
# fixed ones once; text() looks one up, a format with its values.

_texts_program: Optional[str] = None
_texts: dict[tuple[str, ...], str] = {}


def use_texts(program: str) -> None:
    global _texts_program
    _texts_program = program
    done = subprocess.run([program], capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"no texts from {program}: {done.stderr.strip()}")
    for line in done.stdout.splitlines():
        name, _, value = line.partition("\t")
        _texts[(name,)] = value


def text(name: str, *values: str) -> str:
    key = (name, *values)
    if key not in _texts:
        if _texts_program is None:
            raise Failure(f"the text {name} was asked for before use_texts()")
        done = subprocess.run([_texts_program, *key], capture_output=True, text=True)
        if done.returncode != 0:
            raise Failure(f"no text {key}: {done.stderr.strip()}")
        _texts[key] = done.stdout
    return _texts[key]


def window_title() -> str:
    return text("windowTitle", "MORVANE")


# ------------------------------------------------------------------ host ----

def sandbox_unavailable_reason() -> Optional[str]:
    """Why the sandbox cannot start here (neither root nor user namespaces), or None."""
    if os.geteuid() == 0:
        return None
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "--net", "--pid",
                            "--fork", "true"], capture_output=True)
    if probe.returncode == 0:
        return None
    return "the sandbox needs root or unprivileged user namespaces, and this machine offers neither"


def missing_programs() -> list[str]:
    needed = ["Xvfb", "xdotool", "import", "dbus-run-session", "nginx", "unshare"]
    missing = [p for p in needed if shutil.which(p) is None]
    if not Path("/usr/libexec/at-spi-bus-launcher").exists():
        missing.append("at-spi-bus-launcher (at-spi2-core)")
    if subprocess.run(["/usr/bin/python3", "-c", "import pyatspi"], capture_output=True).returncode:
        missing.append("pyatspi (python3-pyatspi)")
    return missing


class Display:
    """An Xvfb server on the first free display number; its socket lives in
    /tmp/.X11-unix, the folder that the sandbox binds with --x11."""

    def __init__(self, log: Path, size: str = "800x600x24"):
        read_end, write_end = os.pipe()
        self.log = log
        with open(log, "wb") as output:
            # -noreset: the server stays as it is when a scenario's last client leaves.
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=output, stderr=output, start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as announced:
            number = announced.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start: " + log.read_text(errors="replace"))
        self.name = ":" + number
        self.socket_folder = "/tmp/.X11-unix"

    def trouble(self) -> str:
        """What went wrong with the server, if anything did."""
        if self.process.poll() is not None:
            return f"Xvfb {self.name} ended with status {self.process.returncode}: " + self.log.read_text(errors="replace")[-1000:]
        return ""

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self) -> "Display":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def enter_command(build: Path, display: Optional[Display], options: Sequence[str],
                  command: Sequence[str]) -> list[str]:
    """The sandbox/enter command line for this build, with the display bound."""
    line = [str(REPO / "sandbox" / "enter"), "--env", str(build / "sandbox" / "sandbox.env")]
    if display is not None:
        line += ["--x11", display.socket_folder]
    return line + list(options) + ["--"] + list(command)


def sandbox_environment(display: Optional[Display]) -> dict[str, str]:
    env = dict(os.environ)
    env.setdefault("LANG", "C.UTF-8")
    if display is not None:
        env["DISPLAY"] = display.name
        env.pop("XAUTHORITY", None)
    return env


# ---------------------------------------------------------------- inside ----

def run(command: Sequence[str], timeout: float = 30, check: bool = True) -> subprocess.CompletedProcess:
    done = subprocess.run(list(command), capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise Failure(f"{shlex.join(command)} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done


def wait_until(condition: Callable[[], object], timeout: float, what: str,
               describe: Callable[[], str] = lambda: "", interval: float = 0.05):
    """Polls `condition` until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            seen = describe()
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}" + (f"; last seen: {seen}" if seen else ""))
        time.sleep(interval)


@dataclasses.dataclass(frozen=True)
class Alert:
    message: str
    informative: str
    buttons: tuple[str, ...]


@dataclasses.dataclass(frozen=True)
class Snapshot:
    """The installer window as a screen reader reads it."""
    status: str
    detail: str
    button: str
    button_enabled: bool
    progress_visible: bool
    progress: float
    spinner_visible: bool
    alert: Optional[Alert]

    def __str__(self) -> str:
        text = (f"status={self.status!r} detail={self.detail!r} button={self.button!r}"
                f"{'' if self.button_enabled else ' (disabled)'} progress="
                f"{f'{self.progress:.1f}' if self.progress_visible else 'hidden'}"
                f"{' spinner' if self.spinner_visible else ''}")
        if self.alert:
            text += f" alert={self.alert}"
        return text


class Check:
    """A field's expected value given as a test, for texts and values known
    only in part; `description` stands for it in messages."""

    def __init__(self, description: str, test: Callable[[object], bool]):
        self.description = description
        self.test = test

    def __call__(self, value: object) -> bool:
        return bool(self.test(value))

    def __repr__(self) -> str:
        return self.description


class _Any:
    def __repr__(self) -> str:
        return "anything"


ANY = _Any()


@dataclasses.dataclass(frozen=True)
class Expected:
    """A state of the window: one value (or Check) for each field of a
    Snapshot that matters, ANY for those that may read anything. `alert`
    defaults to None, no alert shown: a state that comes with one names it."""
    status: object = ANY
    detail: object = ANY
    button: object = ANY
    button_enabled: object = ANY
    progress_visible: object = ANY
    progress: object = ANY
    spinner_visible: object = ANY
    alert: object = None

    def mismatches(self, seen: Snapshot) -> list[str]:
        """The fields of `seen` that differ, each with what was expected."""
        found = []
        for field in dataclasses.fields(self):
            want = getattr(self, field.name)
            have = getattr(seen, field.name)
            if want is ANY:
                continue
            matches = want(have) if isinstance(want, Check) else want == have
            if not matches:
                found.append(f"{field.name}: expected {want!r}, read {have!r}")
        return found

    def __str__(self) -> str:
        return ", ".join(f"{f.name}={getattr(self, f.name)!r}" for f in dataclasses.fields(self)
                         if getattr(self, f.name) is not ANY)


class Session:
    """The accessibility bus of one sandbox run. Needs a D-Bus session bus
    (run the inside half under dbus-run-session)."""

    def __init__(self):
        # The caller's runtime folder when it has one (the demo's user), else
        # root's under /run, or for a scenario run as the user (--as-user) one
        # of its own.
        runtime = Path(os.environ.get("XDG_RUNTIME_DIR")
                       or ("/run/e2e-runtime" if os.getuid() == 0 else f"/tmp/e2e-runtime-{os.getuid()}"))
        runtime.mkdir(mode=0o700, exist_ok=True)
        os.environ["XDG_RUNTIME_DIR"] = str(runtime)
        self.launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def address() -> str:
            reply = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                    "/org/a11y/bus", "org.a11y.Bus.GetAddress"], capture_output=True, text=True)
            return reply.stdout.strip() if reply.returncode == 0 else ""

        bus = wait_until(address, 10, "the accessibility bus")
        # The reader goes straight to this bus: an X root property left by an
        # earlier run on the same display would name a bus that is gone. The
        # installer finds it through the session bus (Qt ignores the variable
        # when it is empty).
        os.environ["AT_SPI_BUS_ADDRESS"] = bus
        import pyatspi  # noqa: E402 (needs the address above)
        self.pyatspi = pyatspi
        pyatspi.setTimeout(800, 15000)

    def application(self, name: str):
        desktop = self.pyatspi.Registry.getDesktop(0)
        # Every read asks the application: a cached text could be stale.
        desktop.set_cache_mask(0)
        for i in range(desktop.childCount):
            try:
                app = desktop.getChildAtIndex(i)
                if app is not None and app.name == name:
                    app.set_cache_mask(0)
                    return app
            except Exception:
                continue
        return None

    def close(self) -> None:
        self.launcher.terminate()
        self.launcher.wait()


def _states(acc) -> set:
    return set(acc.getState().getStates())


def read_window(session: Session, app_name: str = "morvane-installer") -> Optional[Snapshot]:
    """The window's texts and states, or None while the application does not
    answer (it has not started yet, or its main thread is busy).

    A reading is not atomic: each field is a request of its own, answered
    whenever the installer's main thread is free. A step that blocks that
    thread (the privileged install does) can fall between two fields, and
    then the reading mixes the states before and after it: the fields are
    read in the Snapshot's order, so the later ones are the newer."""
    pyatspi = session.pyatspi
    try:
        app = session.application(app_name)
        if app is None:
            return None
        window = None
        alert = None
        for i in range(app.childCount):
            top = app.getChildAtIndex(i)
            if top is None:
                continue
            role = top.getRole()
            if role == pyatspi.ROLE_ALERT or role == pyatspi.ROLE_DIALOG:
                alert = _read_alert(top, pyatspi)
            elif top.name == window_title() and top.childCount == 8:
                window = top
        if window is None:
            return None
        # Children in the order the window adds them: icon, title, status,
        # detail, progress, spinner, primary button, cancel button.
        children = [window.getChildAtIndex(i) for i in range(window.childCount)]
        _, _, status, detail, progress, spinner, button, _ = children
        return Snapshot(
            status=status.name,
            detail=detail.name,
            button=button.name,
            button_enabled=pyatspi.STATE_SENSITIVE in _states(button),
            progress_visible=pyatspi.STATE_SHOWING in _states(progress),
            progress=float(progress.queryValue().currentValue),
            spinner_visible=pyatspi.STATE_SHOWING in _states(spinner),
            alert=alert)
    except Exception:
        return None


def _read_alert(top, pyatspi) -> Alert:
    labels: list[str] = []
    buttons: list[str] = []

    def walk(acc) -> None:
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is None:
                continue
            role = child.getRole()
            if role == pyatspi.ROLE_LABEL and child.name:
                labels.append(child.name)
            elif role == pyatspi.ROLE_PUSH_BUTTON:
                buttons.append(child.name)
            walk(child)

    walk(top)
    return Alert(message=labels[0] if labels else "", informative=labels[1] if len(labels) > 1 else "",
                 buttons=tuple(buttons))


class Installer:
    """One run of the installer binary on the sandbox's display."""

    def __init__(self, session: Session, binary: str, artifacts: Path, name: str,
                 environment: Optional[dict[str, str]] = None):
        self.session = session
        self.artifacts = artifacts
        self.name = name
        self.log_path = artifacts / f"{name}-installer.log"
        self.last: Optional[Snapshot] = None
        env = dict(os.environ)
        env.update(environment or {})
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env["AT_SPI_BUS_ADDRESS"] = ""
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([binary], env=env, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        self.window_id = wait_until(lambda: self._windows(window_title())[:1], 20, "the installer window")[0]

    # -- reading
    def snapshot(self) -> Optional[Snapshot]:
        seen = read_window(self.session)
        if seen is not None:
            self.last = seen
        return seen

    def expect(self, expected: Expected | Sequence[Expected], what: str, timeout: float = 30) -> Snapshot:
        """Reads the window until it matches every field of `expected` (or
        of one of several states), and returns that reading. The fields of a
        state change one after the other, and a reading may mix two states
        (see read_window): no field is judged before all of them hold, and a
        matching reading counts once the next one matches too. After
        `timeout` seconds it fails with the fields that still differ and the
        last reading, whole."""
        states = (expected,) if isinstance(expected, Expected) else tuple(expected)
        deadline = time.monotonic() + timeout
        matched_before = False
        while True:
            if self.process.poll() is not None:
                raise Failure(f"the installer ended ({self.process.returncode}) while waiting for {what}"
                              + (f"; last reading: {self.last}" if self.last else ""))
            seen = self.snapshot()
            matches = seen is not None and any(not state.mismatches(seen) for state in states)
            if matches and matched_before:
                return seen
            matched_before = matches
            if matches:
                continue
            if time.monotonic() > deadline:
                if self.last is None:
                    raise Failure(f"timed out after {timeout:.0f} s waiting for {what} "
                                  f"({' or '.join(str(state) for state in states)}): the window never answered")
                differences = " | or | ".join("; ".join(state.mismatches(self.last)) for state in states)
                raise Failure(f"timed out after {timeout:.0f} s waiting for {what}: {differences}; "
                              f"last reading: {self.last}")
            time.sleep(0.05)

    # -- keys
    def _windows(self, title: str) -> list[str]:
        found = run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], check=False)
        return found.stdout.split()

    def press(self, key: str, window: Optional[str] = None) -> None:
        """Focuses `window` (default: the installer window) and presses `key`;
        Qt ignores keys sent to a window that does not have the focus."""
        target = window or self.window_id
        run(["xdotool", "windowfocus", "--sync", target], timeout=10)
        run(["xdotool", "key", key], timeout=10)

    def close(self) -> None:
        """Asks the installer window to close, as a window manager does for
        its close button."""
        send_delete_window(int(self.window_id))

    def window_shown(self) -> bool:
        return self.window_id in self._windows(window_title())

    def alert_window(self) -> str:
        """The alert's X window: the window of the same title that is not the main one."""
        others = wait_until(lambda: [w for w in self._windows(window_title()) if w != self.window_id], 10,
                            "the alert's window")
        return others[0]

    def dismiss_alert(self) -> None:
        """Presses Return on the alert; what the window reads next is for the
        caller to expect (with no alert, Expected's default)."""
        self.press("Return", self.alert_window())

    def consent_window(self, timeout: float = 30) -> str:
        return wait_until(lambda: self._windows(CONSENT_TITLE)[:1], timeout, "the administrator prompt")[0]

    # -- the end
    def wait_exit(self, timeout: float, what: str) -> int:
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the installer still runs {timeout:.0f} s after {what}") from None

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def send_delete_window(window: int) -> None:
    """Sends `window` the WM_DELETE_WINDOW message of the WM_PROTOCOLS
    protocol: the request to close that a window manager sends when its close
    button is pressed (xdotool's windowclose destroys the window instead).
    Through Xlib with ctypes, on $DISPLAY."""
    import ctypes
    import ctypes.util

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the display to send WM_DELETE_WINDOW")
    try:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise Failure("XSendEvent refused WM_DELETE_WINDOW")
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


def screenshot(path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["import", "-window", "root", str(path)], capture_output=True, timeout=20)


def stop_server() -> None:
    pid = int(Path(NGINX_PID).read_text())
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not Path(f"/proc/{pid}").exists(), 10, "the update server to stop")


def start_server() -> None:
    run(NGINX_START)


def eprint(*args) -> None:
    print(*args, file=sys.stderr, flush=True)
