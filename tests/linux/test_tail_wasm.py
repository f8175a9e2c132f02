"""The tail function compiled to WebAssembly (trailurl-tail.wasm, run by
node) against the same function in trailurl-tool tail: the same bytes for
every URL length on templates of each kind, and the same refusals, with the
module's result codes. The module's reading of a secret file, through
edge/link.mjs's readSecret, over the table every reader is held to."""

import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import range_cases  # noqa: E402
import secret_cases  # noqa: E402
import signing  # noqa: E402
from harness import BAD_URLS, TempDirTest, make_zip, parse_args, trailer, url_of_length  # noqa: E402
import harness  # noqa: E402

ARGS = None
FIRST = b"https://www.example.com/buy?edition=full"

# The result codes of tu_tail, by the names the module exports them under.
RESULTS = ("not_a_template", "address_refused", "host_not_allowed", "too_few_bytes", "signature_missing")
NOT_A_TEMPLATE, REFUSED, NOT_ALLOWED, TOO_FEW, UNSIGNED = RESULTS
# The answer to a download's Range, If-Range and ETag.
DOWNLOAD_EXPORTS = ("range_field", "if_range_field", "etag", "etag_capacity", "range", "range_answer",
                    "range_whole", "range_part", "range_unsatisfiable", "copy_unsigned", "copy_signed_in_link",
                    "copy_signed_per_request", "validator", "validator_capacity", "strong",
                    "etag_message", "etag_message_buffer", "etag_digest", "copy_etag", "field_capacity", "url_capacity",
                    "hosts_capacity")

# Puts each case's Range and If-Range (the first field's value, and the
# count) and the copy's ETag into the module and prints tu_range's answers:
# "whole", "unsatisfiable" or [first, last].
RANGE_SCRIPT = """
const m = new WebAssembly.Instance(new WebAssembly.Module(require('fs').readFileSync(process.argv[1])), {}).exports;
const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const put = (at, text) => { const bytes = Buffer.from(text, 'latin1');
  new Uint8Array(m.memory.buffer).set(bytes, at); return bytes.length; };
console.log(JSON.stringify(cases.map(({ range, ifRange, size, etag }) => {
  const kind = m.tu_range(range.length, range.length ? put(m.tu_range_field(), range[0]) : 0,
                          ifRange.length, ifRange.length ? put(m.tu_if_range_field(), ifRange[0]) : 0,
                          BigInt(size), put(m.tu_etag(), etag));
  const part = new BigUint64Array(m.memory.buffer, m.tu_range_answer(), 2);
  return kind === m.tu_range_whole() ? 'whole' : kind === m.tu_range_unsatisfiable() ? 'unsatisfiable'
    : kind === m.tu_range_part() ? [Number(part[0]), Number(part[1])] : 'unknown ' + kind;
})));
"""


def address(n):
    """An address of n bytes, on www.example.com from 24 bytes on."""
    return url_of_length(n, b"https://www.example.com/" if n >= 24 else b"http://a")


class WasmTail(TempDirTest):
    def template(self, name, original):
        out = self.path(name + ".template")
        result = subprocess.run([ARGS.tool, "template", "-o", out, original, FIRST], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def templates(self):
        found = {
            "plain": self.template("plain", self.put("plain", os.urandom(5000))),
            "empty": self.template("empty", self.put("empty", b"")),
            "zip": self.template("zip", make_zip(self.path("setup.zip"), b"comment")),
        }
        if not signing.missing_programs():
            fixtures = signing.Fixtures(self.path("fixtures"))
            for arch, kind in (("x64", "dual"), ("x86", "timestamped")):
                found[arch + "-" + kind] = self.template(arch + "-" + kind, fixtures.signed(arch, kind))
        return found

    def wasm(self, cases, signatures=None, messages=None):
        """(k, result name, out bytes) for each (end, url, allowed) case, with
        the copy's signature of SIGNATURES (one for each case, or None) given
        to tu_signed_tail; the messages for the URLs go into MESSAGES."""
        text = "".join(json.dumps(dict({"end": e.hex(), "url": u.hex(), "allowed": a},
                                       **({"signature": signatures[i].hex()} if signatures else {}))) + "\n"
                       for i, (e, u, a) in enumerate(cases))
        result = subprocess.run([ARGS.node, ARGS.runner, ARGS.wasm], input=text.encode(), capture_output=True,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual(len(lines), len(cases))
        if messages is not None:
            messages.extend(bytes.fromhex(line["message"]) for line in lines)
        return [(line["k"], line["result"], bytes.fromhex(line["out"])) for line in lines]

    def tool_tail(self, path, url, allowed):
        options = ["--allowed-hosts", allowed] if allowed else []
        result = subprocess.run([ARGS.tool, "tail", *options, path, url], capture_output=True, timeout=60)
        return result.returncode, result.stdout

    def test_same_bytes_and_same_refusals(self):
        cases = []  # (file, url, allowed, expected wasm result or None for a K)
        for name, path in sorted(self.templates().items()):
            for length in range(8, 260):
                cases.append((path, address(length), "", None))
            for _, url, _ in BAD_URLS:
                cases.append((path, url, "", REFUSED))
            cases += [
                (path, b"https://shop.example.com/x", "example.com;reseller.example", None),
                (path, b"https://other.example/x", "example.com", NOT_ALLOWED),
                (path, b"https://www.example.com@other.example/", "example.com", NOT_ALLOWED),
                (path, b"https://www.example.com:8443/", "example.com", NOT_ALLOWED),
                (path, b"https://www.example.com:8443/", "", None),
                (path, b"https://other.example/x", "*", None),
            ]
        ordinary = self.put("ordinary", b"data" * 100 + trailer(address(259)))
        cases.append((ordinary, FIRST, "", NOT_A_TEMPLATE))
        with open(cases[0][0], "rb") as f:
            short = self.put("short", f.read()[-280:])
        cases.append((short, FIRST, "", TOO_FEW))

        ends = {}
        for path, _, _, _ in cases:
            if path not in ends:
                with open(path, "rb") as f:
                    ends[path] = f.read()[-512:]
        from_wasm = self.wasm([(ends[path], url, allowed) for path, url, allowed, _ in cases])
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            from_tool = list(pool.map(lambda c: self.tool_tail(c[0], c[1], c[2]), cases))

        failures = []
        for (path, url, allowed, expected), (k, result, out), (code, tool_out) in zip(cases, from_wasm, from_tool):
            what = (os.path.basename(path), url[:40], allowed)
            if expected is None:
                if k not in (263, 265) or code != 0 or out != tool_out:
                    failures.append((what, k, result, code, out[-20:], tool_out[-20:]))
            elif result != expected or code != 2 or tool_out != b"":
                failures.append((what, k, result, code, expected))
        self.assertEqual(failures[:10], [])
        # The cases reached both kinds of slot.
        self.assertEqual({k for k, _, _ in from_wasm if k > 0}, {263, 265} if len(ends) > 5 else {263})

    def test_signed_templates_take_the_copys_signature(self):
        # The tool's signed copies (stamp -o --sign-key) against the module
        # given the signature each of them carries: the same bytes, the
        # balance of a signed PE included, and the message that was signed.
        key = self.path("vendor.key")
        subprocess.run([ARGS.tool, "key", "-o", key], check=True, capture_output=True)
        templates = {}
        for name, path in self.templates().items():
            if name == "empty":
                continue
            templates[name] = self.path(name + ".signed")
            # The template made again, signed.
            subprocess.run([ARGS.tool, "template", "--sign-key", key, "-o", templates[name], path, FIRST], check=True,
                           capture_output=True)
        cases, signatures, expected = [], [], []
        for name, path in sorted(templates.items()):
            with open(path, "rb") as f:
                end = f.read()[-512:]
            for length in (8, 24, 100, 259):
                url = address(length)
                copy = self.path("copy")
                subprocess.run([ARGS.tool, "stamp", "--sign-key", key, "-o", copy, path, url], check=True)
                with open(copy, "rb") as f:
                    body = f.read()
                self.assertEqual(body[-343:-327], b"trailurl/sig/\x01\x01\x00")
                cases.append((end, url, ""))
                signatures.append(body[-327:-263])
                expected.append((name, url, body))
        messages = []
        from_wasm = self.wasm(cases, signatures, messages)
        for (name, url, body), (k, result, out), message in zip(expected, from_wasm, messages):
            with self.subTest(name=name, url=url[:30]):
                self.assertIn(k, (343, 345), result)
                self.assertEqual(out, body[-k:])
                self.assertEqual(message, b"trailurl/signed-url/1\n" + url)
        self.assertEqual({k for k, _, _ in from_wasm}, {343, 345} if len(templates) > 2 else {343})
        # Without a signature the module refuses them, after the URL's checks.
        refused = self.wasm([(cases[0][0], FIRST, ""), (cases[0][0], b"ftp://x", "")])
        self.assertEqual([result for _, result, _ in refused], [UNSIGNED, REFUSED])

    def test_module_imports_nothing_and_exports_the_interface(self):
        script = ("const m = new WebAssembly.Module(require('fs').readFileSync(process.argv[1]));"
                  "console.log(JSON.stringify([WebAssembly.Module.imports(m), WebAssembly.Module.exports(m)]))")
        result = subprocess.run([ARGS.node, "-e", script, ARGS.wasm], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        imports, exports = json.loads(result.stdout)
        self.assertEqual(imports, [])
        self.assertEqual(sorted((e["name"], e["kind"]) for e in exports),
                         sorted([("memory", "memory"), ("tu_allowed_hosts", "function"), ("tu_out", "function"),
                                 ("tu_tail", "function"), ("tu_template_tail", "function"), ("tu_url", "function"),
                                 ("tu_check", "function"), ("tu_verdict", "function"),
                                 ("tu_signed_tail", "function"), ("tu_signature", "function"),
                                 ("tu_message", "function"), ("tu_signed_message", "function")] +
                                [("tu_" + name, "function") for name in ("secret", "secret_file", "secret_span",
                                                                          "secret_reason", "secret_capacity",
                                                                          "secret_not_printable")] +
                                [("tu_link_" + name, "function") for name in ("query", "path", "read", "url",
                                                                               "name", "expiry", "mac", "signature",
                                                                               "message", "parts", "expires", "mint",
                                                                               "text", "out")] +
                                [("tu_" + name, "function") for name in ("key", "key_file", "key_parts",
                                                                          "key_capacity", "key_clear", "key_reason",
                                                                          "template_signature")] +
                                [("tu_" + name, "function") for name in RESULTS] +
                                [("tu_" + name, "function") for name in DOWNLOAD_EXPORTS]))

    def test_links_are_read_as_the_web_platform_reads_them(self):
        # Links built of pieces that each rule turns on (escapes cut short,
        # ill-formed UTF-8, '+', fields twice or missing, names escaped), read
        # by the module and by node's URL, URLSearchParams and
        # decodeURIComponent: the same verdict and the same parts.
        runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "link_wasm.mjs")
        result = subprocess.run([ARGS.node, runner, ARGS.wasm, "40000"], capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        self.assertEqual(report["differ"], [])
        # Both verdicts came up often: the pieces reach each side of the rules.
        self.assertGreater(report["links"], 1000)
        self.assertGreater(report["malformed"], 1000)

    def test_secret_files_are_read_by_the_shared_rule(self):
        # readSecret of edge/link.mjs over the module, as the Worker and the
        # link signers call it, for each file of the table.
        link = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "edge", "link.mjs")
        script = ("import { readFileSync } from 'node:fs'; import { readSecret } from %s;"
                  "const m = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(process.argv[1])), {}).exports;"
                  "const cases = JSON.parse(readFileSync(0, 'utf8'));"
                  "console.log(JSON.stringify(cases.map((hex) => readSecret(m, Buffer.from(hex, 'hex')))));"
                  % json.dumps("file://" + os.path.abspath(link)))
        table = secret_cases.cases()
        # A file longer than the module takes is refused before it is read.
        files = [c.file.hex() for c in table] + ["41" * 65537]
        result = subprocess.run([ARGS.node, "--input-type=module", "-e", script, ARGS.wasm],
                                input=json.dumps(files).encode(), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        read = json.loads(result.stdout)
        for case, got in zip(table, read):
            with self.subTest(case=case.name):
                if case.key is not None:
                    self.assertEqual(got, {"secret": case.key.decode("ascii")})
                else:
                    self.assertEqual(got, {"refused": case.reason})
        self.assertEqual(read[-1], {"refused": "the secret file is longer than 65536 bytes"})

    def run_module(self, expression):
        """What `expression` gives with the module's exports as m, through JSON."""
        script = ("const m = new WebAssembly.Instance(new WebAssembly.Module(require('fs').readFileSync("
                  "process.argv[1])), {}).exports; console.log(JSON.stringify(%s))" % expression)
        result = subprocess.run([ARGS.node, "-e", script, ARGS.wasm], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_ranges_by_the_shared_table(self):
        strong, other = '"' + "ab" * 16 + '"', '"' + "cd" * 16 + '"'
        asked = []
        for n, k in ((1345, 345), (5263, 263), ((1 << 52) + 3, 265)):
            for weak in (False, True):
                etag = "W/" + strong if weak else strong
                for case in range_cases.cases(n, k, etag, other, weak):
                    asked.append((case, {"range": case.range, "ifRange": case.if_range, "size": n, "etag": etag}))
        self.assertGreater(len(asked), 100)
        result = subprocess.run([ARGS.node, "-e", RANGE_SCRIPT, ARGS.wasm], input=json.dumps([a for _, a in asked]).encode(),
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        for (case, question), answer in zip(asked, json.loads(result.stdout)):
            with self.subTest(case=case.name, size=question["size"], etag=question["etag"]):
                self.assertEqual(answer if isinstance(answer, str) else tuple(answer), case.answer)

    def test_a_field_longer_than_its_buffer_is_no_range(self):
        # "bytes=", zeros, "1-5": the buffer's 16384 bytes are a range; one
        # zero more is no range, as no field that long comes.
        self.assertEqual(self.run_module(
            "(() => { const v = new Uint8Array(m.memory.buffer);"
            " const put = (t) => { v.set(Buffer.from(t), m.tu_range_field()); return t.length; };"
            " return [m.tu_field_capacity(),"
            " m.tu_range(1, put('bytes=' + '0'.repeat(16375) + '1-5'), 0, 0, 100n, 0),"
            " new BigUint64Array(m.memory.buffer, m.tu_range_answer(), 2).join(' '),"
            " m.tu_range(1, put('bytes=' + '0'.repeat(16376) + '1-5'), 0, 0, 100n, 0)]; })()"),
            [16384, 1, "1 5", 0])

    def test_the_copys_etag(self):
        # The message is the validator, the signature in the link (as hex)
        # and the URL; the ETag the SHA-256's first 16 bytes, weak for a copy
        # signed for each request.
        validator, url, signature = b'"6579a1b2-5f5e100"', b"https://www.example.com/buy?ref=4711", bytes(range(64))
        script = ("(() => { const v = () => new Uint8Array(m.memory.buffer);"
                  " v().set(Buffer.from(%s, 'hex'), m.tu_validator()); v().set(Buffer.from(%s, 'hex'), m.tu_url());"
                  " v().set(Buffer.from(%s, 'hex'), m.tu_signature());"
                  " return [0, 1, 2].map((kind) => { const n = m.tu_etag_message(%d, %d, kind);"
                  " const message = Buffer.from(v().slice(m.tu_etag_message_buffer(), m.tu_etag_message_buffer() + n));"
                  " v().set(require('crypto').createHash('sha256').update(message).digest(), m.tu_etag_digest());"
                  " const e = m.tu_copy_etag(kind);"
                  " return [message.toString('hex'), Buffer.from(v().slice(m.tu_etag(), m.tu_etag() + e)).toString()]; });"
                  " })()" % (json.dumps(validator.hex()), json.dumps(url.hex()), json.dumps(signature.hex()),
                             len(validator), len(url)))
        made = self.run_module(script)
        messages = [validator + b"\n" + url, validator + b"\n" + signature.hex().encode() + b"\n" + url,
                    validator + b"\n" + url]
        for kind, ((message, etag), expected) in enumerate(zip(made, messages)):
            with self.subTest(kind=kind):
                self.assertEqual(bytes.fromhex(message), expected)
                self.assertEqual(etag, ("W/" if kind == 2 else "") + '"%s"' % hashlib.sha256(expected).hexdigest()[:32])
        self.assertEqual(self.run_module("[m.tu_url_capacity(), m.tu_hosts_capacity(), m.tu_etag_message(4097, 1, 0),"
                                         " m.tu_etag_message(1, 4097, 0)]"), [4096, 1024, 0, 0])
        strong = self.run_module("['\"a\"', 'W/\"a\"', '\"a', '\"a\"b\"'].map((t) => {"
                                 " new Uint8Array(m.memory.buffer).set(Buffer.from(t), m.tu_validator());"
                                 " return m.tu_strong(t.length); })")
        self.assertEqual(strong, [1, 0, 0, 0])

    def test_result_codes_are_the_documented_ones(self):
        codes = self.run_module("[%s]" % ", ".join("m.tu_%s()" % name for name in RESULTS))
        self.assertEqual(dict(zip(RESULTS, codes)),
                         {NOT_A_TEMPLATE: -1, REFUSED: -2, NOT_ALLOWED: -3, TOO_FEW: -4, UNSIGNED: -5})

    def test_oversized_arguments_are_refused(self):
        self.assertEqual(self.run_module("[m.tu_tail(513, 10) === m.tu_too_few_bytes(), "
                                         "m.tu_tail(512, 4097) === m.tu_address_refused(), "
                                         "m.tu_tail(512, 10) === m.tu_not_a_template()]"),
                         [True, True, True])


if __name__ == "__main__":
    ARGS, rest = parse_args("tool", "wasm", "node", "runner")
    harness.main(argv=rest)
