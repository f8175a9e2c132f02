"""The secret files of secret_cases.txt, which every reader of one must take
alike (format/secret.h): each case's bytes, and either the key they hold or
the reason a reader gives for refusing them."""

import collections
import os

Case = collections.namedtuple("Case", "name file key reason")

EMPTY = "the secret is empty (make one with: openssl rand -hex 32)"
NOT_PRINTABLE = "the secret must be printable ASCII (make one with: openssl rand -hex 32)"


def cases():
    """Case(name, file bytes, key bytes or None, reason or None), in the
    table's order; a reason that names a byte reads "at byte N: ..." with N
    counted from 1."""
    result = []
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "secret_cases.txt")) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            name, data, outcome, *numbers = line.split()
            data = b"" if data == "-" else bytes.fromhex(data)
            numbers = [int(n) for n in numbers]
            if outcome == "ok":
                result.append(Case(name, data, data[numbers[0]:numbers[0] + numbers[1]], None))
            elif outcome == "empty":
                result.append(Case(name, data, None, EMPTY))
            else:
                assert outcome == "not_printable", line
                result.append(Case(name, data, None, "at byte %d: %s" % (numbers[0] + 1, NOT_PRINTABLE)))
    return result


def taken():
    """The cases whose key every reader takes."""
    return [c for c in cases() if c.key is not None]


def refused():
    """The cases every reader refuses."""
    return [c for c in cases() if c.key is None]
