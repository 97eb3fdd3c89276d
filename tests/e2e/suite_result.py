"""How a suite's end reads to ctest: 1 when a case failed, 77 (the suites' SKIP_RETURN_CODE)
when none failed but some skipped, 0 only when every case ran and passed. Each skip is named
with its reason, so that the test command can list them."""

import argparse
import os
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


def run(cli_holder, verbose=False, window_test_holder=None):
    """Runs the calling script's suite: --cli PATH names the console driver, set as
    cli_holder.CLI (the script's module, or the module whose helpers run it); --window-test
    PATH, when window_test_holder is given, sets its WINDOW_TEST. Other arguments go to
    unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    if window_test_holder is not None:
        parser.add_argument("--window-test")
    options, rest = parser.parse_known_args()
    cli_holder.CLI = os.path.abspath(options.cli)
    if window_test_holder is not None:
        window_test_holder.WINDOW_TEST = (os.path.abspath(options.window_test)
                                          if options.window_test else None)
    main([sys.argv[0], *(["-v"] if verbose else []), *rest])
