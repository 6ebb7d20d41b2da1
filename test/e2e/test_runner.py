"""What the e2e runner tells ctest about a finished run."""

import io
import subprocess
import sys
import tempfile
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


class SkipSummary(unittest.TestCase):
    """scripts/test-summary, which ends `make test` with each skip's reason."""

    SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "test-summary"

    def summary_of(self, junit):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as f:
            f.write(junit)
            f.flush()
            done = subprocess.run([sys.executable, self.SCRIPT, f.name], capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_each_skip_comes_with_its_reason(self):
        gtest = ("[ RUN      ] Fs.Grow/0\nI1230 node.cc:463] \"Expanding volume\"\n"
                 "/src/root_road_test.cc:180: Skipped\nonline resize of ext4 refused by this host (resize2fs: no)\n"
                 "second line\n\n[  SKIPPED ] Fs.Grow/0 (91 ms)\n[  SKIPPED ] 1 test, listed below:\n")
        junit = f"""<testsuite>
<testcase name="csi.Fs.Grow/0" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
<system-out>{escape(gtest)}</system-out></testcase>
<testcase name="e2e_roads" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/><system-out>test_a ... skipped
skipped: test_roads.Roads.test_a: kubectl is not installed
every test skipped
</system-out></testcase>
<testcase name="e2e_faults" status="run"><system-out>skipped: test_roads.Faults.test_b: needs root
OK</system-out></testcase>
<testcase name="cpu.qemu64" status="notrun"><skipped/><system-out>qemu says nothing useful
last words</system-out></testcase>
<testcase name="broken" status="fail"><failure message="Failed"/><system-out>skipped: x: y</system-out></testcase>
<testcase name="plain" status="run"><system-out>[  PASSED  ] 1 test.</system-out></testcase>
</testsuite>"""
        out = self.summary_of(junit)
        self.assertIn("(3 skipped by ctest, 1 within a passing test)", out)
        for line in [
            "  csi.Fs.Grow/0: online resize of ext4 refused by this host (resize2fs: no) second line",
            "  e2e_roads: test_roads.Roads.test_a: kubectl is not installed",
            "  e2e_faults (within a passing test): test_roads.Faults.test_b: needs root",
            "  cpu.qemu64: last words",
        ]:
            self.assertIn(line + "\n", out)
        self.assertNotIn("broken", out)
        self.assertNotIn("plain", out)

    def test_no_skip_and_no_results(self):
        self.assertEqual(self.summary_of('<testsuite><testcase name="a" status="run"/></testsuite>'),
                         "No test was skipped.\n")
        self.assertIn("no results to read", self.summary_of("<testsuite>"))


class ReadmeCommands(unittest.TestCase):
    """The README's two commands run from nothing, and CI runs the first of them."""

    ROOT = Path(__file__).resolve().parents[2]

    def test_ci_runs_the_readme_test_command(self):
        readme = (self.ROOT / "README.md").read_text()
        block = readme.split("## Two commands", 1)[1].split("```", 2)[1]
        commands = [line.split("#", 1)[0].strip() for line in block.strip().splitlines()]
        self.assertEqual(commands, ["scripts/make test", "scripts/make demo"])
        ci = (self.ROOT / ".ci" / "run").read_text()
        self.assertRegex(ci, r"(?m)^OMBRIX_E2E_REQUIRED=1 scripts/make test$")
        make = self.ROOT / "scripts" / "make"
        self.assertTrue(make.stat().st_mode & 0o111)
        # make itself is among what the first step installs.
        self.assertIn("scripts/bootstrap", make.read_text())
        self.assertRegex((self.ROOT / "scripts" / "bootstrap").read_text(), r"\bbuild-essential\b")


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


if __name__ == "__main__":
    unittest.main()
