"""Redirect mode of the Linux program: the real GTK box under Xvfb, a
recording xdg-open."""

import ctypes
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import CAPTION, URL, FakeXdgOpen, TempDirTest, Tool, Xvfb, box_text, parse_args, trailer  # noqa: E402
import harness  # noqa: E402
from launcher_cases import SET_ADDRESSES, SET_HOST, SET_LIST, as_version_1, block, damaged_blocks, with_block  # noqa: E402
from signed_cases import SIGNED_URL, Key, damaged_keys, keyed, record, keyless_cases, signed_trailer, tamper_cases  # noqa: E402
import bidi  # noqa: E402
import texts_cases  # noqa: E402

ARGS = None

# main's last commit before signed addresses: a launcher that knows no
# signature record and no key.
BEFORE_SIGNING_COMMIT = "1bc461b8e559d3c422e90ea87304493d5baed21b"


def launcher_before_signing(test):
    """That commit's launcher, built from git once into --work; skips the
    test where the history does not hold the commit."""
    folder = os.path.join(ARGS.work, "before-signing-" + BEFORE_SIGNING_COMMIT[:12])
    exe = os.path.join(folder, "build", "trailurl")
    if os.path.exists(exe):
        return exe
    known = subprocess.run(["git", "-C", ARGS.source, "cat-file", "-e", BEFORE_SIGNING_COMMIT + "^{commit}"],
                           capture_output=True)
    if known.returncode != 0:
        raise harness.Lacking("the history does not hold %s (a shallow clone?)" % BEFORE_SIGNING_COMMIT[:12])
    shutil.rmtree(folder, True)
    os.makedirs(os.path.join(folder, "src"))
    archive = subprocess.run(["git", "-C", ARGS.source, "archive", BEFORE_SIGNING_COMMIT], capture_output=True,
                             check=True)
    subprocess.run(["tar", "-x", "-C", os.path.join(folder, "src")], input=archive.stdout, check=True)
    for step in (["cmake", "-S", "src", "-B", "build", "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                 ["cmake", "--build", "build", "--target", "trailurl", "--parallel", "4"]):
        subprocess.run(step, cwd=folder, check=True, capture_output=True, timeout=900)
    return exe


def gtk_library():
    """The file that loading GTK 3 by its name maps here, whatever the
    machine's architecture."""
    try:
        ctypes.CDLL("libgtk-3.so.0")
    except OSError:
        return None
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "/libgtk-3.so.0" in line:
                return line.split(None, 5)[5].strip()
    return None


class Box(TempDirTest):
    """Runs the program under Xvfb and answers or watches its box."""

    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def setUp(self):
        super().setUp()
        self.xdg = FakeXdgOpen(self.dir, linger=30)
        self.addCleanup(self.xdg.stop)
        self.maps = self.x.watch()
        self.addCleanup(self.maps.close)

    def start(self, url_file, display=True, prefix=(), exe=None, **more_env):
        env = self.x.env(PATH=self.xdg.path(), **dict({"LANG": "C", "LC_ALL": "C"}, **more_env))
        if not display:
            env.pop("DISPLAY")
        # Files, not pipes: xdg-open inherits them and outlives the run.
        self.out = open(self.path("out"), "w+b")
        self.addCleanup(self.out.close)
        self.maps.drain()
        return subprocess.Popen([*prefix, exe or ARGS.exe, url_file], env=env, stdout=self.out, stderr=self.out)

    def finish(self, process, timeout=20):
        """The run must end by itself with 0 and print nothing. Returns the
        number of windows it showed."""
        self.assertEqual(process.wait(timeout=timeout), 0)
        self.out.seek(0)
        self.assertEqual(self.out.read(), b"")
        return len(self.maps.mapped())

    def assert_nothing_shown_or_opened(self, process, timeout=10):
        """The run ended having shown no window; and xdg-open, which starts
        before the run can end and then lingers, was never started."""
        self.assertEqual(self.finish(process, timeout=timeout), 0)
        self.assertFalse(self.xdg.opened())

    def answer(self, how):
        window = self.x.wait_window()
        self.assertEqual(self.x.xdotool("getwindowname", window), CAPTION)
        if how == "close":
            self.x.close(window)
        else:
            self.x.press(window, how)


class Redirect(Box):
    def test_ok_opens_the_address_and_does_not_wait(self):
        process = self.start(self.put("link.dat", URL + b"\0"))
        self.answer("Return")
        # A run that waited for xdg-open, which lingers 30 s, would end
        # within this timeout, and find it gone.
        self.assertEqual(self.finish(process, timeout=60), 1, "the box was not seen mapped")
        lines = self.xdg.wait()
        self.assertIsNotNone(lines, "xdg-open was not started")
        self.assertEqual(lines[0], "arg " + URL.decode())
        self.assertEqual(len([line for line in lines if line.startswith("arg")]), 1)
        # The run did not wait for xdg-open, which leads a session of its own.
        self.assertTrue(self.xdg.lingering(lines), "the run waited for xdg-open to end")
        pid = lines[1].split()[1]
        self.assertEqual(lines[2], "sid " + pid)

    def test_answers_other_than_ok_open_nothing(self):
        for how in ("Escape", "alt+c", "close"):
            with self.subTest(how):
                process = self.start(self.put("link.dat", URL + b"\0"))
                self.answer(how)
                self.assertEqual(self.finish(process), 1)
                self.assertFalse(self.xdg.opened())

    def test_only_the_text_before_the_nul_is_opened(self):
        first = b"https://www.example.com/a"
        process = self.start(self.put("link.dat", first + b"\0https://www.example.com/b" + b"z" * 400))
        self.answer("Return")
        self.finish(process)
        self.assertEqual(self.xdg.wait()[0], "arg " + first.decode())

    def test_files_that_show_no_box(self):
        cases = [
            ("missing", None),
            ("program", b"/usr/bin/xterm\0"),
            ("http_dotdot", b"http/../../usr/bin/xterm\0"),
            ("quote", b'http://www.example.com/" --new-window\0'),
            ("no_nul", b"http://www.example.com/" + b"p" * 300),
            ("empty", b""),
            # Web addresses whose host the box does not name.
            ("other_host", b"https://other.example/buy\0"),
            ("look_alike", b"https://www.example.com.other.example/buy\0"),
            ("user_info", b"https://www.example.com@other.example/buy\0"),
            ("port", b"https://www.example.com:8443/buy\0"),
        ]
        for name, data in cases:
            with self.subTest(name):
                url_file = self.path(name) if data is None else self.put(name, data)
                self.assert_nothing_shown_or_opened(self.start(url_file))

    def test_build_that_takes_any_host_opens_other_hosts(self):
        address = b"https://other.example/buy?from=reseller"
        process = self.start(self.put("link.dat", address + b"\0"), exe=ARGS.any_host_exe)
        self.answer("Return")
        self.assertEqual(self.finish(process), 1)
        self.assertEqual(self.xdg.wait()[0], "arg " + address.decode())

    def set_launcher(self):
        """The build's program set to SET_HOST and SET_LIST by the tool."""
        result = Tool(ARGS.tool).run("launcher", "-o", "set", "--purchase-host", SET_HOST, "--allowed-hosts", SET_LIST,
                                     ARGS.exe, cwd=self.dir)
        self.assertEqual(result.code, 0, result.err)
        return self.path("set")

    def test_launcher_set_by_the_tool_names_its_site_and_opens_only_its_hosts(self):
        """The box's text as the program hands it to GTK (the shim writes it
        down), and what OK opens."""
        exe = self.set_launcher()
        for number, (address, opens) in enumerate(SET_ADDRESSES):
            with self.subTest(address=address):
                os.mkdir(self.path(str(number)))
                self.xdg = FakeXdgOpen(self.path(str(number)), linger=30)
                self.addCleanup(self.xdg.stop)
                texts = self.path(str(number), "texts")
                process = self.start(self.put("set.dat", address + b"\0"), exe=exe, LD_PRELOAD=ARGS.box_shim,
                                     TRAILURL_BOX_TEXT=texts)
                if opens:
                    self.answer("Return")
                    self.assertEqual(self.finish(process), 1)
                    self.assertEqual(self.xdg.wait()[0], "arg " + address.decode())
                    with open(texts) as f:
                        self.assertEqual(f.read(), box_text(SET_HOST) + "\n")
                else:
                    self.assert_nothing_shown_or_opened(process)
                    self.assertFalse(os.path.exists(texts))

    def test_launcher_whose_settings_do_not_check_shows_no_box(self):
        with open(self.set_launcher(), "rb") as f:
            data = f.read()
        url_file = self.put("set.dat", SET_ADDRESSES[0][0] + b"\0")
        for name, damaged in damaged_blocks(data):
            with self.subTest(name):
                exe = self.put(name, damaged)
                os.chmod(exe, 0o755)
                self.assert_nothing_shown_or_opened(self.start(url_file, exe=exe))

    def texts_launcher(self, entries, fallback=0, name="texts", host=None):
        """The build's program with `entries` ((code, caption, text)) in its
        block, as they are, for `host` (its own purchase host by default)."""
        with open(ARGS.exe, "rb") as f:
            exe = self.put(name, with_block(f.read(), block(host or ARGS.host, texts=entries, fallback=fallback)))
        os.chmod(exe, 0o755)
        return exe

    def show_box(self, exe, shot=None, url=URL, **env):
        """Runs `exe` on a URL file of `url` with `env`, reads the box's
        caption from its window and its text from the shim, saves a picture
        of it as `shot`, answers OK; returns (caption, text) and what was
        opened."""
        texts = self.path("box-texts")
        for old in (texts, self.xdg.record):
            if os.path.exists(old):
                os.remove(old)
        process = self.start(self.put("link.dat", url + b"\0"), exe=exe, LD_PRELOAD=ARGS.box_shim,
                             TRAILURL_BOX_TEXT=texts, **env)
        window = self.x.wait_any_window()
        caption = self.x.xdotool("getwindowname", window)
        if shot:
            os.makedirs(ARGS.shots, exist_ok=True)
            time.sleep(0.5)  # drawn, not only mapped
            self.x.screenshot(os.path.join(ARGS.shots, shot))
        self.x.press(window, "Return")
        self.assertEqual(self.finish(process), 1)
        lines = self.xdg.wait()
        self.xdg.stop()
        with open(texts, encoding="utf-8") as f:
            return (caption, f.read()), lines[0] if lines else None

    def test_box_in_the_users_language_from_the_locale(self):
        exe = self.texts_launcher([tuple(e) for e in texts_cases.GOOD],
                                  [c for c, _, _ in texts_cases.GOOD].index(texts_cases.GOOD_FALLBACK))
        for code in texts_cases.USER_LANGUAGES:
            with self.subTest(code):
                caption, text = texts_cases.shown(code, ARGS.host)
                seen, opened = self.show_box(exe, shot="linux-%s.png" % code, LC_ALL="", LC_MESSAGES="",
                                             LANG="%s_XX.UTF-8" % code)
                self.assertEqual(seen, (caption, text + "\n"))
                self.assertEqual(opened, "arg " + URL.decode())

    def test_host_reads_as_one_left_to_right_run(self):
        """Each text that puts the host beside what could pull it out of
        order, with each host that could be pulled: what GTK gets, laid out
        as Pango lays it out (libfribidi, the paragraph's direction from its
        first strong character), holds the host as one left-to-right run in
        its own order, and OK opens it."""
        for host in texts_cases.BIDI_HOSTS:
            url = ("https://%s/buy" % host).encode()
            for name, code, caption, text in texts_cases.BIDI:
                with self.subTest(host=host, text=name):
                    exe = self.texts_launcher([(code, caption, text)], host=host)
                    (_, seen), opened = self.show_box(exe, url=url, LC_ALL="%s_XX.UTF-8" % code)
                    self.assertIsNone(bidi.host_as_read(seen.rstrip("\n"), host, bidi.PAR_ON))
                    self.assertEqual(opened, "arg " + url.decode())

    def test_languages_that_share_a_windows_primary_language(self):
        """Croatian, Serbian and Bosnian, Bokmal and Nynorsk: each locale
        shows its own language's box, as the Windows program does for the
        same users."""
        exe = self.texts_launcher(texts_cases.SHARED_PRIMARY, 0)
        for locale, code in texts_cases.SHARED_PRIMARY_LOCALES:
            with self.subTest(locale):
                expected = texts_cases.shown(code, ARGS.host, texts_cases.SHARED_PRIMARY)
                seen, _ = self.show_box(exe, LC_ALL=locale)
                self.assertEqual(seen, (expected[0], expected[1] + "\n"))

    def test_locale_variables_in_their_order(self):
        """LC_ALL, then LC_MESSAGES, then LANG: the first that is set and not
        empty; a locale without a two-letter language gets the fallback."""
        exe = self.texts_launcher([tuple(e) for e in texts_cases.GOOD], 0)
        cases = [
            ({"LC_ALL": "ja_JP.UTF-8", "LC_MESSAGES": "fr_FR.UTF-8", "LANG": "de_DE.UTF-8"}, "ja"),
            ({"LC_ALL": "", "LC_MESSAGES": "fr_FR.UTF-8", "LANG": "de_DE.UTF-8"}, "fr"),
            ({"LC_ALL": "", "LC_MESSAGES": "", "LANG": "de_DE.UTF-8"}, "de"),
            ({"LC_ALL": "he", "LC_MESSAGES": "", "LANG": ""}, "he"),
            ({"LC_ALL": "ar@latin", "LC_MESSAGES": "", "LANG": ""}, "ar"),
            ({"LC_ALL": "C", "LC_MESSAGES": "ja_JP.UTF-8", "LANG": ""}, "fallback"),
            ({"LC_ALL": "POSIX"}, "fallback"),
            ({"LC_ALL": "", "LC_MESSAGES": "", "LANG": ""}, "fallback"),
            ({"LC_ALL": "fil_PH.UTF-8"}, "fallback"),
            ({"LC_ALL": "EN_US"}, "fallback"),
        ]
        for env, code in cases:
            with self.subTest(env=env):
                # The fallback is the first entry, en, which no case names.
                expected = texts_cases.shown("sw" if code == "fallback" else code, ARGS.host)
                seen, _ = self.show_box(exe, **dict({"LC_MESSAGES": "", "LANG": ""}, **env))
                self.assertEqual(seen, (expected[0], expected[1] + "\n"))

    def test_texts_that_do_not_check_show_no_box(self):
        """Each refused case that a block can hold, written into the block as
        it is: no box, nothing opened, in every language."""
        url_file = self.put("link.dat", URL + b"\0")
        for name, entries, fallback in texts_cases.refused_blocks():
            with self.subTest(name):
                exe = self.texts_launcher(entries, fallback, name=name)
                for lang in ("en_GB.UTF-8", "C"):
                    self.assert_nothing_shown_or_opened(self.start(url_file, exe=exe, LC_ALL=lang))

    def test_no_display_shows_nothing(self):
        process = self.start(self.put("link.dat", URL + b"\0"), display=False)
        self.finish(process, timeout=10)
        self.assertFalse(self.xdg.opened())

    def test_no_gtk_on_the_machine(self):
        library = gtk_library()
        if library is None:
            raise harness.Lacking("GTK 3 is not installed, so every redirect run is this case")
        if shutil.which("unshare") is None:
            raise harness.Lacking("unshare is not installed")
        # A private mount namespace in which the toolkit's file is empty.
        hide = ["unshare", "-m" if os.geteuid() == 0 else "-rm", "sh", "-c",
                'mount --bind /dev/null "$0" && exec "$@"', library]
        probe = subprocess.run(hide + ["true"], capture_output=True)
        if probe.returncode != 0:
            raise harness.Lacking("cannot hide GTK in a mount namespace: " + probe.stderr.decode().strip())
        process = self.start(self.put("link.dat", URL + b"\0"), prefix=hide)
        self.assert_nothing_shown_or_opened(process)


class Signed(Box):
    """A launcher that holds a key opens only addresses signed with it."""

    def setUp(self):
        super().setUp()
        self.vendor, self.other = Key(self.dir, "vendor"), Key(self.dir, "other")
        with open(ARGS.exe, "rb") as f:
            self.built = f.read()

    def launcher(self, name, data):
        exe = self.put(name, data)
        os.chmod(exe, 0o755)
        return exe

    def url_file_of(self, exe, kind, data):
        """The URL file that redirect mode is given: `data` itself, or what
        extraction by `exe` makes of the host file `data`."""
        if kind == "url_file":
            return self.put("link.dat", data)
        if os.path.exists(self.path("link.dat")):
            os.remove(self.path("link.dat"))
        host = self.put("host.dat", data)
        result = subprocess.run([exe, host, self.path("link.dat")], capture_output=True, timeout=20)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        return self.path("link.dat")

    def assert_opens(self, exe, url_file, url=SIGNED_URL):
        process = self.start(url_file, exe=exe)
        self.answer("Return")
        self.assertEqual(self.finish(process), 1, "the box was not seen mapped")
        lines = self.xdg.wait()
        self.assertIsNotNone(lines, "xdg-open was not started")
        self.assertEqual(lines[0], "arg " + url.decode())

    def fresh_xdg(self, name):
        os.mkdir(self.path(name))
        self.xdg = FakeXdgOpen(self.path(name), linger=30)
        self.addCleanup(self.xdg.stop)

    def test_tamper_table(self):
        exe = self.launcher("keyed", keyed(self.built, self.vendor.point))
        for name, kind, data, opens in tamper_cases(self.vendor, self.other):
            with self.subTest(name):
                self.fresh_xdg(name)
                url_file = self.url_file_of(exe, kind, data)
                if opens:
                    self.assert_opens(exe, url_file)
                else:
                    self.assert_nothing_shown_or_opened(self.start(url_file, exe=exe))

    def test_extraction_copies_the_record_after_the_nul(self):
        signature = self.vendor.sign(SIGNED_URL)
        for name, exe in (("keyed", self.launcher("keyed", keyed(self.built, self.vendor.point))),
                          ("keyless", ARGS.exe)):
            with self.subTest(name):
                url_file = self.url_file_of(exe, "trailer", signed_trailer(SIGNED_URL, signature))
                with open(url_file, "rb") as f:
                    self.assertEqual(f.read(), SIGNED_URL + b"\0" + record(signature))

    def test_damaged_key_opens_nothing(self):
        url_file = self.put("link.dat", SIGNED_URL + b"\0" + record(self.vendor.sign(SIGNED_URL)))
        for name, data in damaged_keys(keyed(self.built, self.vendor.point)):
            with self.subTest(name):
                self.assert_nothing_shown_or_opened(self.start(url_file, exe=self.launcher(name, data)))

    def test_launcher_before_signed_addresses_opens_signed_files_as_it_did(self):
        """A launcher of a release before signed addresses: it takes a
        signed trailer's URL (and leaves its record), and opens a signed URL
        file's URL."""
        older = launcher_before_signing(self)
        signature = self.vendor.sign(SIGNED_URL)
        url_file = self.url_file_of(older, "trailer", signed_trailer(SIGNED_URL, signature))
        self.assertEqual(self.get("link.dat"), SIGNED_URL + b"\0")
        self.fresh_xdg("older-trailer")
        self.assert_opens(older, url_file)
        self.fresh_xdg("older-url-file")
        self.assert_opens(older, self.put("link.dat", SIGNED_URL + b"\0" + record(signature)))

    def test_launcher_without_a_key_opens_signed_and_unsigned_files_as_before(self):
        older = self.launcher("older", as_version_1(self.built, "www.example.com"))
        for launcher_name, exe in (("built", ARGS.exe), ("version_1_block", older)):
            for name, kind, data in keyless_cases(self.vendor, self.other):
                with self.subTest(launcher=launcher_name, file=name):
                    self.fresh_xdg(launcher_name + "-" + name)
                    self.assert_opens(exe, self.url_file_of(exe, kind, data))


if __name__ == "__main__":
    ARGS, argv = parse_args("exe", "tool", "box_shim", "host", "any_host_exe", "shots", "source", "work")
    harness.main(argv=argv, verbosity=2)
