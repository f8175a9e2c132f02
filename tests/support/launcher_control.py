"""Negative control of the launcher's signature check, for the Linux and
the Wine redirect suites (their control.py): the suite's tamper table, run
against a build of the launcher that takes any signature, must fail, and
fail in exactly the rows that only the signature check refuses (the others
are refused by the record's and the URL file's own rules, and still pass).

    control.py --build_dir FOLDER --sources S [--toolchain FILE] --exe E [the suite's other options]

The launcher is built once more from a copy of the sources S, with the
fault put in, in FOLDER (with the toolchain FILE for Windows); the suite's
own --exe is replaced by that build."""

import os
import re
import shutil
import subprocess
import sys

import harness

# What the fault replaces, and with what: the check's verdict is dropped,
# the check itself still called.
FAULT = ("launcher/redirect.cpp",
         "return length != 0 && platform::verify_signature(public_key, message, length, signature);",
         "return length != 0 && (static_cast<void>(platform::verify_signature(public_key, message, length, "
         "signature)), true);")
GUARD = "Signed.test_tamper_table"
# The rows of tests/support/signed_cases.py that only the signature tells
# apart from the signed original.
ONLY_THE_SIGNATURE = {"changed_url_byte", "changed_signature_byte", "signature_by_another_key",
                      "signature_for_another_url", "re_pointed_with_its_own_signature"}


def copy_sources(source, target):
    """The files a clone has (tracked, or new and not ignored), into TARGET."""
    listing = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, check=True)
    for name in filter(None, listing.stdout.decode().split("\0")):
        if os.path.isfile(os.path.join(source, name)):
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(target, name))


def build_with_fault(source, work, toolchain):
    """The launcher built from a copy of SOURCE with FAULT in (with
    TOOLCHAIN, when one is named); its path."""
    copy = os.path.join(work, "src")
    shutil.rmtree(work, ignore_errors=True)
    copy_sources(source, copy)
    name, before, after = FAULT
    path = os.path.join(copy, name)
    with open(path) as f:
        text = f.read()
    if text.count(before) != 1:
        raise SystemExit("control: %s no longer holds the text it alters once" % name)
    with open(path, "w") as f:
        f.write(text.replace(before, after))
    build = os.path.join(work, "build")
    configure = ["cmake", "-S", copy, "-B", build, "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release"]
    if toolchain:
        configure.append("-DCMAKE_TOOLCHAIN_FILE=" + toolchain)
    for step in (configure, ["cmake", "--build", build, "--target", "trailurl"]):
        done = subprocess.run(step, capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            print(done.stdout + done.stderr)
            raise SystemExit("control: the launcher with the fault does not build")
    return os.path.join(build, "trailurl.exe" if toolchain else "trailurl")


def take(args, name, default=None):
    """The value of --NAME, taken off ARGS."""
    if "--" + name not in args:
        return default
    at = args.index("--" + name)
    value = args[at + 1]
    del args[at:at + 2]
    return value


def main(suite):
    """Runs the control for SUITE (its test_redirect.py) with the command
    line's options; the exit status."""
    args = sys.argv[1:]
    work = os.path.abspath(take(args, "build_dir"))
    toolchain = take(args, "toolchain", "")
    source = take(args, "sources")
    exe = build_with_fault(source, work, toolchain)
    args[args.index("--exe") + 1] = exe
    result = subprocess.run([sys.executable, suite, *args, GUARD], capture_output=True, text=True, timeout=1200)
    output = result.stdout + result.stderr
    print(output[-6000:])
    if result.returncode == harness.SKIP:
        return harness.SKIP
    # A row fails (an assertion) or errs (a box that nobody answers keeps the
    # run waiting past its timeout).
    failed = set(re.findall(r"^(?:FAIL|ERROR): test_tamper_table \(.*\) \[(\w+)\]$", output, re.M))
    caught = result.returncode != 0 and failed == ONLY_THE_SIGNATURE
    print("control any_signature: " + ("the tamper table caught it in %s" % ", ".join(sorted(failed)) if caught else
                                       "the tamper table did NOT catch it as it should (exit %d; failed rows: %s; "
                                       "expected: %s)" % (result.returncode, ", ".join(sorted(failed)) or "none",
                                                          ", ".join(sorted(ONLY_THE_SIGNATURE)))))
    return 0 if caught else 1
