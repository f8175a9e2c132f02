"""Extraction mode of the Linux program on real files."""

import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import OLD, TRAILER_CASES, URL, TempDirTest, parse_args, trailer  # noqa: E402
import harness  # noqa: E402

ARGS = None


class Run(TempDirTest):
    def run_program(self, *args, env=None, timeout=20):
        """Runs the program; it must exit 0 and print nothing."""
        result = subprocess.run([ARGS.exe, *args], capture_output=True, timeout=timeout, env=env)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"")
        return result

    def extract(self, source_bytes, target_folder=None):
        source = self.put("host.dat", source_bytes)
        target = os.path.join(target_folder or self.dir, "link.dat")
        self.run_program(source, target)
        return target


class Trailers(Run):
    def test_cases(self):
        for name, source, expected in TRAILER_CASES:
            with self.subTest(name):
                for leftover in self.listing():
                    os.remove(self.path(leftover))
                target = self.extract(source)
                if expected is None:
                    self.assertFalse(os.path.exists(target))
                    self.assertEqual(self.listing(), ["host.dat"])
                else:
                    self.assertEqual(self.get("link.dat"), expected)
                    self.assertEqual(self.listing(), ["host.dat", "link.dat"])

    def test_existing_target_is_replaced_whole(self):
        self.put("link.dat", OLD)
        self.extract(trailer(b"http://b.example"))
        self.assertEqual(self.get("link.dat"), b"http://b.example\0")
        self.assertEqual(self.listing(), ["host.dat", "link.dat"])

    def test_refused_trailer_keeps_existing_target(self):
        self.put("link.dat", OLD)
        self.extract(trailer(b"ftp://b.example"))
        self.assertEqual(self.get("link.dat"), OLD)

    def test_url_file_gets_the_mode_of_a_new_file(self):
        old_mask = os.umask(0o022)
        try:
            self.extract(trailer(URL))
        finally:
            os.umask(old_mask)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("link.dat")).st_mode), 0o644)

    def test_target_naming_the_source_replaces_it(self):
        source = self.put("host.dat", b"host" + trailer(URL))
        self.run_program(source, source)
        self.assertEqual(self.get("host.dat"), URL + b"\0")

    def test_source_is_not_changed(self):
        data = b"host content" + trailer(URL)
        self.extract(data)
        self.assertEqual(self.get("host.dat"), data)

    def test_sparse_host_over_4_gib(self):
        source = self.path("big.iso")
        with open(source, "wb") as f:
            f.truncate(5 * 2**30)
            f.seek(0, os.SEEK_END)
            f.write(trailer(URL))
        self.run_program(source, self.path("link.dat"))
        self.assertEqual(self.get("link.dat"), URL + b"\0")


class Arguments(Run):
    def test_other_argument_counts_do_nothing(self):
        source = self.put("host.dat", trailer(URL))
        for args in ([], [source, self.path("a"), self.path("b")]):
            with self.subTest(count=len(args)):
                self.run_program(*args)
                self.assertEqual(self.listing(), ["host.dat"])

    def test_paths_with_blanks_quotes_and_slashes(self):
        folder = self.path('My "Files" dir')
        os.mkdir(folder)
        source = os.path.join(folder, "host file.dat")
        with open(source, "wb") as f:
            f.write(trailer(URL))
        target = os.path.join(folder, "link file.dat ")
        self.run_program(source, target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), URL + b"\0")


class Growing(Run):
    def test_host_that_grows_while_it_is_read(self):
        """An installer appends a second trailer between the program's two
        positionings. The URL must be the one the host held when its count
        was read, not bytes of the new trailer under the old count (here
        crafted to be a third address of their own)."""
        first = b"http://a.example/offer-1"
        third = b"http://c.example/" + b"x" * (len(first) - 17)
        second = b"http://b.example/?next=" + third
        source = self.put("host.dat", b"installer" + trailer(first))
        env = dict(os.environ, LD_PRELOAD=ARGS.shim, TRAILURL_GROW_PATH=source,
                   TRAILURL_GROW_HEX=trailer(second).hex())
        self.run_program(source, self.path("link.dat"), env=env)
        self.assertEqual(self.get("host.dat"), b"installer" + trailer(first) + trailer(second), "the host did not grow")
        self.assertEqual(self.get("link.dat"), first + b"\0")


class LongNames(Run):
    """The temporary file beside the target must fit wherever the target
    does."""

    def test_target_with_a_255_byte_name(self):
        name = "n" * 251 + ".dat"
        self.extract_to(self.path(name))

    def test_target_path_of_4090_bytes(self):
        target = self.dir
        while len(target) + 1 + 200 < 4090 - 100:
            target = os.path.join(target, "d" * 200)
        target = os.path.join(target, "e" * (4090 - len(target) - 1 - 100))
        os.makedirs(target)
        target = os.path.join(target, "f" * (4090 - len(target) - 1))
        self.assertEqual(len(target.encode()), 4090)
        self.extract_to(target)

    def extract_to(self, target):
        source = self.put("host.dat", trailer(URL))
        self.run_program(source, target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), URL + b"\0")
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), sorted({"host.dat", os.path.basename(target)}
                         if os.path.dirname(target) == self.dir else [os.path.basename(target)]))


class Faults(Run):
    """Nothing is lost: a failed write leaves the old target and no
    temporary file; sources that would hold the run are refused."""

    def mount_tmpfs(self, folder, size):
        if os.geteuid() != 0:
            raise harness.Lacking("mounting a tmpfs needs root; running as uid %d" % os.geteuid())
        os.mkdir(folder)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", folder],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise harness.Lacking("cannot mount a tmpfs here: " + result.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", folder])

    def test_full_disk_keeps_the_old_target(self):
        disk = self.path("disk")
        self.mount_tmpfs(disk, "256k")
        with open(os.path.join(disk, "link.dat"), "wb") as f:
            f.write(OLD)
        try:
            with open(os.path.join(disk, "filler"), "wb") as f:
                while True:
                    f.write(b"\xff" * 4096)
                    f.flush()
        except OSError:
            pass
        self.extract(trailer(URL), disk)
        with open(os.path.join(disk, "link.dat"), "rb") as f:
            self.assertEqual(f.read(), OLD)
        self.assertEqual(self.listing(disk), ["filler", "link.dat"])

    def test_read_only_folder(self):
        folder = self.path("ro")
        if os.geteuid() == 0:
            # Root writes through any mode bits: use a read-only mount.
            self.mount_tmpfs(folder, "64k")
            with open(os.path.join(folder, "link.dat"), "wb") as f:
                f.write(OLD)
            subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
        else:
            os.mkdir(folder)
            with open(os.path.join(folder, "link.dat"), "wb") as f:
                f.write(OLD)
            os.chmod(folder, 0o555)
            self.addCleanup(os.chmod, folder, 0o755)
        self.extract(trailer(URL), folder)
        with open(os.path.join(folder, "link.dat"), "rb") as f:
            self.assertEqual(f.read(), OLD)
        self.assertEqual(self.listing(folder), ["link.dat"])

    def test_missing_folder(self):
        self.extract(trailer(URL), self.path("no", "such"))
        self.assertEqual(self.listing(), ["host.dat"])

    def test_directory_as_target_is_left_alone(self):
        os.mkdir(self.path("link.dat"))
        self.put("link.dat/inside", b"x")
        self.extract(trailer(URL))
        self.assertEqual(self.listing(), ["host.dat", "link.dat"])
        self.assertEqual(self.listing(self.path("link.dat")), ["inside"])

    def test_empty_paths(self):
        source = self.put("host.dat", trailer(URL))
        self.run_program("", self.path("link.dat"))
        self.run_program(source, "")
        self.assertEqual(self.listing(), ["host.dat"])

    def test_unreadable_sources_are_refused_without_waiting(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        os.mkdir(self.path("folder"))
        missing = self.path("missing")
        for source in (fifo, self.path("folder"), missing, "/dev/null", "/dev/zero"):
            with self.subTest(source=source):
                self.run_program(source, self.path("link.dat"), timeout=10)
                self.assertFalse(os.path.exists(self.path("link.dat")))

    def test_pipe_as_source(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        os.write(write_end, trailer(URL))
        result = subprocess.run([ARGS.exe, "/dev/stdin", self.path("link.dat")], stdin=read_end,
                                capture_output=True, timeout=10)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertFalse(os.path.exists(self.path("link.dat")))


class Loading(Run):
    def test_extraction_loads_only_the_c_library(self):
        """No C++ runtime, no toolkit: whatever the machine has installed."""
        source = self.put("host.dat", trailer(URL))
        env = dict(os.environ, LD_DEBUG="libs", LD_DEBUG_OUTPUT=self.path("ld"))
        env.pop("DISPLAY", None)
        subprocess.run([ARGS.exe, source, self.path("link.dat")], env=env, check=True, timeout=20)
        log = "".join(open(self.path(name)).read() for name in os.listdir(self.dir) if name.startswith("ld."))
        loaded = sorted({line.split("calling init:")[1].strip().rsplit("/", 1)[-1]
                         for line in log.splitlines() if "calling init:" in line})
        self.assertEqual([name for name in loaded if not name.startswith("ld-linux")], ["libc.so.6"])
        self.assertEqual(self.get("link.dat"), URL + b"\0")


if __name__ == "__main__":
    ARGS, argv = parse_args("exe", "host", "shim")
    harness.main(argv=argv, verbosity=2)
