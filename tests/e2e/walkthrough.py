#!/usr/bin/python3
"""The demo's road without a person: runs inside the sandbox (under
dbus-run-session, on an Xvfb display), presses the keys a user would press
and saves a screenshot of every state into SHOTS:

  1-fetching    正在获取最新版本…
  2-offered     可以更新：OLD → NEW
  3-downloading 正在下载 NEW… with the bar moving
  4-installing  正在安装… with the administrator prompt (allowed with Return)
  5-finished    安装完成

    walkthrough.py --binary INSTALLER --shots SHOTS --old OLD --new NEW

Exit status 0 when the road ends in 安装完成 and the installer quits on 完成.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Check, Expected, Failure, Installer, Session  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--messages", required=True, help="the build's messages_text (the texts by name)")
    parser.add_argument("--shots", type=Path, required=True)
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    args = parser.parse_args()
    shots = args.shots
    harness.use_texts(args.messages)
    text = harness.text

    def shot(name: str, note: str) -> None:
        harness.screenshot(shots / f"{name}.png")
        print(f"  {name}.png  {note}", flush=True)

    session = Session()
    installer = None
    try:
        installer = Installer(session, args.binary, shots, "demo")
        offered = text("updateAvailable", args.old, args.new)
        fetching = Expected(status=text("fetching"), button=text("install"), button_enabled=False,
                            spinner_visible=True)
        offer = Expected(status=offered, detail=Check("the archive's name · its size in MB", lambda d: d.endswith(" MB")),
                         button=text("update"), button_enabled=True, progress_visible=False, spinner_visible=False)
        seen = installer.expect((fetching, offer), "the fetch", 20)
        if seen.status == offered:
            print("  (the fetch was over before its picture could be taken)", flush=True)
        else:
            shot("1-fetching", seen.status)
        seen = installer.expect(offer, "the offer")
        shot("2-offered", f"{seen.status} · {seen.detail} · [{seen.button}]")

        installer.press("Return")
        downloading = text("downloading", args.new) + " "
        seen = installer.expect(
            Expected(status=Check(f"{downloading}N / M MB", lambda s: s.startswith(downloading) and s.endswith(" MB")),
                     button_enabled=False, progress_visible=True,
                     progress=Check("at least 40", lambda v: v >= 40), spinner_visible=True),
            "the download to pass 40 %", 60)
        shot("3-downloading", f"{seen.status} · {seen.progress:.0f} %")

        # The prompt comes while the installer waits for the privileged run.
        prompt = installer.consent_window(60)
        time.sleep(0.3)  # the prompt's first paint
        shot("4-installing", "the administrator prompt (Return: 允许)")
        installer.press("Return", prompt)

        seen = installer.expect(Expected(status=text("finishedStatus"), button=text("done"), button_enabled=True,
                                         progress_visible=False, spinner_visible=False), "the finished state", 60)
        shot("5-finished", f"{seen.status} · {seen.detail} · [{seen.button}]")
        installer.press("Return")
        installer.wait_exit(10, "完成 was pressed")
        return 0
    except Failure as failure:
        harness.screenshot(shots / "failure.png")
        harness.eprint(f"demo: {failure}\n  screenshot: failure.png")
        return 1
    finally:
        if installer is not None:
            installer.stop()
        session.close()


if __name__ == "__main__":
    sys.exit(main())
