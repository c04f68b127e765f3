"""check-sandbox-sides.py on copies of the sandbox's sources with one include
planted: each include across the process boundary fails the check and is
named, the tree as it is and what test code may do pass."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
SRC = "sandbox/win/src"

# (case, file planted or appended to, the include, check passes)
CASES = [
    ("tree as it is", None, None, True),
    ("dispatcher includes an interceptor", "broker/dispatch/section_dispatcher.cc",
     "target/interceptors.h", False),
    ("broker includes the target services", "broker/broker_services_impl.h",
     "target/target_services_impl.h", False),
    ("interceptor includes the IPC server", "target/interceptors.cc",
     "broker/sharedmem_ipc_server.h", False),
    ("child includes a config header it does not share", "target/child_policy.h",
     "config/config_base.h", False),
    ("common includes config", "common/policy_engine.cc", "config/config_base.h", False),
    ("config includes the broker", "config/config_base.cc", "broker/job_object.h", False),
    ("production code includes test support", "broker/wait_pool.cc", "test/broker_test_support.h",
     False),
    ("new file in a folder of no side", "util/helper.cc", "common/ipc_tags.h", False),
    ("file directly in src/", "helper.h", "common/ipc_tags.h", False),
    ("child shares the mitigations", "target/interceptors.cc", "config/process_mitigations.h",
     True),
    ("test beside broker code plays the child", "broker/new_thing_test.cc",
     "target/interceptors.h", True),
    ("test program under test/", "test/new_peer.cc", "target/interceptors.h", True),
]


def check(root):
    return subprocess.run([sys.executable, os.path.join(HERE, "check-sandbox-sides.py"), root],
                          capture_output=True, text=True, timeout=60)


class SandboxSidesTest(unittest.TestCase):
    def test_planted_includes(self):
        for case, planted, included, passes in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                shutil.copytree(os.path.join(SOURCE_DIR, SRC), os.path.join(root, SRC))
                if planted:
                    path = os.path.join(root, SRC, planted)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "a") as f:
                        f.write('\n#include "%s/%s"\n' % (SRC, included))
                run = check(root)
                self.assertEqual(run.returncode == 0, passes, run.stdout + run.stderr)
                if not passes:
                    self.assertIn("%s/%s" % (SRC, planted), run.stdout)
                    self.assertIn("1 includes across", run.stdout)


if __name__ == "__main__":
    unittest.main()
