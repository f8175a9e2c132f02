"""The table of answers to Range and If-Range (range_cases.txt), which the
unit tests of format/download.h read too, for the Python suites: each case
made concrete for a copy of n bytes with a tail of k bytes and its ETag."""

import os
import re
from collections import namedtuple

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "range_cases.txt")

# One case for one copy: the Range and If-Range fields (lists of values), and
# the answer: "whole", "unsatisfiable" or (first, last).
Case = namedtuple("Case", "name range if_range answer")

_TERM = re.compile(r"([+-]?)(\d*)([NK]?)")


def value(expression, n, k):
    """An expression of integers, N and K (2N: twice N) added and
    subtracted."""
    total, at = 0, 0
    while at < len(expression):
        m = _TERM.match(expression, at)
        sign, digits, symbol = m.groups()
        if not digits and not symbol or (at > 0 and not sign) or m.end() == at:
            raise ValueError("not an expression: " + expression)
        term = int(digits) if digits else 1
        if symbol:
            term *= n if symbol == "N" else k
        total += -term if sign == "-" else term
        at = m.end()
    return total


def _fields(column):
    if column == "-":
        return []
    values = re.findall(r'"((?:[^"\\]|\\.)*)"', column)
    if not values or re.sub(r'"((?:[^"\\]|\\.)*)"', "", column).strip():
        raise ValueError("not quoted fields: " + column)
    return [re.sub(r"\\(.)", lambda m: "\t" if m.group(1) == "t" else m.group(1), v) for v in values]


def rows():
    """(name, range fields, if-range fields, answer, weak answer), as the
    table words them."""
    found = []
    with open(TABLE, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            columns = [c.strip() for c in line.split(" | ")]
            if len(columns) != 5:
                raise ValueError("not five columns: " + line)
            name, range_column, if_range_column, answer, weak = columns
            found.append((name, _fields(range_column), _fields(if_range_column), answer, weak))
    return found


def cases(n, k, etag, other_etag, weak=False):
    """The cases for a copy of n bytes, a tail of k, the copy's ETag (weak:
    it is weak) and another copy's."""
    def expand(field):
        def put(m):
            inside = m.group(1)
            if inside == "E":
                return etag
            if inside == "F":
                return other_etag
            number = value(inside, n, k)
            if number < 0:
                raise ValueError("a copy too small for the table: " + inside)
            return str(number)
        return re.sub(r"\{([^}]*)\}", put, field)

    made = []
    for name, range_fields, if_range_fields, answer, weak_answer in rows():
        wording = weak_answer if weak and weak_answer != "=" else answer
        if wording not in ("whole", "unsatisfiable"):
            first, last = (value(e, n, k) for e in wording.split())
            wording = (first, last)
        made.append(Case(name, [expand(f) for f in range_fields], [expand(f) for f in if_range_fields], wording))
    return made
