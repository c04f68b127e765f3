"""Lays out an install of orvane-browser.exe with the stand-in libraries and
runs the browser once under Wine, steered by stand-in variables."""
import os
import shutil
import subprocess

VERSION_DIR = "156.0.8078.39"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_browser(work, knobs, timeout=110):
    """Installs into WORK/install and runs the browser with the variables
    KNOBS (values are Linux paths or texts) and a trace file at
    WORK/strata.trace. Returns the browser's exit status."""
    bin_dir = os.environ["ORVANE_BIN_DIR"]
    install = os.path.join(work, "install")
    os.makedirs(os.path.join(install, VERSION_DIR))
    for name in ("orvane-browser.exe", "strata_elf.dll"):
        shutil.copy(os.path.join(bin_dir, name), install)
    shutil.copy(os.path.join(bin_dir, "strata.dll"), os.path.join(install, VERSION_DIR))
    env = dict(os.environ,
               ORVANE_STANDIN_STRATA_LOG=windows_path(os.path.join(work, "strata.trace")),
               ORVANE_STANDIN_STRATA_EXIT_CODE="0", **knobs)
    result = subprocess.run([os.environ["ORVANE_WINE_RUN"],
                             os.path.join(install, "orvane-browser.exe")],
                            cwd=work, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, timeout=timeout)
    return result.returncode
