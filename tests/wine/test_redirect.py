"""Redirect mode of the Windows program under Wine and Xvfb: the real
MessageBoxA answered with the keyboard, the real ShellExecuteA, and what
Wine's browser hand-off passed to xdg-open."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import (CAPTION, FOREIGN_FOLDERS, URL, FakeXdgOpen, TempDirTest, Tool, Wine, Xvfb, box_text,  # noqa: E402
                     code_page_ignored, modules_loaded_by, parse_args, trailer, windows_path)
import harness  # noqa: E402
from launcher_cases import SET_ADDRESSES, SET_HOST, SET_LIST, as_version_1, block, damaged_blocks, with_block  # noqa: E402
from signed_cases import SIGNED_URL, Key, damaged_keys, keyed, record, keyless_cases, signed_trailer, tamper_cases  # noqa: E402
from signing_tool_cases import SigningTool  # noqa: E402
import bidi  # noqa: E402
import texts_cases  # noqa: E402

ARGS = None
WINE = None
# A territory for each language the suites run in, to make a locale name.
LOCALE_TERRITORIES = {"en": "US", "ja": "JP", "ar": "EG", "he": "IL", "fa": "IR", "sw": "KE"}
X = None


def setUpModule():
    global WINE, X
    WINE = Wine(ARGS.wine, ARGS.prefix, ARGS.runcmd)
    X = Xvfb()
    # +relay shows the style that the box was asked for.
    WINE.relay_only(["user32.MessageBoxA", "user32.MessageBoxW"], X.display)


def tearDownModule():
    WINE.stop()
    X.stop()


class Box(TempDirTest):
    """Runs the exe under Wine and Xvfb and answers or watches its box."""

    def setUp(self):
        super().setUp()
        self.exe = windows_path(os.path.abspath(ARGS.exe))
        self.xdg = FakeXdgOpen(self.dir, linger=30)
        self.link = windows_path(self.put("link.dat", URL + b"\0")).encode()

    def start(self, command_line, debug="+msgbox,+exec"):
        self.log = tempfile.TemporaryFile()
        self.addCleanup(self.log.close)
        return WINE.start(self.exe, command_line, debug=debug, display=X.display, path=self.xdg.path(),
                          log=self.log)

    def finish(self, process, timeout=30):
        self.assertEqual(process.wait(timeout=timeout), 0)
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def answer(self, *keys):
        window = X.wait_window()
        self.assertEqual(X.xdotool("getwindowname", window), CAPTION)
        X.press(window, *keys)

    @staticmethod
    def shell_calls(log):
        return [line.split("ShellExecuteA ", 1)[1] for line in log.splitlines() if "trace:exec:ShellExecuteA " in line]

    @staticmethod
    def boxes(log):
        return [line.split("MSGBOX_OnInit ", 1)[1] for line in log.splitlines() if "MSGBOX_OnInit" in line]


class Redirect(Box):
    def test_ok_opens_the_address(self):
        process = self.start(b"trailurl.exe " + self.link)
        self.answer("Return")
        # A run that waited for the stand-in browser, which lingers 30 s,
        # would end within this timeout, and find it gone.
        log = self.finish(process, timeout=60)
        text = box_text(ARGS.host).replace('"', '\\"')
        self.assertEqual(self.boxes(log), ['L"%s"' % text])
        # No owner window, "open", the URL, no parameters, no folder, SW_SHOW.
        self.assertEqual(len(self.shell_calls(log)), 1)
        owner, rest = self.shell_calls(log)[0].split(",", 1)
        self.assertEqual(int(owner, 16), 0)
        self.assertEqual(rest, '"open","%s",(null),(null),5' % URL.decode())
        lines = self.xdg.wait()
        self.assertIsNotNone(lines, "the browser hand-off did not reach xdg-open")
        self.assertEqual(lines[0], "arg " + URL.decode())
        self.assertTrue(self.xdg.lingering(lines), "the run waited for the browser to end")

    def test_answers_other_than_ok_open_nothing(self):
        for keys in (("Escape",), ("alt+F4",), ("Tab", "Return")):
            with self.subTest(keys=keys):
                process = self.start(b"trailurl.exe " + self.link)
                self.answer(*keys)
                log = self.finish(process)
                self.assertEqual(len(self.boxes(log)), 1)
                self.assertEqual(self.shell_calls(log), [])
        self.assertFalse(self.xdg.opened())

    def test_command_lines_that_reach_the_box(self):
        os.mkdir(self.path("My Files"))
        blanks = windows_path(self.put("My Files/Link File.dat", URL + b"\0")).encode()
        cases = [
            ("no_blank_after_quote", b'"trailurl.exe"' + self.link),
            ("tab_and_blanks", b"trailurl.exe\t   " + self.link),
            ("path_with_blanks", b'"C:\\Program Files\\trailurl.exe" ' + blanks),
        ]
        for name, line in cases:
            with self.subTest(name):
                process = self.start(line)
                self.answer("Escape")
                self.assertEqual(len(self.boxes(self.finish(process))), 1)

    def test_no_box_without_a_readable_web_address(self):
        cases = [
            ("missing", b"trailurl.exe " + self.link + b"x"),
            ("quoted_path", b'trailurl.exe "' + self.link + b'"'),
            ("program", b"trailurl.exe " + windows_path(self.put("prog.dat", b"C:\\windows\\notepad.exe\0")).encode()),
            ("http_dotdot", b"trailurl.exe " + windows_path(self.put("dots.dat", b"http\\..\\setup.exe\0")).encode()),
            ("file_url", b"trailurl.exe " + windows_path(self.put("file.dat", b"file:///C:/windows/\0")).encode()),
            ("no_nul", b"trailurl.exe " + windows_path(self.put("long.dat", b"http://a.example/" + b"p" * 300)).encode()),
            ("empty", b"trailurl.exe " + windows_path(self.put("empty.dat", b"")).encode()),
        ]
        # Web addresses whose host the box does not name.
        for name, address in (("other_host", b"https://other.example/buy"),
                              ("look_alike", b"https://www.example.com.other.example/buy"),
                              ("user_info", b"https://www.example.com@other.example/buy"),
                              ("port", b"https://www.example.com:8443/buy")):
            cases.append((name, b"trailurl.exe " + windows_path(self.put(name + ".dat", address + b"\0")).encode()))
        for name, line in cases:
            with self.subTest(name):
                log = self.finish(self.start(line))
                self.assertEqual(self.boxes(log), [])
                self.assertEqual(self.shell_calls(log), [])
        self.assertFalse(self.xdg.opened())

    def test_build_that_takes_any_host_opens_other_hosts(self):
        address = b"https://other.example/buy?from=reseller"
        self.exe = windows_path(os.path.abspath(ARGS.any_host_exe))
        process = self.start(b"trailurl.exe " + windows_path(self.put("other.dat", address + b"\0")).encode())
        self.answer("Return")
        log = self.finish(process)
        self.assertEqual(len(self.shell_calls(log)), 1)
        self.assertIn('"open","%s"' % address.decode(), self.shell_calls(log)[0])
        lines = self.xdg.wait()
        self.assertIsNotNone(lines, "the browser hand-off did not reach xdg-open")
        self.assertEqual(lines[0], "arg " + address.decode())

    def set_launcher(self):
        """The build's exe set to SET_HOST and SET_LIST by the tool."""
        shutil.copy(ARGS.exe, self.path("built.exe"))
        result = Tool(ARGS.tool, WINE).run("launcher", "-o", "set.exe", "--purchase-host", SET_HOST,
                                           "--allowed-hosts", SET_LIST, "built.exe", cwd=self.dir)
        self.assertEqual(result.code, 0, result.err)
        return self.path("set.exe")

    def test_launcher_set_by_the_tool_names_its_site_and_opens_only_its_hosts(self):
        self.exe = windows_path(self.set_launcher())
        text = box_text(SET_HOST).replace('"', '\\"')
        for address, opens in SET_ADDRESSES:
            with self.subTest(address=address):
                link = windows_path(self.put("set.dat", address + b"\0")).encode()
                process = self.start(b"trailurl.exe " + link)
                if opens:
                    self.answer("Return")
                log = self.finish(process)
                if opens:
                    self.assertEqual(self.boxes(log), ['L"%s"' % text])
                    self.assertEqual([call.split(",", 1)[1] for call in self.shell_calls(log)],
                                     ['"open","%s",(null),(null),5' % address.decode()])
                else:
                    self.assertEqual((self.boxes(log), self.shell_calls(log)), ([], []))

    def test_launcher_whose_settings_do_not_check_shows_no_box(self):
        with open(self.set_launcher(), "rb") as f:
            data = f.read()
        link = windows_path(self.put("set.dat", SET_ADDRESSES[0][0] + b"\0")).encode()
        for name, damaged in damaged_blocks(data):
            with self.subTest(name):
                self.put(name + ".exe", damaged)
                self.exe = windows_path(self.path(name + ".exe"))
                log = self.finish(self.start(b"trailurl.exe " + link))
                self.assertEqual((self.boxes(log), self.shell_calls(log)), ([], []))
        self.assertFalse(self.xdg.opened())

    def texts_launcher(self, entries, fallback=0, name="texts", host=None):
        """The build's exe with `entries` ((code, caption, text)) in its block,
        as they are, for `host` (its own purchase host by default)."""
        with open(ARGS.exe, "rb") as f:
            self.put(name + ".exe", with_block(f.read(), block(host or ARGS.host, texts=entries, fallback=fallback)))
        return windows_path(self.path(name + ".exe"))

    def read_box(self):
        """What the box on the screen holds, read back from its windows by
        boxread: its caption and the texts of its static controls."""
        with tempfile.TemporaryFile() as out:
            code = subprocess.run([ARGS.wine, ARGS.boxread, "30"], env=dict(WINE.env, DISPLAY=X.display),
                                  stdout=out, stderr=subprocess.DEVNULL, timeout=60).returncode
            out.seek(0)
            lines = out.read().decode().splitlines()
        self.assertEqual(code, 0, "no box came")
        box = {"text": []}
        for line in lines:
            key, value = line.split(" ", 1)
            if key in ("caption", "text"):
                value = bytes.fromhex(value).decode("utf-8")
            if key == "text":
                box["text"].append(value)
            else:
                box[key] = value
        return box

    @staticmethod
    def box_calls(log):
        """(function, style) of each message box the program asked for."""
        return re.findall(r"Call user32\.(MessageBox[AW])\(.*,([0-9a-f]{8})\) ret=", log)

    def test_box_in_the_users_ui_language(self):
        """The vendor's texts for each user's UI language (one without an
        entry gets the fallback), read back from the box itself, through
        MessageBoxW, right to left for Arabic and Hebrew; OK opens the
        address. A picture of each box goes to the shots folder."""
        self.exe = self.texts_launcher(texts_cases.GOOD,
                                       [c for c, _, _ in texts_cases.GOOD].index(texts_cases.GOOD_FALLBACK))
        os.makedirs(ARGS.shots, exist_ok=True)
        for code in texts_cases.USER_LANGUAGES:
            with self.subTest(code):
                if os.path.exists(self.xdg.record):
                    os.remove(self.xdg.record)
                caption, text = texts_cases.shown(code, ARGS.host)
                locale = "%s_%s.UTF-8" % (code, LOCALE_TERRITORIES.get(code, code.upper()))
                self.log = tempfile.TemporaryFile()
                self.addCleanup(self.log.close)
                process = WINE.start(self.exe, b"trailurl.exe " + self.link, debug="+relay,+exec", display=X.display,
                                     path=self.xdg.path(), log=self.log, env={"LC_ALL": locale, "LANG": locale})
                box = self.read_box()
                time.sleep(0.5)  # drawn, not only mapped
                X.screenshot(os.path.join(ARGS.shots, "windows-%s-%s.png" % (ARGS.arch, code)))
                window = X.wait_any_window()
                self.assertEqual(X.xdotool("getwindowname", window), caption)
                X.press(window, "Return")
                log = self.finish(process)
                self.assertEqual(box["caption"], caption)
                self.assertEqual(box["text"], [text])
                rtl = code in texts_cases.RIGHT_TO_LEFT
                # MB_OKCANCEL, and MB_RTLREADING | MB_RIGHT for right to left.
                self.assertEqual(self.box_calls(log), [("MessageBoxW", "00180001" if rtl else "00000001")])
                self.assertEqual([call.split(",", 1)[1] for call in self.shell_calls(log)],
                                 ['"open","%s",(null),(null),5' % URL.decode()])
                lines = self.xdg.wait()
                self.assertIsNotNone(lines, "the browser hand-off did not reach xdg-open")
                self.assertEqual(lines[0], "arg " + URL.decode())

    def show_vendor_box(self, locale, url=None):
        """Runs the exe on a URL file of `url` (the suite's URL by default)
        with the UI language of `locale`, reads the box back, answers OK;
        returns the box, the MessageBox calls and what was opened."""
        if os.path.exists(self.xdg.record):
            os.remove(self.xdg.record)
        link = self.link if url is None else windows_path(self.put("bidi.dat", url + b"\0")).encode()
        self.log = tempfile.TemporaryFile()
        self.addCleanup(self.log.close)
        process = WINE.start(self.exe, b"trailurl.exe " + link, debug="+relay", display=X.display,
                             path=self.xdg.path(), log=self.log, env={"LC_ALL": locale, "LANG": locale})
        box = self.read_box()
        X.press(X.wait_any_window(), "Return")
        log = self.finish(process)
        lines = self.xdg.wait()
        return box, self.box_calls(log), lines[0] if lines else None

    def test_host_reads_as_one_left_to_right_run(self):
        """Each text that puts the host beside what could pull it out of
        order, with each host that could be pulled: the text that reached
        MessageBoxW, read back from the box and laid out by libfribidi in the
        paragraph direction that the style asked for (right to left with
        MB_RTLREADING), holds the host as one left-to-right run in its own
        order, and OK opens it."""
        for host in texts_cases.BIDI_HOSTS:
            url = ("https://%s/buy" % host).encode()
            for name, code, caption, text in texts_cases.BIDI:
                with self.subTest(host=host, text=name):
                    self.exe = self.texts_launcher([(code, caption, text)], host=host)
                    box, calls, opened = self.show_vendor_box("%s_%s.UTF-8" % (code, LOCALE_TERRITORIES[code]), url)
                    self.assertEqual(len(calls), 1)
                    function, style = calls[0]
                    self.assertEqual(function, "MessageBoxW")
                    self.assertEqual(style, "00180001" if code in texts_cases.RIGHT_TO_LEFT else "00000001")
                    direction = bidi.PAR_RTL if int(style, 16) & 0x00100000 else bidi.PAR_LTR
                    self.assertEqual(len(box["text"]), 1)
                    self.assertIsNone(bidi.host_as_read(box["text"][0], host, direction))
                    self.assertEqual(opened, "arg " + url.decode())

    def test_languages_that_share_a_windows_primary_language(self):
        """Croatian, Serbian and Bosnian share 0x1A, Bokmal and Nynorsk
        0x14: the UI language that each Linux locale gives Wine (through
        LC_ALL) shows that language's box, as on Linux."""
        self.exe = self.texts_launcher(texts_cases.SHARED_PRIMARY, 0)
        for locale, code in texts_cases.SHARED_PRIMARY_LOCALES:
            with self.subTest(locale):
                caption, text = texts_cases.shown(code, ARGS.host, texts_cases.SHARED_PRIMARY)
                box, calls, opened = self.show_vendor_box(locale)
                self.assertEqual((box["caption"], box["text"]), (caption, [text]))
                self.assertEqual(calls, [("MessageBoxW", "00000001")])
                self.assertEqual(opened, "arg " + URL.decode())

    def test_built_in_box_read_back_from_the_box(self):
        """Without texts the German box of old, through MessageBoxA, whatever
        the user's language."""
        for locale in ("de_DE.UTF-8", "fr_FR.UTF-8"):
            with self.subTest(locale):
                self.log = tempfile.TemporaryFile()
                self.addCleanup(self.log.close)
                process = WINE.start(self.exe, b"trailurl.exe " + self.link, debug="+relay", display=X.display,
                                     path=self.xdg.path(), log=self.log, env={"LC_ALL": locale, "LANG": locale})
                box = self.read_box()
                self.answer("Escape")
                log = self.finish(process)
                self.assertEqual((box["caption"], box["text"]), (CAPTION, [box_text(ARGS.host)]))
                self.assertEqual(self.box_calls(log), [("MessageBoxA", "00000001")])

    def test_texts_that_do_not_check_show_no_box(self):
        for name, entries, fallback in texts_cases.refused_blocks():
            with self.subTest(name):
                self.exe = self.texts_launcher(entries, fallback, name=name)
                self.log = tempfile.TemporaryFile()
                self.addCleanup(self.log.close)
                log = self.finish(WINE.start(self.exe, b"trailurl.exe " + self.link, debug="+msgbox,+exec",
                                             display=X.display, path=self.xdg.path(), log=self.log,
                                             env={"LC_ALL": "en_US.UTF-8"}))
                self.assertEqual((self.boxes(log), self.shell_calls(log)), ([], []))
        self.assertFalse(self.xdg.opened())

    def test_url_file_in_folders_outside_the_ansi_code_page_without_the_code_page(self):
        """As a Windows before 10 1903 runs it, which ignores the manifest's
        UTF-8 code page: the program and its URL file in a folder outside the
        ANSI code page still show the box and open the address."""
        self.assertNotEqual(WINE.ansi_code_page(), "65001", "the prefix itself uses UTF-8; the case shows nothing")
        for folder in FOREIGN_FOLDERS:
            with self.subTest(folder):
                os.mkdir(self.path(folder))
                self.xdg = FakeXdgOpen(self.path(folder))
                exe = windows_path(code_page_ignored(ARGS.exe, self.path(folder, "trailurl.exe")))
                link = windows_path(self.put(folder + "/link.dat", URL + b"\0"))
                self.log = tempfile.TemporaryFile()
                self.addCleanup(self.log.close)
                process = WINE.start(exe, ('"%s" %s' % (exe, link)).encode("utf-8"), mode="w", debug="+msgbox,+exec",
                                     display=X.display, path=self.xdg.path(), log=self.log)
                self.answer("Return")
                log = self.finish(process)
                self.assertEqual(len(self.boxes(log)), 1)
                self.assertEqual([call.split(",", 1)[1] for call in self.shell_calls(log)],
                                 ['"open","%s",(null),(null),5' % URL.decode()])
                lines = self.xdg.wait()
                self.assertIsNotNone(lines, "the browser hand-off did not reach xdg-open")
                self.assertEqual(lines[0], "arg " + URL.decode())

    def test_redirect_loads_the_gui_libraries_when_it_shows_the_box(self):
        # The other side of the extraction suite's check that they stay out.
        process = self.start(b"trailurl.exe " + self.link, debug="+loaddll")
        self.answer("Escape")
        modules = modules_loaded_by(self.finish(process), "trailurl.exe")
        self.assertIn("user32.dll", modules)


class SignedBox(Box):
    """Runs keyed launchers on signed files; a subclass makes the keys
    (`keys`) and the launcher that holds the vendor's (`keyed_launcher`)."""

    def setUp(self):
        super().setUp()
        self.vendor, self.other = self.keys()
        with open(ARGS.exe, "rb") as f:
            self.built = f.read()

    def launcher(self, name, data):
        return windows_path(self.put(name + ".exe", data))

    def url_file_of(self, exe, kind, data):
        """The URL file that redirect mode is given: `data` itself, or what
        extraction by `exe` makes of the host file `data`."""
        if kind == "url_file":
            return windows_path(self.put("signed.dat", data)).encode()
        if os.path.exists(self.path("signed.dat")):
            os.remove(self.path("signed.dat"))
        host = windows_path(self.put("host.dat", data))
        code, log = WINE.run(exe, ("trailurl.exe %s/%s" % (host, windows_path(self.path("signed.dat")))).encode())
        self.assertEqual(code, 0, log)
        return windows_path(self.path("signed.dat")).encode()

    def assert_opens(self, exe, url_file, url=SIGNED_URL):
        self.exe = exe
        process = self.start(b"trailurl.exe " + url_file)
        self.answer("Return")
        log = self.finish(process)
        self.assertEqual(len(self.boxes(log)), 1)
        self.assertEqual([call.split(",", 1)[1] for call in self.shell_calls(log)],
                         ['"open","%s",(null),(null),5' % url.decode()])

    def assert_no_box(self, exe, url_file):
        self.exe = exe
        log = self.finish(self.start(b"trailurl.exe " + url_file))
        self.assertEqual((self.boxes(log), self.shell_calls(log)), ([], []))


class TamperTable:
    def test_tamper_table(self):
        exe = self.keyed_launcher()
        for name, kind, data, opens in tamper_cases(self.vendor, self.other):
            with self.subTest(name):
                url_file = self.url_file_of(exe, kind, data)
                if opens:
                    self.assert_opens(exe, url_file)
                else:
                    self.assert_no_box(exe, url_file)


class Signed(TamperTable, SignedBox):
    """A launcher that holds a key opens only addresses signed with it: the
    tamper table of signed_cases, with bcrypt.dll's check, on keys and
    signatures made by openssl."""

    def keys(self):
        return Key(self.dir, "vendor"), Key(self.dir, "other")

    def keyed_launcher(self):
        return self.launcher("keyed", keyed(self.built, self.vendor.point))

    def test_extraction_copies_the_record_after_the_nul(self):
        signature = self.vendor.sign(SIGNED_URL)
        for name, exe in (("keyed", self.launcher("keyed", keyed(self.built, self.vendor.point))),
                          ("keyless", windows_path(os.path.abspath(ARGS.exe)))):
            with self.subTest(name):
                self.url_file_of(exe, "trailer", signed_trailer(SIGNED_URL, signature))
                self.assertEqual(self.get("signed.dat"), SIGNED_URL + b"\0" + record(signature))

    def test_damaged_key_opens_nothing(self):
        url_file = windows_path(self.put("signed.dat", SIGNED_URL + b"\0" + record(self.vendor.sign(SIGNED_URL))))
        for name, data in damaged_keys(keyed(self.built, self.vendor.point)):
            with self.subTest(name):
                self.assert_no_box(self.launcher(name, data), url_file.encode())

    def test_launcher_without_a_key_opens_signed_and_unsigned_files_as_before(self):
        older = self.launcher("older", as_version_1(self.built, ARGS.host))
        for launcher_name, exe in (("built", windows_path(os.path.abspath(ARGS.exe))), ("version_1_block", older)):
            for name, kind, data in keyless_cases(self.vendor, self.other):
                with self.subTest(launcher=launcher_name, file=name):
                    self.assert_opens(exe, self.url_file_of(exe, kind, data))


class ToolSigned(TamperTable, SignedBox):
    """The same table with the Windows trailurl-tool.exe's own keys and
    signatures (key, urlfile --sign-key, under Wine) and the launcher it
    keyed (launcher --public-key)."""

    def keys(self):
        tool = Tool(ARGS.tool, WINE)
        return SigningTool(tool, self.dir, "vendor"), SigningTool(tool, self.dir, "other")

    def keyed_launcher(self):
        self.put("built.exe", self.built)
        result = Tool(ARGS.tool, WINE).run("launcher", "-o", "keyed.exe", "--public-key", "vendor.pub", "built.exe",
                                           cwd=self.dir)
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(keyed(self.built, self.vendor.point), self.get("keyed.exe"))
        return windows_path(self.path("keyed.exe"))


if __name__ == "__main__":
    ARGS, argv = parse_args("boxread", "shots", "arch", "exe", "tool", "runcmd", "wine", "prefix", "host", "any_host_exe")
    harness.main(argv=argv, verbosity=2)
