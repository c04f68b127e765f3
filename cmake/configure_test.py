"""The configure step on copies of the tree with one thing wrong: a file that
is missing, or a target that builds another folder's source, fails it with a
message that names the culprit, and no target turns itself off."""
import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["ORVANE_SOURCE_DIR"]
DEPS = os.environ["ORVANE_DEPS"]


def copy_tree(destination):
    shutil.copytree(SOURCE_DIR, destination,
                    ignore=lambda d, names: [n for n in names if n in (".git", "build")]
                    if d == SOURCE_DIR else [])


def remove(rel):
    return lambda root: os.remove(os.path.join(root, rel))


def append(rel, text):
    def change(root):
        with open(os.path.join(root, rel), "a") as f:
            f.write(text)
    return change


def configure(root):
    build = os.path.join(root, "build")
    run = subprocess.run(
        ["cmake", "-S", root, "-B", build, "-G", "Ninja",
         "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(root, "cmake", "mingw-w64-x86_64.cmake"),
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DORVANE_DEPS:PATH=" + DEPS],
        capture_output=True, text=True, timeout=600)
    targets = ""
    if run.returncode == 0:
        targets = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"],
                                 capture_output=True, text=True, timeout=120).stdout
    return run.returncode, run.stdout + run.stderr, targets


# (case, change to the copy, configure succeeds, text in its output or target list)
CASES = [
    ("unchanged tree", lambda root: None, True, "stability_report_snapshot_unittests.exe"),
    ("folder without its CMakeLists.txt", remove("components/stability_report/CMakeLists.txt"),
     False, "components/stability_report"),
    ("sandbox part without its CMakeLists.txt", remove("sandbox/policy/CMakeLists.txt"),
     False, "sandbox/policy"),
    ("listed source missing", remove("components/stability_report/snapshot_view.cc"),
     False, "snapshot_view.cc"),
    ("header a test program needs missing", remove("kestrel/minidump/test/test_process_snapshot.h"),
     True, "stability_report_snapshot_unittests.exe"),
    ("platform gap built into another library",
     append("kestrel/snapshot/CMakeLists.txt", "target_sources(kestrel_snapshot PRIVATE "
            "${CMAKE_SOURCE_DIR}/base/win/platform_gaps/wine_syscall_stub.cc)\n"),
     False, "kestrel_snapshot builds base/win/platform_gaps/wine_syscall_stub.cc"),
    ("program of testing/ built elsewhere",
     append("kestrel/handler/CMakeLists.txt", "add_executable(stray_upload_tool "
            "${CMAKE_SOURCE_DIR}/testing/http/upload_tool.cc)\n"),
     False, "stray_upload_tool builds testing/http/upload_tool.cc"),
]


class ConfigureTest(unittest.TestCase):
    def test_what_is_wrong_fails_the_configure(self):
        with tempfile.TemporaryDirectory() as tmp:
            def run_case(index):
                root = os.path.join(tmp, str(index))
                copy_tree(root)
                CASES[index][1](root)
                return configure(root)

            with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                results = list(pool.map(run_case, range(len(CASES))))
            for (case, _, succeeds, text), (status, output, targets) in zip(CASES, results):
                with self.subTest(case):
                    self.assertEqual(status == 0, succeeds, output[-3000:])
                    self.assertTrue(text in (targets if succeeds else output),
                                    "%r not found; configure said:\n%s" % (text, output[-3000:]))


if __name__ == "__main__":
    unittest.main()
