#!/usr/bin/env python3
"""Starts the browser with the stand-in main library, which launches two
sandboxed children through the broker services and writes the diagnostics
of the running children; reads them with Python's json and compares them
with the documents the children's policies call for."""
import json
import os
import sys
import tempfile

import standin_browser



def read_only(prefix):
    return ("!(p[1] & 5fedff56) && p[2] == 1 && prefix(p[0], '%s') -> askBroker" % prefix)


def any_access(prefix):
    return "prefix(p[0], '%s') -> askBroker" % prefix


def expected_document(tag, pid):
    doc = {
        "processId": pid,
        "tag": tag,
        "lockdownLevel": "Lockdown",
        "jobLevel": "Lockdown",
        "desiredIntegrityLevel": "Default",
        "desiredMitigations": "0000000000000000",
        "platformMitigations": "0000000000000000",
        "componentFilters": "00000000",
        "policyRules": {},
        "disconnectCsrss": "disabled",
        "zeroAppShim": False,
    }
    if tag == "renderer":
        prefix = "\\??\\C:\\standin\\renderer\\"
        doc["policyRules"] = {
            "NtCreateFile": [read_only(prefix)],
            "NtOpenFile": [read_only(prefix)],
            "NtQueryAttributesFile": [any_access(prefix)],
            "NtQueryFullAttributesFile": [any_access(prefix)],
        }
    else:
        prefix = "\\??\\C:\\standin\\gpu\\"
        # The subsystem calls off; Wine's empty options mask drops it from
        # the platform flags.
        doc["desiredMitigations"] = "0000000000000800"
        doc["policyRules"] = {
            "NtCreateFile": [any_access(prefix)],
            "NtOpenFile": [any_access(prefix)],
            "NtQueryAttributesFile": [any_access(prefix)],
            "NtQueryFullAttributesFile": [any_access(prefix)],
            "NtSetInfoRename": [any_access(prefix)],
            "GdiDllInitialize": ["fakeSuccess"],
            "GetStockObject": ["fakeSuccess"],
            "RegisterClassW": ["fakeSuccess"],
        }
    return doc


def main():
    failures = []
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "diagnostics")
        os.makedirs(out)
        trace = os.path.join(work, "strata.trace")
        returncode = standin_browser.run_browser(
            work, {"ORVANE_STANDIN_SANDBOX_DIAGNOSTICS": standin_browser.windows_path(out)})
        with open(trace, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        if returncode != 0:
            failures.append("browser exit code %d" % returncode)
        if "sandbox spawned=2 diagnostics=2 alive=2 ended=2" not in lines:
            failures.append("trace: %s" % lines)
        children = [l for l in lines if l.startswith("StrataMain ") and " broker=0 " in l
                    and "--type=renderer --standin-end-event=" in l]
        if len(children) != 2:
            failures.append("children traced: %s" % lines)

        spawned = {}
        with open(os.path.join(out, "spawned.txt")) as f:
            for line in f.read().splitlines():
                tag, code, pid = line.split()
                if code != "0":
                    failures.append("launch of %s failed with %s" % (tag, code))
                spawned[tag] = int(pid)
        documents = sorted(n for n in os.listdir(out) if n.startswith("diagnostics-"))
        if len(documents) != 2:
            failures.append("documents: %s" % documents)
        seen_tags = []
        for name in documents:
            with open(os.path.join(out, name), "rb") as f:
                got = json.loads(f.read().decode("utf-8"))
            tag = got.get("tag")
            seen_tags.append(tag)
            expected = expected_document(tag, spawned.get(tag))
            if got != expected:
                failures.append("%s differs:\n  got      %s\n  expected %s" % (
                    name, json.dumps(got, sort_keys=True), json.dumps(expected, sort_keys=True)))
            elif list(got.keys()) != list(expected.keys()):
                failures.append("%s: members out of order: %s" % (name, list(got.keys())))
        if sorted(seen_tags) != ["gpu", "renderer"]:
            failures.append("tags: %s" % seen_tags)
    for failure in failures:
        print(failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
