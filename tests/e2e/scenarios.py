#!/usr/bin/python3
"""End-to-end scenarios: the installer binary in the sandbox, driven by keys.

On the host:
    scenarios.py --build BUILD --artifacts DIR [SCENARIO...]
starts one Xvfb, then runs each scenario in a sandbox of its own (its
pre-installed copies, administrator answer and sandbox options come from the
table below) and prints a line per scenario. Screenshots of failures, and the
installer's output, go to DIR. Exit status: 0 all passed, 1 some failed, 77
the sandbox cannot start on this machine.

Inside the sandbox the same file runs one scenario's body (--inside NAME).
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import subprocess
import sys
import time
import traceback
from pathlib import Path
from typing import Callable, Optional

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Check, Expected, Failure, Installer, Session  # noqa: E402

VERSION = "2.0.0"
ZIP_NAME = f"MORVANE-{VERSION}-mac.zip"
APPLICATIONS = Path("/Applications")
APP = APPLICATIONS / "MORVANE.app"
LEGACY_APP = APPLICATIONS / "Morvane Desktop.app"
MAKE_APP = harness.REPO / "sandbox" / "make-app"
MAKE_RELEASE = harness.REPO / "sandbox" / "make-release"
MARKER = "Contents/Resources/copy-before-the-install"
text = harness.text  # the product's texts by name (messages.h)


# ------------------------------------------------------------ the checks ----

def expect(condition: bool, message: str) -> None:
    if not condition:
        raise Failure(message)


def expect_eq(what: str, expected, actual) -> None:
    expect(expected == actual, f"{what}: expected {expected!r}, got {actual!r}")


def version_of(bundle: Path) -> Optional[str]:
    done = subprocess.run(["/usr/libexec/PlistBuddy", "-c", "Print :CFBundleShortVersionString",
                           str(bundle / "Contents" / "Info.plist")], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def listing(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def trash() -> Path:
    return Path(os.environ["HOME"]) / ".Trash"


def opened() -> list[str]:
    """Bundles opened through /usr/bin/open, in order."""
    if not harness.OPEN_LOG.exists():
        return []
    return [line.split("\t")[1] for line in harness.OPEN_LOG.read_text().splitlines() if line]


def app_runs() -> list[str]:
    return harness.APP_RUNS_LOG.read_text().splitlines() if harness.APP_RUNS_LOG.exists() else []


def temporary_folders(prefix: str) -> list[str]:
    folder = Path(os.environ.get("TMPDIR") or "/tmp")
    return [p.name for p in folder.iterdir() if p.name.startswith(prefix)]


def expect_installed_new_copy() -> None:
    expect_eq("/Applications", ["MORVANE.app"], listing(APPLICATIONS))
    expect_eq("the installed copy's version", VERSION, version_of(APP))
    expect(not (APP / MARKER).exists(), "the installed copy is the old one (it has the old copy's marker)")
    expect_eq("bundles opened", [str(APP)], opened())
    # open starts the app detached: its first line may come a moment later.
    harness.wait_until(lambda: any(line.startswith(f"started {VERSION} ") for line in app_runs()), 10,
                       "the new copy to start", lambda: str(app_runs()))


# ------------------------------------------------------ window states ----
# Each is the whole state the window settles in; Installer.expect waits until
# one reading matches all of it.

def offered(status: str, detail: str, button: str) -> Expected:
    return Expected(status=status, detail=detail, button=button, button_enabled=True,
                    progress_visible=False, spinner_visible=False)


def finished() -> Expected:
    return Expected(status=text("finishedStatus"), detail=text("finishedDetail", "MORVANE", VERSION),
                    button=text("done"), button_enabled=True, progress_visible=False, spinner_visible=False)


def install_offer() -> Expected:
    """The offer to install the release (an archive under half a MB)."""
    return offered(text("latestVersionPrefix") + VERSION, ZIP_NAME + text("sizeSuffix", "0"), text("install"))


def update_offer(installed: str) -> Expected:
    return offered(text("updateAvailable", installed, VERSION), ZIP_NAME + text("sizeSuffix", "0"), text("update"))


def failed_with_prefix(prefix: str, what: str, holds: Callable[[str], bool]) -> Check:
    """A failure message: `prefix` (a format's text before its value), then a
    value of which `holds` holds."""
    return Check(f"{prefix} with {what}", lambda t: t.startswith(prefix) and holds(t[len(prefix):]))


def failed(detail: object, bar: str, alert: object = None) -> Expected:
    """Failed, with the alert (an Alert or a Check) up, or dismissed (None).
    `bar`: "hidden" when nothing was downloaded, "full" when the download had
    completed (the bar stays at 100 after a failure in verification or
    installation)."""
    return Expected(status=text("notFinished"), detail=detail, button=text("retry"), button_enabled=True,
                    progress_visible=(bar == "full"), progress=100.0 if bar == "full" else harness.ANY,
                    spinner_visible=False, alert=alert)


def failure_alert(informative: Check) -> Check:
    return Check(f"the alert {text('notFinished')} / {informative!r} / [{text('alertButton')}]",
                 lambda a: a is not None and a.message == text("notFinished") and a.buttons == (text("alertButton"),)
                 and informative(a.informative))


def expect_finished(installer: Installer) -> None:
    installer.expect(finished(), "the finished state")


def install_and_quit(installer: Installer) -> None:
    """Return on the offer, waits for the end, checks it, and Return on 完成 quits."""
    installer.press("Return")
    expect_finished(installer)
    installer.press("Return")
    expect_eq("the installer's status after 完成", 0, installer.wait_exit(10, "完成 was pressed"))


def make_release(*faults: str) -> None:
    harness.run([str(MAKE_RELEASE), *faults, VERSION])


def make_app(bundle: Path, version: str, marker: bool = False) -> str:
    """A --pre command that installs a copy (with a marker file to tell it apart)."""
    command = f"{MAKE_APP} {sh(str(bundle))} {version}"
    if marker:
        command += f" && touch {sh(str(bundle / MARKER))}"
    return command


def sh(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"


STAMPED = re.compile(r"^(MORVANE|Morvane Desktop)\.(\d{14})\.app$")


# --------------------------------------------------------- the scenarios ----

@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    body: Callable[["Context"], None]
    pre: tuple[str, ...] = ()          # bash commands run inside before the body, once the server is up
    options: tuple[str, ...] = ()      # more sandbox/enter options
    admin: str = "allow"


@dataclasses.dataclass
class Context:
    session: Session
    binary: str
    artifacts: Path
    scenario: str
    runs: list = dataclasses.field(default_factory=list)

    def start(self, environment: Optional[dict[str, str]] = None) -> Installer:
        installer = Installer(self.session, self.binary, self.artifacts, self.scenario, environment)
        self.runs.append(installer)
        return installer

    def shot(self, label: str) -> None:
        harness.screenshot(self.artifacts / f"{self.scenario}-{label}.png")


def fresh_install(ctx: Context) -> None:
    installer = ctx.start()
    installer.expect(install_offer(), "the install offer")
    install_and_quit(installer)
    expect_installed_new_copy()
    expect_eq("the Trash", [], listing(trash()))


def update_both_copies(ctx: Context) -> None:
    legacy_pid = int(Path("/run/e2e-legacy.pid").read_text())
    installer = ctx.start()
    installer.expect(update_offer("1.1.0"), "the update offer")
    install_and_quit(installer)
    expect_installed_new_copy()
    stamped = {}
    for name in listing(trash()):
        match = STAMPED.match(name)
        expect(match is not None, f"unexpected name in the Trash: {name!r}")
        stamped[match.group(1)] = name
    expect_eq("copies in the Trash", ["MORVANE", "Morvane Desktop"], sorted(stamped))
    expect_eq("the current copy in the Trash", "1.1.0", version_of(trash() / stamped["MORVANE"]))
    expect_eq("the legacy copy in the Trash", "1.0.0", version_of(trash() / stamped["Morvane Desktop"]))
    expect(f"quit 1.0.0 {legacy_pid}" in app_runs(), f"the running legacy app was not asked to quit: {app_runs()}")
    expect(not Path(f"/proc/{legacy_pid}").exists(), "the legacy app still runs")


def reinstall_same_version(ctx: Context) -> None:
    installer = ctx.start()
    installer.expect(offered(text("installedPrefix") + VERSION, text("reinstallNote"), text("reinstall")),
                     "the reinstall offer")
    install_and_quit(installer)
    expect_installed_new_copy()
    backups = listing(trash())
    expect(len(backups) == 1 and STAMPED.match(backups[0]) and backups[0].startswith("MORVANE."),
           f"the Trash holds {backups}, not the one replaced copy")
    expect((trash() / backups[0] / MARKER).exists(), "the copy in the Trash is not the one that was installed")


def refused_then_allowed(ctx: Context) -> None:
    installer = ctx.start()
    installer.expect(update_offer("1.0.0"), "the update offer")
    installer.press("Return")
    prompt = installer.consent_window()
    ctx.shot("prompt")
    installer.press("Escape", prompt)
    # The button keeps its title.
    installer.expect(Expected(status=text("cancelledStatus"), detail=text("cancelledDetail"), button=text("update"),
                              button_enabled=True, progress_visible=False, spinner_visible=False),
                     "the cancelled state")
    expect_eq("/Applications after the refusal", ["Morvane Desktop.app"], listing(APPLICATIONS))
    expect_eq("the Trash after the refusal", [], listing(trash()))
    expect_eq("bundles opened after the refusal", [], opened())
    downloads = len(temporary_folders("morvane-installer-"))
    expect_eq("downloads so far", 1, downloads)

    harness.ADMIN_ANSWER.write_text("allow\n")
    installer.press("Return")
    expect_finished(installer)
    expect_eq("downloads after the second press", 2, len(temporary_folders("morvane-installer-")))
    expect_installed_new_copy()
    expect(any(STAMPED.match(n) and n.startswith("Morvane Desktop.") for n in listing(trash())),
           f"the legacy copy is not in the Trash: {listing(trash())}")


@dataclasses.dataclass(frozen=True)
class PackageFault:
    option: str     # of sandbox/make-release, with its value (--info KEY=VALUE)
    message: str    # its name in messages.h; in the alert and then in the window
    quit_key: str   # how the user leaves afterwards (both quit keys get their turn)
    values: tuple[str, ...] = ()  # a format's values, as messages_text takes them
    processor: str = "arm64"      # this Mac's (the sandbox's "processor" setting)


# This Mac, unless a row says otherwise: the sandbox's default, macOS 14.4 on
# Apple silicon.
PACKAGE_FAULTS = (
    PackageFault("--wrong-digest", "downloadIncomplete", "Escape"),
    PackageFault("--wrong-id", "identityMismatch", "ctrl+q"),
    PackageFault("--not-zip", "unpackFailed", "Escape"),
    PackageFault("--no-app", "noApplication", "ctrl+q"),
    PackageFault("--minimum-macos 14.5", "appNeedsNewerMacOS", "Escape", ("14.5", "14.4")),
    PackageFault("--architectures arm64", "noCodeForThisProcessor", "ctrl+q", ("arm64",), processor="intel"),
)
PROCESSOR = Path("/etc/morvane-sandbox/processor")
MACOS_VERSION = Path("/etc/morvane-sandbox/macos-version")
DARWIN_RELEASE = Path("/etc/morvane-sandbox/darwin-release")
NGINX_ACCESS_LOG = Path("/var/log/morvane-sandbox/nginx-access.log")


def package_faults(ctx: Context) -> None:
    for fault in PACKAGE_FAULTS:
        try:
            PROCESSOR.write_text(fault.processor + "\n")
            make_release(*fault.option.split(" ", 1))
            installer = ctx.start()
            installer.expect(update_offer("1.0.0"), "the update offer")
            installer.press("Return")
            message = text(fault.message, *fault.values)
            installer.expect(failed(message, "full", harness.Alert(text("notFinished"), message, (text("alertButton"),))),
                             "the failure alert")
            installer.dismiss_alert()
            installer.expect(failed(message, "full"), "the failed state after the alert")
            expect_eq("/Applications", ["Morvane Desktop.app"], listing(APPLICATIONS))
            expect_eq("the legacy copy's version", "1.0.0", version_of(LEGACY_APP))
            expect_eq("the Trash", [], listing(trash()))
            expect_eq("bundles opened", [], opened())
            installer.press(fault.quit_key)
            installer.wait_exit(10, f"{fault.quit_key} was pressed")
        except Failure as failure:
            raise Failure(f"{fault.option}: {failure}") from None


def requests_for(suffix: str) -> list[str]:
    """The paths the update server was asked for that end in `suffix`."""
    if not NGINX_ACCESS_LOG.exists():
        return []
    paths = [line.split('"')[1].split(" ")[1] for line in NGINX_ACCESS_LOG.read_text().splitlines() if '"' in line]
    return [p for p in paths if p.endswith(suffix)]


def needs_newer_system(ctx: Context) -> None:
    """A manifest asking for a newer Darwin release than this Mac's (macOS
    13.6, Darwin 22.6.0): the release is shown with what it needs, the button
    starts nothing, nothing is downloaded, and 取消 closes."""
    installer = ctx.start()
    unsupported = Expected(status=text("latestVersionPrefix") + VERSION, detail=text("systemTooOld", "14", "13.6"),
                           button=text("update"), button_enabled=False, progress_visible=False, spinner_visible=False)
    installer.expect(unsupported, "the release with what it needs")
    ctx.shot("needs-newer-system")
    installer.press("Return")
    time.sleep(1)
    installer.expect(unsupported, "the same, a second after Return")
    expect(requests_for("/latest-mac.yml") != [], "the manifest was never asked for")
    expect_eq("requests for the archive", [], requests_for(".zip"))
    expect_eq("download folders", [], temporary_folders("morvane-installer-"))
    installer.press("Escape")
    expect_eq("the installer's status after Escape", 0, installer.wait_exit(10, "Escape was pressed"))
    expect_eq("/Applications", ["Morvane Desktop.app"], listing(APPLICATIONS))
    expect_eq("the Trash", [], listing(trash()))
    expect_eq("bundles opened", [], opened())


def server_down(ctx: Context) -> None:
    installer = ctx.start()
    message = failed_with_prefix(text("fetchFailed", ""), "a description", lambda description: description != "")
    seen = installer.expect(failed(message, "hidden", failure_alert(message)), "the failure alert")
    ctx.shot("server-down")
    installer.dismiss_alert()
    installer.expect(failed(seen.alert.informative, "hidden"), "the failed state after the alert")
    harness.start_server()
    installer.press("Return")
    installer.expect(install_offer(), "the offer after the retry")
    install_and_quit(installer)
    expect_installed_new_copy()


def read_only_applications(ctx: Context) -> None:
    installer = ctx.start()
    installer.expect(update_offer("1.0.0"), "the update offer")
    installer.press("Return")
    failure = failed_with_prefix(text("installFailed", ""), "Read-only file system",
                                 lambda output: "Read-only file system" in output)
    # The bar stays full after a failed install.
    seen = installer.expect(failed(failure, "full", failure_alert(failure)), "the failure alert")
    installer.dismiss_alert()
    installer.expect(failed(seen.alert.informative, "full"), "the failed state after the alert")
    kept = [p for p in [APP, *(trash() / n for n in listing(trash()))] if (p / MARKER).exists()]
    expect(kept != [], "the old copy is neither in /Applications nor in the Trash")
    expect_eq("the old copy's version", "1.0.0", version_of(kept[0]))
    expect_eq("bundles opened", [], opened())


def escape_during_download(ctx: Context) -> None:
    installer = ctx.start()
    installer.expect(install_offer(), "the install offer")
    installer.press("Return")
    installer.expect(Expected(status=text("downloadProgress", VERSION, "0", "0"), detail=ZIP_NAME, button=text("install"),
                              button_enabled=False, progress_visible=True,
                              progress=Check("between 0 and 100", lambda v: 0 < v < 100), spinner_visible=True),
                     "a download under way")
    installer.press("Escape")
    # The rest of the download would take several seconds more.
    installer.wait_exit(3, "Escape was pressed during the download")
    expect_eq("/Applications", [], listing(APPLICATIONS))
    expect_eq("stage folders", [], temporary_folders("morvane-stage-"))
    expect_eq("bundles opened", [], opened())


# ----------------------------------------- requests while a tool runs ----
# ------------------------------------------- the cache of downloads ----
# As the user (--as-user): root keeps no cache. The server's access log says
# what each request for the archive was answered with and how many bytes.

SERVED_ZIP = Path("/srv/morvane/updates") / ZIP_NAME


def archive_requests(zip_name: str = ZIP_NAME) -> list[tuple[int, int]]:
    """(status, body bytes sent) of each request for the archive so far."""
    request = re.compile(r'"GET /updates/' + re.escape(zip_name) + r' HTTP/[0-9.]+" (\d{3}) (\d+)')
    found = []
    for line in NGINX_ACCESS_LOG.read_text(errors="replace").splitlines():
        match = request.search(line)
        if match:
            found.append((int(match.group(1)), int(match.group(2))))
    return found


def cache_folder() -> Path:
    """~/Library/Caches/<the installer's bundle identifier>, as the build set it."""
    settings = Path(os.environ["MORVANE_SANDBOX_ENV"]).read_text()
    found = re.search(r"^MORVANE_INSTALLER_BUNDLE_ID='([^']+)'$", settings, re.M)
    expect(found is not None, "the sandbox's settings name no installer bundle identifier")
    return Path(os.environ["HOME"]) / "Library" / "Caches" / found.group(1)


def expect_private(folder: Path) -> None:
    info = folder.stat()
    expect_eq(f"{folder}'s mode", "0o700", oct(info.st_mode & 0o7777))
    expect_eq(f"{folder}'s owner", os.getuid(), info.st_uid)


def offer_of_the_served_archive(installed: Optional[str] = None) -> Expected:
    size = str(SERVED_ZIP.stat().st_size)
    if installed:
        return offered(text("updateAvailable", installed, VERSION), ZIP_NAME + text("sizeSuffix", size), text("update"))
    return offered(text("latestVersionPrefix") + VERSION, ZIP_NAME + text("sizeSuffix", size), text("install"))


def downloading_at_least(percent: float) -> Expected:
    prefix = text("downloadProgress", VERSION, "0", "0").rsplit(" 0 / 0 ", 1)[0]
    return Expected(status=Check(f"{prefix}…", lambda t: t.startswith(prefix)), detail=ZIP_NAME,
                    button=text("install"), button_enabled=False, progress_visible=True,
                    progress=Check(f"at least {percent}", lambda v: percent <= v < 100), spinner_visible=True)


def resume_after_escape(ctx: Context) -> None:
    """Escape at 60 %; the next launch fetches only the rest, and installs."""
    size = SERVED_ZIP.stat().st_size
    installer = ctx.start()
    installer.expect(offer_of_the_served_archive(), "the install offer")
    installer.press("Return")
    installer.expect(downloading_at_least(60), "the download at 60 %", timeout=60)
    installer.press("Escape")
    installer.wait_exit(5, "Escape was pressed during the download")
    folder = cache_folder()
    expect_private(folder)
    kept = (folder / "download.zip").stat().st_size
    expect(size * 0.6 <= kept < size, f"the cache keeps {kept} bytes of {size}, not the 60 % written")
    expect_eq("the cache's entries", ["download.blockmap", "download.record", "download.zip"], listing(folder))
    before = len(archive_requests())

    installer = ctx.start()
    installer.expect(offer_of_the_served_archive(), "the install offer at the second launch")
    install_and_quit(installer)
    expect_installed_new_copy()
    expect_eq("the second launch's requests for the archive (status, bytes)", [(206, size - kept)],
              archive_requests()[before:])
    expect_eq("the cache after the install", ["installed.blockmap", "installed.record", "installed.zip"], listing(folder))
    expect_eq("the archive installed, kept", size, (folder / "installed.zip").stat().st_size)


def kept_download_not_fetched_again(ctx: Context) -> None:
    """A download whose install was refused: the next launch installs from it
    without a transfer."""
    installer = ctx.start()
    installer.expect(offer_of_the_served_archive("1.0.0"), "the update offer")
    installer.press("Return")  # the administrator refuses
    installer.expect(Expected(status=text("cancelledStatus"), detail=text("cancelledDetail"), button=text("update"),
                              button_enabled=True, progress_visible=False, spinner_visible=False),
                     "the cancelled state")
    installer.press("Escape")
    installer.wait_exit(5, "Escape was pressed after the refusal")
    expect_eq("requests for the archive", 1, len(archive_requests()))
    expect_eq("the cache's entries", ["download.blockmap", "download.record", "download.zip"], listing(cache_folder()))

    harness.ADMIN_ANSWER.write_text("allow\n")
    installer = ctx.start()
    installer.expect(offer_of_the_served_archive("1.0.0"), "the update offer at the second launch")
    install_and_quit(installer)
    expect_installed_new_copy()
    expect_eq("requests for the archive after the second launch", 1, len(archive_requests()))


def corrupt_cache_falls_back(ctx: Context) -> None:
    """A kept whole download whose bytes changed, and a record that does not
    read: each is fetched again, whole, and installs, with nothing shown."""
    size = SERVED_ZIP.stat().st_size
    folder = cache_folder()
    for case in ("changed bytes", "unreadable record"):
        try:
            # Each case from a cache that holds its kept download alone.
            subprocess.run(["rm", "-rf", str(folder)], check=True)
            folder.mkdir(mode=0o700, parents=True)
            data = bytearray(SERVED_ZIP.read_bytes())
            if case == "changed bytes":
                data[len(data) // 2] ^= 0x55
            (folder / "download.zip").write_bytes(bytes(data))
            digest = subprocess.run(f"openssl dgst -sha512 -binary {sh(str(SERVED_ZIP))} | openssl base64 -A",
                                    shell=True, capture_output=True, text=True, check=True).stdout
            record = (f"morvane-installer-cache 1\nurl {os.environ['MORVANE_UPDATE_ORIGIN']}/updates/{ZIP_NAME}\nsha512 {digest}\n"
                      f"size {size}\nvalidator \nwhole 1\n")
            (folder / "download.record").write_text(record if case == "changed bytes" else record[:-3])
            for name in listing(APPLICATIONS):
                subprocess.run(["rm", "-rf", str(APPLICATIONS / name)], check=True)
            before = len(archive_requests())
            installer = ctx.start()
            installer.expect(offer_of_the_served_archive(), "the install offer")
            install_and_quit(installer)
            expect_eq("the installed copy's version", VERSION, version_of(APP))
            expect_eq("requests for the archive (status, bytes)", [(200, size)], archive_requests()[before:])
            expect_eq("the cache after the install", ["installed.blockmap", "installed.record", "installed.zip"], listing(folder))
        except Failure as failure:
            raise Failure(f"{case}: {failure}") from None


# An update from the cached 2.0.0 to 2.0.1, of which 5 % of the payload
# changed: the first launch installs 2.0.0 (the cache keeps its archive and
# blockmap), then 2.0.1 is served and the second launch updates to it.
NEXT = "2.0.1"
NEXT_ZIP = Path("/srv/morvane/updates") / f"MORVANE-{NEXT}-mac.zip"
SIDE = Path("/srv/morvane/next")


def update_release(*options: str) -> tuple[str, ...]:
    """--pre commands: 2.0.0 served, 2.0.1 (5 % changed) waiting beside, both the user's to swap."""
    common = f"{MAKE_RELEASE} --payload-mb 8 --payload-seed morvane"
    return (f"{common} {VERSION} >/dev/null",
            f"{common} --change-percent 5 --out {SIDE} {' '.join(options)} {NEXT} >/dev/null",
            f"chown -R {501} /srv/morvane/updates {SIDE}")


@dataclasses.dataclass(frozen=True)
class UpdateRow:
    name: str
    blocks: bool  # the changed blocks alone are fetched; else the whole archive follows
    blockmap_kept: bool  # 2.0.1's blockmap is kept with its archive (it read, and described it)


def update_from_cached_blocks(row: UpdateRow) -> Callable[[Context], None]:
    def body(ctx: Context) -> None:
        installer = ctx.start()
        installer.expect(offer_of_the_served_archive(), "the install offer of 2.0.0")
        install_and_quit(installer)
        folder = cache_folder()
        expect_eq("the cache after installing 2.0.0", ["installed.blockmap", "installed.record", "installed.zip"],
                  listing(folder))
        for served in SIDE.iterdir():
            subprocess.run(["cp", str(served), "/srv/morvane/updates/"], check=True)
        size = NEXT_ZIP.stat().st_size

        installer = ctx.start()
        installer.expect(offered(text("updateAvailable", VERSION, NEXT), NEXT_ZIP.name + text("sizeSuffix", str(size)),
                                 text("update")), "the update offer")
        installer.press("Return")
        installer.expect(Expected(status=text("finishedStatus"), detail=text("finishedDetail", "MORVANE", NEXT),
                                  button=text("done"), button_enabled=True, progress_visible=False,
                                  spinner_visible=False), "the finished state", timeout=60)
        installer.press("Return")
        installer.wait_exit(10, "完成 was pressed")
        expect_eq("the installed copy's version", NEXT, version_of(APP))
        requests = archive_requests(NEXT_ZIP.name)
        if row.blocks:
            expect(requests and all(status == 206 for status, _ in requests),
                   f"the requests for 2.0.1's archive are not all ranges: {requests}")
            fetched = sum(sent for _, sent in requests)
            expect(fetched <= size * 0.15, f"{fetched} bytes of {size} fetched for 5 % changed")
            print(f"fetched {fetched} of {size} bytes in {len(requests)} ranges", flush=True)
        else:
            expect(requests and requests[-1] == (200, size),
                   f"the whole archive is not the last request for 2.0.1's: {requests}")
            expect(sum(1 for status, sent in requests if status == 200 and sent == size) == 1,
                   f"the whole archive fetched more than once: {requests}")
        expect_eq("the cache after the update", ["installed.blockmap", "installed.record", "installed.zip"]
                  if row.blockmap_kept else ["installed.record", "installed.zip"], listing(folder))
        expect_eq("the archive installed last, kept", size, (folder / "installed.zip").stat().st_size)
    return body


# A close, an Escape: while the step's tool runs they wait. Before the
# privileged run they stop the step (no administrator prompt, nothing
# installed); during it they wait for its end. Either way the program ends.

UNPACK_GO = Path("/tmp/e2e-unpack-go")      # lets the held unpack end (the ditto stand-in's hold)
PROMPT_GO = Path("/tmp/e2e-prompt-go")      # answers the held administrator prompt
NEVER = Path("/tmp/e2e-never")              # never made: a prompt would wait for it for good
def verifying() -> Expected:
    return Expected(status=text("verifying"), button_enabled=False, progress_visible=True, progress=100.0,
                    spinner_visible=True)


def installing() -> Expected:
    return Expected(status=text("installing"), detail=text("needsAdmin"), button_enabled=False,
                    progress_visible=True, progress=100.0, spinner_visible=True)


def running(pattern: str) -> bool:
    return subprocess.run(["pgrep", "-f", pattern], capture_output=True).returncode == 0


def unpacking() -> bool:
    return running("^/usr/bin/ditto -x ")


def prompting() -> bool:
    return running("with administrator privileges")


def expect_held(installer: Installer, state: Expected, tool: Callable[[], bool], what: str) -> None:
    """A second after the request: the installer runs, its window is shown and
    answers, reading `state`, and the tool still runs."""
    time.sleep(1)
    expect(installer.process.poll() is None, f"the installer ended during {what}")
    expect(installer.window_shown(), f"the window closed during {what}")
    installer.expect(state, f"the window during {what}", timeout=10)
    expect(tool(), f"{what} ended while it was held")


def request_during_unpack(ctx: Context, request: Callable[[Installer], None], name: str) -> None:
    harness.ADMIN_ANSWER.write_text(f"allow-when {NEVER}\n")
    installer = ctx.start({"MORVANE_UNPACK_HOLD": str(UNPACK_GO)})
    installer.expect(update_offer("1.0.0"), "the update offer")
    installer.press("Return")
    harness.wait_until(unpacking, 30, "the unpack")
    request(installer)
    expect_held(installer, verifying(), unpacking, f"the unpack, after {name}")
    UNPACK_GO.touch()
    expect_eq("the installer's status", 0, installer.wait_exit(10, f"the unpack ended after {name}"))
    expect(not prompting(), "an administrator prompt was started")
    expect_eq("/Applications", ["Morvane Desktop.app"], listing(APPLICATIONS))
    expect_eq("the legacy copy's version", "1.0.0", version_of(LEGACY_APP))
    expect_eq("the Trash", [], listing(trash()))
    expect_eq("bundles opened", [], opened())


def close_during_unpack(ctx: Context) -> None:
    request_during_unpack(ctx, Installer.close, "a close")


def escape_during_unpack(ctx: Context) -> None:
    request_during_unpack(ctx, lambda installer: installer.press("Escape"), "Escape")


def close_while_prompting(ctx: Context, offer: Expected, offer_name: str) -> Installer:
    """Starts the installer, takes the offer and closes the window while the
    administrator prompt is held up; then lets the prompt answer."""
    harness.ADMIN_ANSWER.write_text(f"allow-when {PROMPT_GO}\n")
    installer = ctx.start()
    installer.expect(offer, offer_name)
    installer.press("Return")
    harness.wait_until(prompting, 30, "the administrator prompt")
    installer.close()
    expect_held(installer, installing(), prompting, "the held prompt, after a close")
    PROMPT_GO.touch()
    return installer


def close_at_prompt(ctx: Context) -> None:
    installer = close_while_prompting(
        ctx, install_offer(), "the install offer")
    expect_eq("the installer's status", 0, installer.wait_exit(30, "the prompt was answered"))
    expect_installed_new_copy()


def close_at_failing_prompt(ctx: Context) -> None:
    installer = close_while_prompting(
        ctx, update_offer("1.0.0"), "the update offer")
    failure = failed_with_prefix(text("installFailed", ""), "Read-only file system",
                                 lambda output: "Read-only file system" in output)
    seen = installer.expect(failed(failure, "full", failure_alert(failure)), "the failure alert")
    installer.close()  # and one more while the alert is up
    time.sleep(1)
    expect(installer.process.poll() is None, "the installer ended with its failure alert up")
    installer.expect(failed(seen.alert.informative, "full", seen.alert), "the alert, a second after a close", timeout=10)
    installer.dismiss_alert()
    expect_eq("the installer's status", 0, installer.wait_exit(10, "the alert was answered"))
    kept = [p for p in [APP, *(trash() / n for n in listing(trash()))] if (p / MARKER).exists()]
    expect(kept != [], "the old copy is neither in /Applications nor in the Trash")
    expect_eq("bundles opened", [], opened())


LEGACY_RUNNING = (make_app(LEGACY_APP, "1.0.0") +
                  f" && {{ {sh(str(LEGACY_APP / 'Contents/MacOS/Morvane Desktop'))} >/dev/null 2>&1 & echo $! >/run/e2e-legacy.pid; }}")
RELEASE = f"{MAKE_RELEASE} {VERSION} >/dev/null"
OLDER_MAC = (f"printf '13.6\\n' >{MACOS_VERSION} && printf '22.6.0\\n' >{DARWIN_RELEASE}")

SCENARIOS = {s.name: s for s in (
    Scenario("fresh_install", fresh_install, pre=(RELEASE,)),
    Scenario("update_both_copies", update_both_copies,
             pre=(RELEASE, make_app(APP, "1.1.0", marker=True), LEGACY_RUNNING)),
    Scenario("reinstall_same_version", reinstall_same_version, pre=(RELEASE, make_app(APP, VERSION, marker=True))),
    # Every value of the manifest in YAML quotes: the same version, the same road.
    Scenario("reinstall_quoted_version", reinstall_same_version,
             pre=(f"{MAKE_RELEASE} --quoted {VERSION} >/dev/null", make_app(APP, VERSION, marker=True))),
    Scenario("refused_then_allowed", refused_then_allowed, pre=(RELEASE, make_app(LEGACY_APP, "1.0.0")),
             admin="ask"),
    Scenario("package_faults", package_faults, pre=(make_app(LEGACY_APP, "1.0.0"),)),
    Scenario("needs_newer_system", needs_newer_system,
             pre=(OLDER_MAC, f"{MAKE_RELEASE} --minimum-system-version 23.0.0 {VERSION} >/dev/null",
                  make_app(LEGACY_APP, "1.0.0"))),
    # Code for Intel alone installs on Apple silicon, where macOS offers Rosetta for it.
    Scenario("intel_app_on_apple_silicon", fresh_install,
             pre=(f"{MAKE_RELEASE} --architectures x86_64 {VERSION} >/dev/null",)),
    Scenario("server_down", server_down, pre=(RELEASE, "kill $(cat /run/morvane-sandbox/nginx.pid)")),
    Scenario("read_only_applications", read_only_applications, pre=(RELEASE, make_app(APP, "1.0.0", marker=True)),
             options=("--read-only", "/Applications")),
    Scenario("escape_during_download", escape_during_download, pre=(RELEASE,), options=("--limit-rate", "256")),
    Scenario("resume_after_escape", resume_after_escape, pre=(f"{MAKE_RELEASE} --payload-mb 4 {VERSION} >/dev/null",),
             options=("--as-user", "--limit-rate", "1m")),
    Scenario("kept_download_not_fetched_again", kept_download_not_fetched_again,
             pre=(RELEASE, make_app(LEGACY_APP, "1.0.0")), options=("--as-user",), admin="refuse"),
    Scenario("corrupt_cache_falls_back", corrupt_cache_falls_back, pre=(RELEASE,), options=("--as-user",)),
    Scenario("update_from_cached_blocks", update_from_cached_blocks(UpdateRow("blocks", True, True)),
             pre=update_release(), options=("--as-user",)),
    Scenario("update_without_blockmap", update_from_cached_blocks(UpdateRow("no blockmap", False, False)),
             pre=update_release("--no-blockmap"), options=("--as-user",)),
    Scenario("update_with_lying_blockmap", update_from_cached_blocks(UpdateRow("lying blockmap", False, False)),
             pre=update_release("--lying-blockmap"), options=("--as-user",)),
    Scenario("update_server_ignores_ranges", update_from_cached_blocks(UpdateRow("ranges ignored", False, True)),
             pre=update_release(), options=("--as-user", "--ignore-ranges")),
    Scenario("close_during_unpack", close_during_unpack, pre=(RELEASE, make_app(LEGACY_APP, "1.0.0"))),
    Scenario("escape_during_unpack", escape_during_unpack, pre=(RELEASE, make_app(LEGACY_APP, "1.0.0"))),
    Scenario("close_at_prompt", close_at_prompt, pre=(RELEASE,)),
    Scenario("close_at_failing_prompt", close_at_failing_prompt, pre=(RELEASE, make_app(APP, "1.0.0", marker=True)),
             options=("--read-only", "/Applications")),
)}


# ---------------------------------------------------------------- inside ----

def run_inside(name: str, binary: str, messages: str, artifacts: Path) -> int:
    scenario = SCENARIOS[name]
    harness.use_texts(messages)
    session = Session()
    ctx = Context(session, binary, artifacts, name)
    try:
        scenario.body(ctx)
        return 0
    except Exception as error:  # a failed check, or the harness itself
        ctx.shot("failure")
        harness.eprint(f"FAIL {name}: {error}")
        if not isinstance(error, Failure):
            traceback.print_exc()
        for installer in ctx.runs:
            if installer.last is not None:
                harness.eprint(f"  last reading of the window: {installer.last}")
        harness.eprint(f"  screenshot: {ctx.artifacts / (name + '-failure.png')}")
        harness.eprint(f"  /Applications: {listing(APPLICATIONS)}; Trash: {listing(trash())}; opened: {opened()}")
        log = artifacts / f"{name}-installer.log"
        if log.exists() and log.stat().st_size:
            harness.eprint("  installer output:\n" + log.read_text(errors="replace")[-2000:])
        return 1
    finally:
        for installer in ctx.runs:
            installer.stop()
        session.close()


# ------------------------------------------------------------------ host ----

def run_on_host(build: Path, artifacts: Path, names: list[str]) -> int:
    reason = harness.sandbox_unavailable_reason()
    if reason:
        print(f"SKIPPED: {reason}", flush=True)
        return harness.SKIPPED
    missing = harness.missing_programs()
    if missing:
        print("missing: " + ", ".join(missing) + " (run scripts/setup)", flush=True)
        return 1
    binary = build / "src" / "app" / "morvane-installer"
    messages = build / "tests" / "support" / "messages_text"
    for program, target in ((binary, "morvane-installer"), (messages, "messages_text")):
        if not os.access(program, os.X_OK):
            print(f"missing: {program} (build the target {target})", flush=True)
            return 1
    artifacts.mkdir(parents=True, exist_ok=True)
    # Scenarios run as the sandbox's user (--as-user) write their logs here too.
    if any("--as-user" in SCENARIOS[name].options for name in names):
        artifacts.chmod(0o1777)
    for stale in artifacts.glob("*"):
        if stale.is_file() and stale.name.split("-")[0] in names:
            stale.unlink()
    passed, failed = [], []
    group = "-".join(names) if len(names) < 3 else f"{names[0]}-and-{len(names) - 1}-more"
    with harness.Display(artifacts / f"xvfb-{group}.log") as display:
        for name in names:
            scenario = SCENARIOS[name]
            options = ["--admin", scenario.admin, "--bind", f"{artifacts}:/e2e-artifacts", *scenario.options]
            if scenario.pre:
                options += ["--pre", " && ".join(scenario.pre)]
            inside = ["dbus-run-session", "--", "/usr/bin/python3", str(Path(__file__).resolve()),
                      "--inside", name, "--binary", str(binary), "--messages", str(messages),
                      "--artifacts", "/e2e-artifacts"]
            started = time.monotonic()
            done = subprocess.run(harness.enter_command(build, display, options, inside),
                                  env=harness.sandbox_environment(display), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=300)
            took = time.monotonic() - started
            if done.returncode == 0:
                passed.append(name)
                print(f"PASS {name} ({took:.1f} s)", flush=True)
            else:
                failed.append(name)
                noise = re.compile(r"dbus-daemon\[\d+\].*|SpiRegistry daemon.*|.*AT-SPI: .*|^\s*$")
                output = "\n".join(line for line in done.stdout.splitlines() if not noise.fullmatch(line))
                print(f"FAIL {name} ({took:.1f} s, status {done.returncode})\n{output}", flush=True)
                if display.trouble():
                    print(display.trouble(), flush=True)
    print(f"{len(passed)} passed, {len(failed)} failed", flush=True)
    return 0 if not failed else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, help="the build folder (host side)")
    parser.add_argument("--artifacts", type=Path, required=True, help="folder for screenshots and logs")
    parser.add_argument("--inside", metavar="SCENARIO", help="run one scenario's body (inside the sandbox)")
    parser.add_argument("--binary", help="the installer binary (inside)")
    parser.add_argument("--messages", help="the build's messages_text, which gives the texts by name (inside)")
    parser.add_argument("scenarios", nargs="*", help=f"scenarios to run (default all: {', '.join(SCENARIOS)})")
    args = parser.parse_args()
    if args.inside:
        return run_inside(args.inside, args.binary, args.messages, args.artifacts)
    unknown = [n for n in args.scenarios if n not in SCENARIOS]
    if unknown or args.build is None:
        parser.error(f"unknown scenario {unknown}" if unknown else "--build is required")
    return run_on_host(args.build.resolve(), args.artifacts.resolve(), args.scenarios or list(SCENARIOS))


if __name__ == "__main__":
    sys.exit(main())
