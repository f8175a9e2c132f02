"""Negative control of the launcher's signature check: the tamper table of
the redirect suite, run against a build of the launcher that takes any
signature, must fail, and fail in exactly the rows that only the signature
check refuses (the others are refused by the record's and the URL file's
own rules, and still pass).

    control.py --build_dir FOLDER --source S --exe E [the redirect suite's other options]

The launcher is built once more from a copy of the sources, with the fault
put in, in FOLDER; the suite's own --exe is replaced by that build."""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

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


def build_with_fault(source, work):
    """The launcher built from a copy of SOURCE with FAULT in; its path."""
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
    for step in (["cmake", "-S", copy, "-B", build, "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release"],
                 ["cmake", "--build", build, "--target", "trailurl"]):
        done = subprocess.run(step, capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            print(done.stdout + done.stderr)
            raise SystemExit("control: the launcher with the fault does not build")
    return os.path.join(build, "trailurl")


def main():
    args = sys.argv[1:]
    work = os.path.abspath(args.pop(args.index("--build_dir") + 1))
    args.remove("--build_dir")
    source = args[args.index("--source") + 1]
    exe = build_with_fault(source, work)
    args[args.index("--exe") + 1] = exe
    suite = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_redirect.py")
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


if __name__ == "__main__":
    sys.exit(main())
