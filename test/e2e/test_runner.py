"""What the e2e runner tells ctest about a finished run."""

import io
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import run  # noqa: E402


class Fixtures:
    """Outcomes of a run, out of the loader's sight."""

    class Passes(unittest.TestCase):
        def test_it(self):
            pass

    class Skips(unittest.TestCase):
        def test_it(self):
            self.skipTest("no kubectl")

    class SkipsAsAClass(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            raise unittest.SkipTest("not a Debian machine")

        def test_it(self):
            pass

    class Fails(unittest.TestCase):
        def test_it(self):
            self.fail("broken")


F = Fixtures


class Outcome(unittest.TestCase):
    def result_of(self, *classes):
        suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in classes)
        return unittest.TextTestRunner(stream=io.StringIO()).run(suite)

    def test_cases(self):
        cases = [  # classes, required, exit code, closing line
            ((F.Passes,), False, 0, None),
            ((F.Passes, F.Skips), False, 0, "skipped: test_runner.Fixtures.Skips.test_it: no kubectl"),
            ((F.Skips,), False, run.SKIPPED, "every test skipped"),
            ((F.SkipsAsAClass,), False, run.SKIPPED, "every test skipped"),
            ((F.Skips, F.SkipsAsAClass), False, run.SKIPPED, "every test skipped"),
            ((F.Passes, F.SkipsAsAClass), False, 0, "skipped: setUpClass (test_runner.Fixtures.SkipsAsAClass): "
                                                "not a Debian machine"),
            ((F.Passes, F.Skips), True, 1, "1 skipped, and OMBRIX_E2E_REQUIRED=1 asks for every test to run"),
            ((F.SkipsAsAClass,), True, 1, "1 skipped, and OMBRIX_E2E_REQUIRED=1 asks for every test to run"),
            ((F.Passes,), True, 0, None),
            ((F.Fails, F.Skips), False, 1, None),
            ((), False, 1, "no test ran"),
        ]
        for classes, required, code, last in cases:
            with self.subTest(classes=[c.__name__ for c in classes], required=required):
                got, lines = run.outcome(self.result_of(*classes), required)
                self.assertEqual(got, code, lines)
                if last is None:
                    self.assertFalse(lines and lines[-1].startswith(("every", "no test")), lines)
                else:
                    self.assertIn(last, lines)


if __name__ == "__main__":
    unittest.main()
