"""How a suite's end reads to ctest: 1 when a case failed, 77 (the suites' SKIP_RETURN_CODE)
when none failed but some skipped, 0 only when every case ran and passed. Each skip is named
with its reason, so that the test command can list them."""

import sys
import unittest

SKIPPED = 77


def main(argv):
    result = unittest.main(argv=argv, exit=False).result
    for case, reason in result.skipped:
        print(f"SKIP: {case.id()}: {reason}", flush=True)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)
