"""Runs test names as `python -m unittest -v NAMES` does, and tells ctest what ran.

Exits SKIPPED (77, the tests' SKIP_RETURN_CODE) when no test ran to its end because every one
was skipped, so that ctest reports the test as skipped, not passed; each skip is listed with
its reason. With OMBRIX_E2E_REQUIRED=1 (CI) a skipped test fails the run instead."""

import os
import sys
import unittest
from pathlib import Path

SKIPPED = 77


def outcome(result, required):
    """(exit code, closing lines) of a finished unittest run."""
    if not result.wasSuccessful():
        return 1, []
    skips = [(getattr(t, "id", lambda: str(t))(), why) for t, why in result.skipped]
    lines = [f"skipped: {name}: {why}" for name, why in skips]
    # A class skipped in setUpClass adds one skip and runs none of its tests.
    ended = result.testsRun - sum(isinstance(t, unittest.TestCase) for t, _ in result.skipped)
    if not skips:
        return (0, []) if ended else (1, ["no test ran"])
    if required:
        return 1, lines + [f"{len(skips)} skipped, and OMBRIX_E2E_REQUIRED=1 asks for every test to run"]
    if not ended:
        return SKIPPED, lines + ["every test skipped"]
    return 0, lines


def main(names):
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    code, lines = outcome(result, os.environ.get("OMBRIX_E2E_REQUIRED") == "1")
    for line in lines:
        print(line, flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
