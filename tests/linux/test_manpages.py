"""The man page of trailurl-tool against the tool's own --help: every
command and every option that the help names is in the page, set in bold as
the page sets what the user types; and the page carries the tool's version."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import parse_args  # noqa: E402
import harness  # noqa: E402

ARGS = None


def tool(*args):
    return subprocess.run([ARGS.tool, *args], capture_output=True, text=True, check=True).stdout


def commands_and_options():
    """What the help texts name: the commands of the top-level help, and the
    options of it and of each command's help."""
    top = tool("--help")
    section = re.search(r"^SUBCOMMANDS:\n((?:[ \t]+\S.*\n?)+)", top, re.M | re.I)
    commands = re.findall(r"^[ \t]+([a-z]+)\b", section.group(1), re.M) if section else []
    texts = [top] + [tool(command, "--help") for command in commands]
    options = set()
    for text in texts:
        options.update(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", text))
    return commands, sorted(options)


def missing_from(page, names):
    """The names that the page does not set in bold."""
    return [name for name in names if ("\\fB%s\\fR" % name) not in page]


class ToolPage(unittest.TestCase):
    def setUp(self):
        with open(ARGS.page) as f:
            self.page = f.read()
        self.commands, self.options = commands_and_options()

    def test_help_names_the_commands_and_options(self):
        # Guards the parsing above against reading nothing.
        self.assertEqual(self.commands, ["stamp", "show", "strip", "template", "tail", "launcher", "urlfile", "link", "key"])
        for option in ("-h", "--help", "--version", "-o", "--output"):
            self.assertIn(option, self.options)

    def test_page_has_every_command_and_option(self):
        self.assertEqual(missing_from(self.page, self.commands + self.options), [])

    def test_a_page_without_an_option_is_caught(self):
        # Negative control for the check above.
        page = self.page.replace("\\fB--output\\fR", "--output")
        self.assertEqual(missing_from(page, self.options), ["--output"])

    def test_page_carries_the_version(self):
        version = tool("--version").split()[-1]
        self.assertRegex(self.page, r'\.TH "trailurl-tool" "1" "[0-9-]+" "trailurl %s"' % re.escape(version))


def option_lines(help_text):
    """The option lines of a help text, each as the names it gives
    (-o,--output OUT gives -o and --output)."""
    options = help_text.split("Options:", 1)[1] if "Options:" in help_text else ""
    lines = []
    for line in options.splitlines():
        names = re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", line.strip().split("  ")[0])
        if names and not {"-h", "--help"} & set(names):
            lines.append(names)
    return lines


def missing_from_summary(summary, commands):
    """What a summary of the command lines lacks: each command with a line
    of its own, and on those lines one name of each of its options."""
    missing = []
    for command in commands:
        lines = [line for line in summary.splitlines() if re.match(r"trailurl-tool %s\b" % command, line)]
        if not lines:
            missing.append(command)
            continue
        given = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", " ".join(lines)))
        missing += ["%s %s" % (command, names[-1]) for names in option_lines(tool(command, "--help"))
                    if not given & set(names)]
    return missing


class GuideCommands(unittest.TestCase):
    """The vendor guide's summary of the command lines names every command
    and every option of each that its --help names."""

    GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "guide.md")

    def setUp(self):
        with open(self.GUIDE) as f:
            section = f.read().split("\n## Commands\n", 1)[1]
        self.summary = re.search(r"^```\n(.*?)^```$", section, re.M | re.S).group(1)
        self.commands, _ = commands_and_options()

    def test_summary_has_every_command_and_option(self):
        self.assertEqual(missing_from_summary(self.summary, self.commands), [])

    def test_a_summary_without_an_option_is_caught(self):
        # Negative control for the check above.
        summary = self.summary.replace(" [--sign-key KEY] FILE URL", " FILE URL", 1)
        self.assertEqual(missing_from_summary(summary, ["stamp"]), ["stamp --sign-key"])


class LauncherPage(unittest.TestCase):
    """trailurl(1), beside trailurl-tool(1): it names the settings that
    decide what the box says and whom it names, not one fixed box."""

    def test_names_the_settings_of_the_box(self):
        with open(os.path.join(os.path.dirname(ARGS.page), "trailurl.1")) as f:
            page = f.read().replace("\\-", "-")
        missing = [option for option in ("--purchase-host", "--texts", "--public-key")
                   if "launcher " + option not in page]
        self.assertEqual(missing, [])


class Rendered(unittest.TestCase):
    """The pages as man shows them: each line of an example stays whole
    however narrow the terminal, to be pasted as it stands (filled text
    would break it at blanks, hyphens and dots, and hyphenate its address)."""

    WIDTHS = (40, 50, 60, 70, 80)

    def setUp(self):
        with open(ARGS.page) as f:
            self.page = f.read()

    @staticmethod
    def render(page, width):
        with tempfile.NamedTemporaryFile("w", suffix=".1") as f:
            f.write(page)
            f.flush()
            out = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=%dn" % width, "-P-cbou", f.name],
                                 capture_output=True, text=True, check=True).stdout
        return {line.strip() for line in out.splitlines()}

    def examples(self):
        """The lines of the page's examples, as typed."""
        section = self.page.split(".SH EXAMPLES", 1)[1].split(".SH", 1)[0]
        lines = [line.replace("\\&", "") for line in section.splitlines() if line and not line.startswith(".")]
        self.assertTrue(any("https://" in line for line in lines), lines)
        return lines

    def test_example_lines_are_whole(self):
        examples = self.examples()
        for width in self.WIDTHS:
            with self.subTest(width=width):
                shown = self.render(self.page, width)
                self.assertEqual([line for line in examples if line not in shown], [])

    def test_a_filled_example_is_caught(self):
        # Negative control: the example as filled text, as it once was.
        examples = self.examples()
        filled = re.sub(r"(\.SH EXAMPLES\n\.P\n)\.nf\n((?:.*\n)*?)\.fi\n", r"\1\2", self.page)
        self.assertNotEqual(filled, self.page)
        self.assertTrue(any(line not in self.render(filled, width) for width in self.WIDTHS for line in examples))


if __name__ == "__main__":
    ARGS, argv = parse_args("tool", "page")
    harness.main(argv=argv, verbosity=2)
