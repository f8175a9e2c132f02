"""The pages that the Windows zip carries, as this build installs them (its
install rules, component vendor), and the module's page, which its package
carries alone: every relative link leads to a file of the same package and
to a heading there. The release suite checks the packages themselves; this
check runs with every build.

Run as: test_released_pages.py --build BUILD_DIR --source CLONE"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
import pages  # noqa: E402

ARGS = None


class ReleasedPages(unittest.TestCase):
    def test_the_windows_zips_pages_link_inside_it(self):
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["cmake", "--install", ARGS.build, "--component", "vendor", "--prefix", folder],
                           check=True, capture_output=True)
            files = pages.folder_files(folder)
            self.assertIn("README.md", files)
            self.assertIn("docs/guide.md", files)
            self.assertEqual(pages.broken_links(files), [])

    def test_the_packages_pages_that_ship_alone_link_nowhere_outside(self):
        # The module's package holds its page as README.md, the edge package
        # its own README.md, each without the other pages.
        for source in ("docs/nginx-module.md", "packaging/edge/README.md"):
            with self.subTest(page=source), open(os.path.join(ARGS.source, source), "rb") as f:
                self.assertEqual(pages.broken_links({"README.md": f.read()}), [])

    def test_a_link_out_of_the_package_is_found(self):
        # Negative control for the checks above.
        made = {"README.md": b"[ok](docs/a.md#two-words) [in the clone](tests/README.md) [web](https://x.example/)",
                "docs/a.md": b"# A\n## Two words\n[back](../README.md) [gone](a.md#nothing) [up](../../x.md)\n"
                             b"```\n[in a block](nowhere.md)\n```\n"}
        self.assertEqual(pages.broken_links(made), ["README.md: tests/README.md", "docs/a.md: a.md#nothing",
                                                    "docs/a.md: ../../x.md"])


if __name__ == "__main__":
    ARGS, argv = harness.parse_args("build", "source")
    harness.main(argv=argv, verbosity=2)
