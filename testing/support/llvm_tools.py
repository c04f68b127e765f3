"""Debian's LLVM 14 tools (installed by scripts/setup), from the folder the
build found them in (ORVANE_LLVM_BIN, set for every host test)."""
import glob
import os

BIN = os.environ["ORVANE_LLVM_BIN"]
OBJ2YAML = os.path.join(BIN, "obj2yaml")
LLVM_READOBJ = os.path.join(BIN, "llvm-readobj")
LLDB = os.path.join(BIN, "lldb")


def lldb_env():
    """The environment for LLDB: its Python module beside the tools, whatever
    Python the tests run under."""
    modules = glob.glob(os.path.join(BIN, os.pardir, "lib", "python3*", "dist-packages", "lldb"))
    path = os.pathsep.join(os.path.dirname(os.path.normpath(m)) for m in modules)
    return dict(os.environ, PYTHONPATH=path)


def lldb_debug_file_commands(bin_dir, module_names):
    """lldb commands that give each stripped module among MODULE_NAMES its
    separate debug file from BIN_DIR: LLDB 14 follows no GNU debug link of a
    PE image by itself."""
    commands = []
    for name in sorted(set(module_names)):
        debug_file = os.path.join(bin_dir, name + ".debug")
        if os.path.exists(debug_file):
            commands += ["-o", "target symbols add --shlib %s %s" % (name, debug_file)]
    return commands
