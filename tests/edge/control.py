"""Negative controls of the edge suite: the suite run against a copy of the
Worker, or a build of the nginx module, with one fault put in must fail, and
fail in the test that guards against that fault.

    control.py --fault NAME --tool T --wasm W --source S --exe E
               [--server nginx-module --module SO]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

# name: (file, what the fault replaces, its replacement, the test that must fail)
FAULTS = {
    # Takes any signature.
    "no_signature_check": (
        "link.mjs",
        '  if (!(await crypto.subtle.verify("HMAC", await importKey(secret), mac, message))) {\n'
        '    return { refused: "signature does not match" };\n'
        '  }\n',
        "",
        "test_links_that_are_missing_wrong_or_expired_get_403"),
    # Serves the template's own last bytes: the body passes through unchanged.
    "body_unchanged": (
        "worker.mjs",
        "return { bytes: memory().slice(t.tu_out(), t.tu_out() + k), signed, inLink: signed && signing.inLink };",
        "return { bytes: window.slice(window.length - k), signed, inLink: signed && signing.inLink };",
        "test_full_downloads_are_the_tools_copies"),
}

# The same faults in the module (edge/nginx/), built anew with them.
MODULE_FAULTS = {
    "module_no_signature_check": (
        "ngx_http_trailurl_module.c",
        '    if (CRYPTO_memcmp(digest, ctx->link.mac, TRAILURL_LINK_MAC_SIZE) != 0) {\n'
        '        ctx->reason = "signature does not match";\n'
        '        return NGX_HTTP_FORBIDDEN;\n'
        '    }\n',
        "",
        "test_links_that_are_missing_wrong_or_expired_get_403"),
    "module_body_unchanged": (
        "ngx_http_trailurl_module.c",
        "    tail->pos = ctx->tail;\n    tail->last = ctx->tail + ctx->k;\n",
        "    tail->pos = ctx->end + ctx->window - ctx->k;\n    tail->last = ctx->end + ctx->window;\n",
        "test_full_downloads_are_the_tools_copies"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fault", required=True, choices=sorted(FAULTS) + sorted(MODULE_FAULTS))
    args, suite_args = parser.parse_known_args()
    source = suite_args[suite_args.index("--source") + 1]
    in_module = args.fault in MODULE_FAULTS
    name, before, after, guard = (MODULE_FAULTS if in_module else FAULTS)[args.fault]
    if in_module and not suite_args[suite_args.index("--module") + 1]:
        harness.skip_suite("no nginx module (nginx-dev)")
    with tempfile.TemporaryDirectory(prefix="trailurl-edge-control-") as folder:
        if in_module:
            shutil.copytree(os.path.join(source, "edge", "nginx"), os.path.join(folder, "module"))
            path = os.path.join(folder, "module", name)
        else:
            for module in ("worker.mjs", "link.mjs"):
                shutil.copy(os.path.join(source, "edge", module), folder)
            path = os.path.join(folder, name)
        with open(path) as f:
            text = f.read()
        if text.count(before) != 1:
            print("control %s: %s no longer holds the text it alters once" % (args.fault, name))
            return 1
        with open(path, "w") as f:
            f.write(text.replace(before, after))
        if in_module:
            build = subprocess.run(["bash", os.path.join(source, "edge", "nginx", "build.sh"),
                                    os.path.join(folder, "build"), os.path.join(folder, "module")],
                                   capture_output=True, text=True, timeout=600)
            if build.returncode != 0:
                print(build.stdout + build.stderr)
                print("control %s: the module with the fault does not build" % args.fault)
                return 1
            suite_args[suite_args.index("--module") + 1] = build.stdout.strip().splitlines()[-1]
        suite = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_edge.py")
        result = subprocess.run([sys.executable, suite, *suite_args], capture_output=True, text=True,
                                env=dict(os.environ, TRAILURL_EDGE_WORKER=folder), timeout=900)
    output = result.stdout + result.stderr
    if result.returncode == 77:
        print(output)
        return 77
    caught = result.returncode != 0 and ("FAIL: %s " % guard) in output
    print(output[-4000:])
    print("control %s: %s" % (args.fault, "the suite caught it in %s" % guard if caught else
                               "the suite did NOT catch it in %s (exit %d)" % (guard, result.returncode)))
    return 0 if caught else 1


if __name__ == "__main__":
    sys.exit(main())
