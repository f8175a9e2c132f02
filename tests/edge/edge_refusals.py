"""EdgeTest's refusals: links that are missing, wrong or expired, their log
lines, hostile request paths, the address as a web form, addresses the
tail refuses, a missing template and other methods."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edge_server import (SERVER, SECRET, URLS, ANSWERS, HOSTILE_PATHS, NAME_RULE, logged_path, link_name,
    raw_status, refused, unchecked_link, curl)  # noqa: E402


class RefusalCases:
    """The cases of EdgeTest (test_edge.py) on what the edge refuses."""

    def test_links_that_are_missing_wrong_or_expired_get_403(self):
        name, url = "plain.dat", URLS[1]
        good = self.link(name, url)
        path, query = good[len(self.edge.base):].split("?")
        fields = dict(part.split("=", 1) for part in query.split("&"))
        u, e, s = fields["u"], fields["e"], fields["s"]
        other_secret = os.path.join(self.dir, "other-secret")
        with open(other_secret, "w") as f:
            f.write("another secret")
        flipped = s[:10] + ("0" if s[10] != "0" else "1") + s[11:]
        malformed, mismatch, expired = "malformed link", "signature does not match", "expired link"
        cases = {
            "no query": (path, malformed),
            "no signature": ("%s?u=%s&e=%s" % (path, u, e), malformed),
            "no address": ("%s?e=%s&s=%s" % (path, e, s), malformed),
            "no expiry": ("%s?u=%s&s=%s" % (path, u, s), malformed),
            "empty signature": ("%s?u=%s&e=%s&s=" % (path, u, e), malformed),
            "wrong signature": ("%s?u=%s&e=%s&s=%s" % (path, u, e, flipped), mismatch),
            "upper-case signature": ("%s?u=%s&e=%s&s=%s" % (path, u, e, s.upper()), malformed),
            "short signature": ("%s?u=%s&e=%s&s=%s" % (path, u, e, s[:-2]), malformed),
            "other secret": (self.link(name, url, secret_file=other_secret)[len(self.edge.base):], mismatch),
            "tampered address": ("%s?u=%s&e=%s&s=%s" % (path, u.replace("4711", "4712"), e, s), mismatch),
            "tampered expiry": ("%s?u=%s&e=%d&s=%s" % (path, u, int(e) + 1, s), mismatch),
            "tampered name": ("/archive.zip?u=%s&e=%s&s=%s" % (u, e, s), mismatch),
            "bad name": ("/.hidden?u=%s&e=%s&s=%s" % (u, e, s), malformed),
            "second address": ("%s?u=%s&e=%s&s=%s&u=https%%3A%%2F%%2Fevil.example%%2F" % (path, u, e, s), malformed),
            "extra parameter": ("%s?u=%s&e=%s&s=%s&x=1" % (path, u, e, s), malformed),
            "expired": (self.link(name, url, expires=-60)[len(self.edge.base):], expired),
            "expired now": (self.link(name, url, expires=0)[len(self.edge.base):], expired),
            # Expiry is told only of a link whose signature is right.
            "expired, other secret": (self.link(name, url, expires=-60, secret_file=other_secret)[len(self.edge.base):],
                                      mismatch),
        }
        for case, (target, reason) in cases.items():
            for head in (False, True):
                with self.subTest(case=case, head=head):
                    refused(self, curl(self.edge.base + target, head=head), 403, reason, head)
        self.assertEqual(curl(good).status, 200, "the link the cases were made from is good")
        self.assertRefusalsLogged([("403 " + reason, target.split("?")[0]) for target, reason in cases.values()],
                                  [s, flipped, u])

    def assertRefusalsLogged(self, lines, secrets):
        """The log has one line for each refusal of LINES (the status and
        reason, the path), none of them with any of SECRETS (the signature,
        the address), and the log not the secret: the Worker's lines are
        "trailurl: STATUS REASON /NAME"; the module's at info in its error
        log, "trailurl: STATUS REASON, client: ADDRESS, uri: "/NAME""."""
        if self.edge.error_log is None:
            log = self.edge.stderr()
            logged = [line for line in log.splitlines() if line.startswith("trailurl: ")]
            for line, path in set(lines):
                # GET and HEAD of each case.
                self.assertEqual(logged.count("trailurl: %s %s" % (line, path)), 2 * lines.count((line, path)), line)
            self.assertNotIn(SECRET.strip(), log)
            for secret in secrets:
                self.assertFalse([line for line in logged if secret in line], secret)
            return
        with open(self.edge.error_log) as f:
            log = f.read()
        logged = [line for line in log.splitlines() if "trailurl: " in line]
        for line, path in set(lines):
            # GET and HEAD of each case, at info.
            entries = [entry for entry in logged if entry.endswith('trailurl: %s, client: 127.0.0.1, uri: "%s"'
                                                                   % (line, path))]
            self.assertEqual(len(entries), 2 * lines.count((line, path)), line)
            self.assertTrue(all(" [info] " in entry for entry in entries), entries)
        # nginx's own lines (a client that went away) name the request, as
        # its access log does; the module's name neither link nor secret.
        self.assertNotIn(SECRET.strip(), log)
        for secret in secrets:
            self.assertFalse([line for line in logged if secret in line], secret)

    def test_hostile_paths_cannot_split_or_forge_log_lines(self):
        good = self.link("plain.dat", URLS[1])
        query = good.split("?", 1)[1]
        signature = query.split("&s=")[1]
        for target in HOSTILE_PATHS:
            with self.subTest(target=target):
                self.assertEqual(raw_status(self.edge.port, target + "?" + query), 403)
        log = self.read_log()
        for target in HOSTILE_PATHS:
            with self.subTest(target=target):
                reason = "signature does not match" if NAME_RULE.match(link_name(target)) else "malformed link"
                if self.edge.error_log is None:
                    line = "trailurl: 403 %s %s" % (reason, logged_path(target))
                else:
                    line = 'trailurl: 403 %s, client: 127.0.0.1, uri: "%s"' % (reason, logged_path(target))
                self.assertEqual(len([entry for entry in log.splitlines() if entry.endswith(line)]), 1, line)
        # Every line that tells of them is one of the server's own.
        own = (re.compile(r"^trailurl: 403 ") if self.edge.error_log is None else
               re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[info\] \d+#\d+: \*\d+ trailurl: 403 "))
        told = [entry for entry in log.splitlines() if "forged" in entry]
        self.assertEqual(len(told), len(HOSTILE_PATHS), told)
        self.assertEqual([entry for entry in told if not own.match(entry)], [])
        self.assertFalse([entry for entry in told if signature in entry or "4711" in entry])

    def read_log(self):
        """The server's log so far: the module's error log, the Worker's
        standard error."""
        if self.edge.error_log is None:
            return self.edge.stderr()
        with open(self.edge.error_log, encoding="latin-1") as f:
            return f.read()

    def test_the_address_is_decoded_as_a_web_form(self):
        # The link's u as a client may send it: '+' for a blank, hex digits
        # in either case, UTF-8 and bytes that are none (U+FFFD), a '%' that
        # starts no escape. Each must verify (signed for the decoded
        # address): then the tail takes it or the address is refused.
        name = "plain.dat"
        cases = [
            ("https%3A%2F%2Fwww.example.com%2Fa+b", "https://www.example.com/a b"),
            ("https%3a%2f%2fwww.example.com%2f%7e", "https://www.example.com/~"),
            ("https://www.example.com/%C3%A9", "https://www.example.com/\u00e9"),
            ("https://www.example.com/%FF%C3", "https://www.example.com/\ufffd\ufffd"),
            ("https://www.example.com/%E2%82x", "https://www.example.com/\ufffdx"),
            ("https://www.example.com/%zz%4", "https://www.example.com/%zz%4"),
            ("https://www.example.com/?a=1%26b", "https://www.example.com/?a=1&b"),
        ]
        for raw, url in cases:
            with self.subTest(raw=raw):
                # Signed as it stands: some of these the tail refuses.
                path, query = unchecked_link(self.secret_file, name, url).split("?")
                fields = dict(part.split("=", 1) for part in query.split("&"))
                reply = curl("%s%s?e=%s&u=%s&s=%s" % (self.edge.base, path, fields["e"], raw, fields["s"]))
                if self.tool.run("tail", os.path.join(self.origin, name), url).code == 0:
                    self.assertCopy(reply, self.copy(name, url)[0], name)
                else:
                    refused(self, reply, 400, "address refused")
        # Signed for a '+' and sent as one, it is read as a blank: the
        # signature does not match.
        path, query = self.link(name, "https://www.example.com/a+b")[len(self.edge.base):].split("?")
        fields = dict(part.split("=", 1) for part in query.split("&"))
        reply = curl("%s%s?e=%s&u=%s&s=%s" % (self.edge.base, path, fields["e"], "https://www.example.com/a+b",
                                               fields["s"]))
        refused(self, reply, 403, "signature does not match")

    def test_addresses_that_the_tail_refuses_get_400(self):
        for url in ("https://www.example.com/buy now", "https://www.example.com/" + "x" * 236,
                    "ftp://www.example.com/", 'https://www.example.com/"', "https://www.example.com/" + "x" * 5000):
            with self.subTest(url=url[:80]):
                refused(self, curl(self.edge.base + unchecked_link(self.secret_file, "plain.dat", url)), 400,
                        "address refused")

    def test_missing_template_is_404_and_a_file_that_is_none_an_error(self):
        refused(self, curl(self.link("nothing-here.dat", URLS[0])), 404, ANSWERS[SERVER]["no such template"])
        refused(self, curl(self.link("stamped.dat", URLS[0])), *ANSWERS[SERVER]["not a template"])

    def test_other_methods_get_405(self):
        link = self.link("plain.dat", URLS[0])
        for method in ("POST", "PUT", "DELETE", "OPTIONS"):
            with self.subTest(method=method):
                reply = curl(link, "-X", method)
                refused(self, reply, 405, "method not allowed")
                self.assertEqual(reply.headers.get("allow"), "GET, HEAD")
