#!/usr/bin/env python3
"""Lists the tests a ctest run skipped, each with its reason, from the JUnit files the test
presets write (ctest-junit.xml in each build folder). A run that skipped tests must not read
like a full pass, so the test command ends with this list."""

import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path


def reasons(output):
    """What the test said about why it skipped: the Python suites' and the package check's
    "SKIP: " lines, QtTest's "SKIP   : Class::function() reason" lines, or the message
    GoogleTest prints after "Skipped"; else the last line it printed (ctest's own, for a test
    it could not start)."""
    lines = output.splitlines()
    said = [line[len("SKIP: "):] for line in lines if line.startswith("SKIP: ")]
    said += [match.group(1) for match in map(re.compile(r"^SKIP +: (.*)$").match, lines)
             if match and not match.group(0).startswith("SKIP: ")]
    if said:
        return said
    for number, line in enumerate(lines):
        if re.search(r": Skipped$", line):
            message = []
            for following in lines[number + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                message.append(following.strip())
            return [" ".join(part for part in message if part) or "(no reason given)"]
    # A test ctest could not start (its program missing) says so as its last line.
    said = [line.strip() for line in lines if line.strip()]
    return said[-1:] or ["(no reason given)"]


def main(folders):
    total = 0
    for folder in folders:
        junit = Path(folder) / "ctest-junit.xml"
        if not junit.exists():
            sys.exit(f"{folder}: no {junit.name}: its tests did not run")
        skipped = [case for case in ElementTree.parse(junit).getroot().iter("testcase")
                   if case.get("status") == "notrun"]
        print(f"{folder}: {len(skipped)} test(s) skipped")
        for case in skipped:
            for reason in reasons(case.findtext("system-out") or ""):
                print(f"  {case.get('name')}: {reason}")
        total += len(skipped)
    return total


if __name__ == "__main__":
    count = main(sys.argv[1:])
    if count:
        print(f"All tests that ran passed; {count} skipped (listed above with their reasons).")
    else:
        print("All tests passed; none skipped.")
