"""trailurl-tool on Linux when the world does not hold still: a host file
that another program changes while the tool reads it, runs that are
interrupted, and host files named through symbolic links. Whatever happens,
the tool writes either its whole result or nothing."""

import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import OLD, URL, TempDirTest, Tool, parse_args, trailer  # noqa: E402
import harness  # noqa: E402
from tool_cases import ToolChecks  # noqa: E402

ARGS = None
CHANGED = "file changed while it was read"

# A host of a few extents, with data at both ends and a hole between.
HOST = os.urandom(100000)


def run(args, cwd, env=None, timeout=60):
    with subprocess.Popen([ARGS.tool, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        out, err = process.communicate(timeout=timeout)
        return process.returncode, out, err


def shim_env(**settings):
    env = dict(os.environ, LD_PRELOAD=ARGS.shim)
    env.update({"TRAILURL_" + name.upper(): value for name, value in settings.items()})
    return env


class Progress(TempDirTest):
    """On a terminal a copy that takes longer than a second shows how far it
    has come, on one line that it wipes again; anywhere else nothing is
    printed, as before. The copies are made slow by the shim (each kernel
    copy of a data extent waits 400 ms), on a big sparse host: 6 GiB with
    4 KiB of data at the start of each GiB."""

    GIB = 1 << 30

    def setUp(self):
        super().setUp()
        with open(self.path("big.dat"), "wb") as f:
            for at in range(6):
                f.seek(at * self.GIB)
                f.write(os.urandom(4096))
            f.truncate(6 * self.GIB)

    def run_on(self, args, terminal, slow=True):
        """Exit status, standard output, and what reached standard error:
        a terminal's bytes, or a file's."""
        env = shim_env(slow_copy="400") if slow else dict(os.environ)
        if not terminal:
            code, out, err = run(args, self.dir, env)
            return code, out, err
        master, slave = pty.openpty()
        try:
            with subprocess.Popen([ARGS.tool, *args], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=slave) as process:
                os.close(slave)
                slave = None
                out = process.stdout.read()
                seen = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # the terminal's other side closed
                        break
                    if not chunk:
                        break
                    seen += chunk
                code = process.wait(timeout=60)
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        return code, out, seen

    def assert_progress(self, seen, name):
        """Lines that each rewrite the one before, then a wipe: nothing is
        left on the terminal."""
        self.assertRegex(seen, rb"\A(\rtrailurl-tool: %s: copying \d+ of 6144 MiB \(\d+%%\) *)+\r +\r\Z"
                         % name.encode())

    def test_a_slow_copy_shows_progress_on_a_terminal_only(self):
        url = b"https://www.example.com/buy"
        for command, args, name in (("stamp", ["stamp", "-o", "out.dat", "big.dat", url], "big.dat"),
                                    ("template", ["template", "-o", "template.dat", "big.dat", url], "big.dat"),
                                    ("strip", ["strip", "-o", "back.dat", "out.dat"], "out.dat")):
            with self.subTest(command):
                code, out, seen = self.run_on(args, terminal=True)
                self.assertEqual((code, out), (0, b""), seen)
                self.assert_progress(seen, name)
                self.assertEqual(self.run_on(args, terminal=False), (0, b"", b""))
        with open(self.path("out.dat"), "rb") as f:
            f.seek(6 * self.GIB)
            self.assertEqual(f.read(), trailer(url))
        self.assertEqual(os.path.getsize(self.path("back.dat")), 6 * self.GIB)

    def test_a_quick_copy_shows_none_and_a_failure_wipes_it(self):
        code, out, seen = self.run_on(["stamp", "-o", "out.dat", "big.dat", URL], terminal=True, slow=False)
        self.assertEqual((code, out, seen), (0, b"", b""))
        # A failure after a slow copy (OUT is a folder, which only the
        # rename finds): its line stands alone, after the progress is wiped.
        os.mkdir(self.path("folder"))
        code, out, seen = self.run_on(["stamp", "-o", "folder", "big.dat", URL], terminal=True)
        self.assertEqual(code, 2)
        self.assertRegex(seen, rb"\A(\rtrailurl-tool: big\.dat: copying [^\r\n]*)+\r +\rtrailurl-tool: folder: [^\r\n]*"
                               rb"\r?\n\Z")


class ChangedUnderUs(ToolChecks, TempDirTest):
    """Each run finds its host changed after it planned from it: cut short,
    grown, rewritten in place or replaced by another file. It refuses with
    one line and writes nothing; the host stays as the other program left
    it."""

    CHANGES = [("cut", "cut:40000"), ("grown", "grow"), ("rewritten", "rewrite"), ("replaced", "replace")]
    # The commands, each at a call that lies between its planning and its
    # end: the copy's first step for those that write, a later read for show.
    COMMANDS = [
        ("stamp", ["stamp", "host.dat", URL], "clone"),
        ("stamp_o", ["stamp", "-o", "out.dat", "host.dat", URL], "clone"),
        ("strip", ["strip", "host.dat"], "clone"),
        ("strip_o", ["strip", "-o", "out.dat", "host.dat"], "clone"),
        ("show", ["show", "host.dat"], "read:2"),
    ]
    # Both ways of copying: the extents one by one (this file system), and a
    # clone of the whole file.
    COPIES = [("extents", None), ("clone", "copy")]

    def host(self, command):
        data = HOST + trailer(URL) if command in ("strip", "strip_o", "show") else HOST
        self.put("host.dat", data)
        return data

    def test_each_change_is_refused(self):
        for copy, clone in self.COPIES:
            for command, args, point in self.COMMANDS:
                if clone and command == "show":
                    continue
                for change, how in self.CHANGES:
                    with self.subTest(copy=copy, command=command, change=change):
                        self.host(command)
                        settings = dict(change_path=self.path("host.dat"), change_at=point, change_how=how)
                        if clone:
                            settings["clone"] = clone
                        code, out, err = run(args, self.dir, shim_env(**settings))
                        self.assertEqual((code, out), (2, b""), err)
                        self.assertEqual(err, b"trailurl-tool: host.dat: %s\n" % CHANGED.encode())
                        self.assertEqual(self.listing(), ["host.dat"])

    def test_control_the_same_runs_without_a_change(self):
        for copy, clone in self.COPIES:
            for command, args, point in self.COMMANDS:
                if clone and command == "show":
                    continue
                with self.subTest(copy=copy, command=command):
                    data = self.host(command)
                    settings = dict(change_path=self.path("host.dat"), change_at=point)
                    if clone:
                        settings["clone"] = clone
                    code, out, err = run(args, self.dir, shim_env(**settings))
                    self.assertEqual((code, err), (0, b""))
                    result = self.get("out.dat" if args[1] == "-o" else "host.dat")
                    if command == "show":
                        self.assertEqual(out, URL + b"\n")
                    elif command.startswith("stamp"):
                        self.assertEqual(result, HOST + trailer(URL))
                    else:
                        self.assertEqual(result, HOST)
                    if args[1] == "-o":
                        self.assertEqual(self.get("host.dat"), data)
                        os.remove(self.path("out.dat"))

    def test_a_real_writer_rewriting_the_file(self):
        """The writer case of ToolChecks, 150 runs; each refusal names the
        change."""
        self.tool = Tool(ARGS.tool)
        self.check_stamps_under_a_writer(150, b"trailurl-tool: host.dat: %s\n" % CHANGED.encode())


class ChangedUnderUsOnXfs(ChangedUnderUs):
    """The same table on a file system that clones (XFS with reflink, on a
    loop device made for the suite): the copy is the kernel's own clone,
    which the first case shows by the shared blocks."""

    COPIES = [("xfs_clone", None)]
    disk = None
    test_a_real_writer_rewriting_the_file = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or shutil.which("mkfs.xfs") is None:
            raise harness.Lacking("an XFS loop mount needs root and mkfs.xfs")
        cls.work = tempfile.mkdtemp(prefix="trailurl-xfs-")
        image, cls.disk = os.path.join(cls.work, "xfs.img"), os.path.join(cls.work, "disk")
        os.mkdir(cls.disk)
        with open(image, "wb") as f:
            f.truncate(320 * 2**20)
        made = subprocess.run(["mkfs.xfs", "-q", "-m", "reflink=1", image], capture_output=True)
        mounted = made.returncode == 0 and subprocess.run(["mount", "-o", "loop", image, cls.disk],
                                                          capture_output=True).returncode == 0
        if not mounted:
            shutil.rmtree(cls.work, True)
            raise harness.Lacking("cannot mount an XFS image here")
        cls.parent = cls.disk

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", cls.disk])
        shutil.rmtree(cls.work, True)

    def test_the_copy_shares_the_blocks(self):
        self.put("host.dat", HOST * 8)
        code, _, err = run(["stamp", "-o", "out.dat", "host.dat", URL], self.dir)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.get("out.dat"), HOST * 8 + trailer(URL))
        extents = subprocess.run(["filefrag", "-v", self.path("out.dat")], capture_output=True, text=True).stdout
        self.assertIn("shared", extents)


class Interrupted(ToolChecks, TempDirTest):
    """SIGTERM, SIGHUP and SIGINT at several points of a stamp: the run ends
    by the signal and leaves no temporary file; the host is as it was, or,
    for a signal that comes while the result is put in place, stamped."""

    SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT]
    # Where the run stops to be signalled; "read:1" is the planning, "clone"
    # the copy's start, "fsync" the copy done, "rename" the result in place
    # ("copy:2", amid a copy of more than one piece, is a large file's).
    POINTS = ["read:1", "clone", "fsync", "rename"]

    def stopped(self, process):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open("/proc/%d/stat" % process.pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    return
            time.sleep(0.005)
        self.fail("the run did not stop")

    def interrupt(self, args, point, number, host="host.dat", **settings):
        env = shim_env(change_path=self.path(host), change_at=point, change_how="stop", **settings)
        process = subprocess.Popen([ARGS.tool, *args], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.stopped(process)
            during = self.listing()
            process.send_signal(number)
            process.send_signal(signal.SIGCONT)
            process.wait(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return process.returncode, during

    def test_no_temporary_file_is_left(self):
        for named in (False, True):
            for point in self.POINTS:
                for number in self.SIGNALS:
                    with self.subTest(named_temporary_file=named, point=point, signal=number.name):
                        self.put("host.dat", HOST)
                        settings = {"no_tmpfile": "1"} if named else {}
                        code, during = self.interrupt(["stamp", "host.dat", URL], point, number, **settings)
                        self.assertEqual(code, -number)
                        self.assertEqual(self.listing(), ["host.dat"])
                        if point == "rename":
                            self.assertEqual(self.get("host.dat"), HOST + trailer(URL))
                        else:
                            self.assertEqual(self.get("host.dat"), HOST)
                        if point == "fsync":
                            # Whether the new file had a name while it was
                            # written: the case shows what it claims.
                            self.assertEqual(len(during), 2 if named else 1, during)

    def test_stamp_o_of_a_large_file(self):
        """A run interrupted amid its copy of a large file (at its second
        kernel copy call, of 65 MiB in 64 MiB pieces): OUT is not made."""
        with open(self.path("big.dat"), "wb") as f:
            for _ in range(65):
                f.write(os.urandom(2**20))
        for named in (False, True):
            for number in self.SIGNALS:
                with self.subTest(named_temporary_file=named, signal=number.name):
                    settings = {"no_tmpfile": "1"} if named else {}
                    code, during = self.interrupt(["stamp", "-o", "out.dat", "big.dat", URL], "copy:2", number,
                                                  host="big.dat", **settings)
                    self.assertEqual(code, -number)
                    self.assertEqual(len(during), 2 if named else 1, during)
                    self.assertEqual(self.listing(), ["big.dat"])


class FolderSync(ToolChecks, TempDirTest):
    """Every write forces the new file to disk, renames it over the target
    and then forces the folder, through a descriptor that can be synced: the
    shim records each fsync's result. Should the folder's sync fail (the
    shim makes it fail as a failing disk would), the run fails with one line
    and exit 2, and the target holds the whole result, with nothing else
    left in the folder. The launcher's own write syncs its folder too, and
    stays silent when that fails."""

    SYNC_FAILED = b"written, but its folder could not be synced to disk: Input/output error"
    # Each write: its command line and the file it writes.
    WRITES = [
        ("stamp", ["stamp", "host.dat", URL], "host.dat"),
        ("stamp_o", ["stamp", "-o", "out.dat", "host.dat", URL], "out.dat"),
        ("strip", ["strip", "stamped.dat"], "stamped.dat"),
        ("strip_o", ["strip", "-o", "out.dat", "stamped.dat"], "out.dat"),
        ("template", ["template", "host.dat", URL], "host.dat"),
        ("template_o", ["template", "-o", "out.dat", "host.dat", URL], "out.dat"),
        ("launcher", ["launcher", "--purchase-host", "shop.example.org", "trailurl"], "trailurl"),
        ("launcher_o", ["launcher", "--purchase-host", "shop.example.org", "-o", "out.dat", "trailurl"], "out.dat"),
        ("urlfile", ["urlfile", "-o", "out.dat", URL], "out.dat"),
    ]
    # Both ways of making the new file: unnamed until it is put in place,
    # and under a temporary name.
    MAKES = [("unnamed", {}), ("named", {"no_tmpfile": "1"})]

    def setUp(self):
        super().setUp()
        self.log = os.path.join(tempfile.mkdtemp(prefix="trailurl-fsync-"), "fsync.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.log), True)

    def fresh(self):
        for name in self.listing():
            os.remove(self.path(name))
        self.put("host.dat", HOST)
        self.put("stamped.dat", HOST + trailer(URL))
        shutil.copy(ARGS.exe, self.path("trailurl"))
        if os.path.exists(self.log):
            os.remove(self.log)
        return self.snapshot()

    def syncs(self):
        with open(self.log) as f:
            return [dict(field.split("=") for field in line.split()) for line in f]

    def assert_synced(self, syncs):
        """The new file, then its folder, each with success; the folder's
        descriptor is one that can be synced."""
        self.assertGreaterEqual(len(syncs), 2, syncs)
        self.assertEqual(syncs[-2], {"kind": "file", "o_path": "0", "result": "0", "errno": "0"}, syncs)
        self.assertEqual(syncs[-1], {"kind": "folder", "o_path": "0", "result": "0", "errno": "0"}, syncs)

    def test_each_write_syncs_its_folder(self):
        for make, settings in self.MAKES:
            for name, args, target in self.WRITES:
                with self.subTest(make=make, write=name):
                    before = self.fresh()
                    code, out, err = run(args, self.dir, shim_env(fsync_log=self.log, **settings))
                    self.assertEqual((code, out, err), (0, b"", b""))
                    self.assert_synced(self.syncs())
                    self.assertTrue(self.get(target) != before.get(target), "the target is written")

    def test_a_failed_folder_sync_is_reported_with_the_result_in_place(self):
        for make, settings in self.MAKES:
            for name, args, target in self.WRITES:
                with self.subTest(make=make, write=name):
                    self.fresh()
                    self.assertEqual(run(args, self.dir)[0], 0)
                    result = self.snapshot()
                    self.fresh()
                    code, out, err = run(args, self.dir, shim_env(fsync_fail="folder", **settings))
                    self.assertEqual((code, out), (2, b""), err)
                    self.assertEqual(err, b"trailurl-tool: %s: %s\n" % (target.encode(), self.SYNC_FAILED))
                    # The whole result is in place, and nothing else.
                    self.assertEqual(self.snapshot(), result)

    def test_a_failed_file_sync_leaves_the_folder_as_it_was(self):
        """The new file could not be forced to disk: it is never put in
        place. The run fails with one line and exit 2, and the folder holds
        what it held, the old target whole and no temporary file."""
        for make, settings in self.MAKES:
            for name, args, target in self.WRITES:
                with self.subTest(make=make, write=name):
                    before = self.fresh()
                    code, out, err = run(args, self.dir, shim_env(fsync_fail="file", **settings))
                    self.assertEqual((code, out), (2, b""), err)
                    self.assertEqual(err, b"trailurl-tool: %s: Input/output error\n" % target.encode())
                    self.assertEqual(self.snapshot(), before)

    def test_a_folder_that_may_be_written_but_not_read(self):
        """Such a folder cannot be synced (the system opens a folder for
        reading only); the tool writes there all the same, as before."""
        if os.geteuid() != 0:
            raise harness.Lacking("a run as another user needs root")
        folder = self.path("write-only")
        os.mkdir(folder)
        with open(os.path.join(folder, "host.dat"), "wb") as f:
            f.write(HOST)
        for name in (folder, os.path.join(folder, "host.dat")):
            os.chown(name, 65534, 65534)
        os.chmod(folder, 0o333)
        self.addCleanup(os.chmod, folder, 0o755)
        done = subprocess.run([ARGS.tool, "stamp", "host.dat", URL], cwd=folder, user=65534, group=65534,
                              extra_groups=[], capture_output=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
        os.chmod(folder, 0o755)
        self.assertEqual(self.listing(folder), ["host.dat"])
        self.assertEqual(self.get(os.path.join("write-only", "host.dat")), HOST + trailer(URL))

    def test_the_launcher_syncs_its_folder_and_stays_silent_when_that_fails(self):
        self.fresh()
        self.put("stamped.dat", b"installer" + trailer(URL))
        for settings in ({"fsync_log": self.log}, {"fsync_fail": "folder"}):
            with self.subTest(**settings):
                if os.path.exists(self.path("url.dat")):
                    os.remove(self.path("url.dat"))
                launcher = subprocess.run([ARGS.exe, self.path("stamped.dat"), self.path("url.dat")],
                                          env=shim_env(**settings), capture_output=True, timeout=30)
                self.assertEqual((launcher.returncode, launcher.stdout, launcher.stderr), (0, b"", b""))
                self.assertEqual(self.get("url.dat"), URL + b"\0")
                self.assertEqual(self.listing(), ["host.dat", "stamped.dat", "trailurl", "url.dat"])
        self.assert_synced(self.syncs())

    def test_the_launcher_keeps_the_old_url_file_when_the_new_one_cannot_be_synced(self):
        self.fresh()
        self.put("stamped.dat", b"installer" + trailer(URL))
        for old in (None, OLD):
            with self.subTest(old_target=old is not None):
                if os.path.exists(self.path("url.dat")):
                    os.remove(self.path("url.dat"))
                if old is not None:
                    self.put("url.dat", old)
                before = self.snapshot()
                launcher = subprocess.run([ARGS.exe, self.path("stamped.dat"), self.path("url.dat")],
                                          env=shim_env(fsync_fail="file"), capture_output=True, timeout=30)
                self.assertEqual((launcher.returncode, launcher.stdout, launcher.stderr), (0, b"", b""))
                self.assertEqual(self.snapshot(), before)


class SymbolicLinks(ToolChecks, TempDirTest):
    """A host named through a link: the file it names is stamped and
    stripped, and the link stays a link."""

    def setUp(self):
        super().setUp()
        self.tool = Tool(ARGS.tool)
        os.mkdir(self.path("real"))
        self.put(os.path.join("real", "host.dat"), HOST)

    def links(self):
        absolute = self.path("real", "host.dat")
        os.symlink(os.path.join("real", "host.dat"), self.path("relative.dat"))
        os.symlink(absolute, self.path("absolute.dat"))
        os.symlink("relative.dat", self.path("link_to_link.dat"))
        os.mkdir(self.path("other"))
        os.symlink(os.path.join("..", "real", "host.dat"), self.path("other", "up.dat"))
        return ["relative.dat", "absolute.dat", "link_to_link.dat", os.path.join("other", "up.dat")]

    def test_the_file_a_link_names_is_stamped(self):
        for link in self.links():
            with self.subTest(link):
                target = os.readlink(self.path(link))
                self.assert_done(self.tool_run("stamp", link, URL))
                self.assertEqual(self.get(os.path.join("real", "host.dat")), HOST + trailer(URL))
                self.assertTrue(os.path.islink(self.path(link)))
                self.assertEqual(os.readlink(self.path(link)), target)
                self.assert_done(self.tool_run("show", link), URL + b"\n")
                self.assert_done(self.tool_run("strip", link))
                self.assertEqual(self.get(os.path.join("real", "host.dat")), HOST)
                self.assertTrue(os.path.islink(self.path(link)))
                self.assertEqual(self.listing(self.path("real")), ["host.dat"])

    def test_out_through_a_link(self):
        self.put("out.dat", b"old result")
        os.symlink("out.dat", self.path("out-link.dat"))
        self.assert_done(self.tool_run("stamp", "-o", "out-link.dat", os.path.join("real", "host.dat"), URL))
        self.assertEqual(self.get("out.dat"), HOST + trailer(URL))
        self.assertTrue(os.path.islink(self.path("out-link.dat")))

    def test_a_link_to_nothing_is_refused(self):
        os.symlink("missing.dat", self.path("dangling.dat"))
        cases = [(["stamp", "dangling.dat", URL], "dangling.dat: No such file"),
                 (["strip", "dangling.dat"], "dangling.dat: No such file"),
                 (["show", "dangling.dat"], "dangling.dat: No such file"),
                 (["stamp", "-o", "dangling.dat", os.path.join("real", "host.dat"), URL],
                  "dangling.dat: is a symbolic link to a file that is not there")]
        for args, reason in cases:
            with self.subTest(args=args):
                result = self.tool_run(*args)
                self.assertEqual((result.code, result.out), (2, b""))
                self.assertEqual(result.error_lines(), ["trailurl-tool: " + reason + " or directory"]
                                 if reason.endswith("No such file") else ["trailurl-tool: " + reason])
                self.assertEqual(self.listing(), ["dangling.dat", "real"])
                self.assertEqual(os.readlink(self.path("dangling.dat")), "missing.dat")
                self.assertEqual(self.listing(self.path("real")), ["host.dat"])
                self.assertEqual(self.get(os.path.join("real", "host.dat")), HOST)


if __name__ == "__main__":
    ARGS, argv = parse_args("tool", "shim", "exe")
    ARGS.tool, ARGS.shim, ARGS.exe = os.path.abspath(ARGS.tool), os.path.abspath(ARGS.shim), os.path.abspath(ARGS.exe)
    harness.main(argv=argv, verbosity=2)
