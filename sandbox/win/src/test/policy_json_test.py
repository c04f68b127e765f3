#!/usr/bin/env python3
"""Reads the policy diagnostics documents with Python's json and compares
them with the documents the diagnostics format prescribes."""
import json
import os
import subprocess
import sys
import tempfile

RULE_READ_ONLY = ("!(p[1] & 5fedff56) && p[2] == 1 && prefix(p[0], '\\??\\C:\\dir\\') "
                  "-> askBroker")
RULE_PREFIX = "prefix(p[0], '\\??\\C:\\dir\\') -> askBroker"

LOCKDOWN = ["Lockdown", "Limited", "Interactive", "Restricted Non Admin",
            "Restricted Same Access", "None", "Unknown"]
JOB = ["Lockdown", "Limited User", "Interactive", "Unprotected"]
INTEGRITY = ["S-1-16-16384 System", "S-1-16-12288 High", "S-1-16-8192 Medium",
             "S-1-16-6144 Medium Low", "S-1-16-4096 Low", "S-1-16-2048 Below Low",
             "S-1-16-0 Untrusted", "Default"]


def base_document(**changes):
    doc = {
        "processId": 1234,
        "tag": "",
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
    doc.update(changes)
    return doc


def expected_documents():
    docs = {
        "read_only.json": base_document(tag="renderer", policyRules={
            "NtCreateFile": [RULE_READ_ONLY],
            "NtOpenFile": [RULE_READ_ONLY],
            "NtQueryAttributesFile": [RULE_PREFIX],
            "NtQueryFullAttributesFile": [RULE_PREFIX],
        }),
        "no_rules.json": base_document(),
    }
    for i in range(8):
        docs["levels_%d.json" % i] = base_document(
            lockdownLevel=LOCKDOWN[i % 7], jobLevel=JOB[i % 4],
            desiredIntegrityLevel=INTEGRITY[i])
    pipe_rule = ("prefix(p[0], '\\??\\pipe\\a') && scan(p[0], 'b') && ends(p[0], 'c') "
                 "-> askBroker")
    docs["settings.json"] = base_document(
        tag="utility",
        desiredMitigations="0000000000c00008",
        platformMitigations="00000000000001000000000020000000",
        componentFilters="00000001",
        disconnectCsrss="enabled",
        zeroAppShim=True,
        handlesToClose=["\\Device\\DeviceApi", "ALPC Port"],
        policyRules={
            "NtCreateFile": [pipe_rule],
            "NtOpenFile": [pipe_rule],
            "NtQueryAttributesFile": [pipe_rule],
            "NtQueryFullAttributesFile": [pipe_rule],
            "GdiDllInitialize": ["fakeSuccess"],
            "GetStockObject": ["fakeSuccess"],
            "RegisterClassW": ["fakeSuccess"],
        })
    return docs


def main():
    exe = os.path.join(os.environ["ORVANE_BIN_DIR"], "sandbox_policy_json_dump.exe")
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        result = subprocess.run([os.environ["ORVANE_WINE_RUN"], exe], cwd=work,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                timeout=120)
        if result.returncode != 0:
            print("dump program failed with", result.returncode)
            return 1
        for name, expected in expected_documents().items():
            with open(os.path.join(work, name), "rb") as f:
                text = f.read().decode("utf-8")
            got = json.loads(text)
            if got != expected:
                failures += 1
                print("%s differs:\n  got      %s\n  expected %s" %
                      (name, json.dumps(got, sort_keys=True), json.dumps(expected, sort_keys=True)))
            elif list(got.keys()) != list(expected.keys()):
                failures += 1
                print("%s: members out of order: %s" % (name, list(got.keys())))
    print("%d documents checked, %d failures" % (len(expected_documents()), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
