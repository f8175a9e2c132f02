"""The links of released pages: every relative link of a package's Markdown
pages must lead to a file of the same package, and an anchor to a heading
(or an <a id>) of the page it names. Shared by the release suite, which
checks the packages themselves, and the Linux suite, which checks what the
build installs into the Windows package."""

import os
import re

FENCE = re.compile(r"^```.*?^```$", re.M | re.S)


def anchors(page):
    """The anchors of a Markdown page: its headings as GitHub makes them
    (lower case, punctuation dropped, blanks to hyphens) and its <a id>s."""
    names = re.findall(r'<a id="([^"]+)"', page)
    for heading in re.findall(r"^#+ +(.+?) *$", FENCE.sub("", page), re.M):
        names.append(re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-"))
    return set(names)


def broken_links(files):
    """The relative links of `files` (a package's files: name -> bytes; the
    pages are its .md files) that lead to no file of the package, or to no
    anchor of the page they name: "PAGE: TARGET" each."""
    broken = []
    for name, data in sorted(files.items()):
        if not name.endswith(".md"):
            continue
        text = FENCE.sub("", data.decode())
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target):
                continue  # an address on the web
            path, _, anchor = target.partition("#")
            page = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
            if page not in files:
                broken.append("%s: %s" % (name, target))
            elif anchor and page.endswith(".md") and anchor not in anchors(files[page].decode()):
                broken.append("%s: %s" % (name, target))
    return broken


def folder_files(folder):
    """A folder's files: name (relative, with /) -> bytes."""
    files = {}
    for top, _, names in os.walk(folder):
        for n in names:
            with open(os.path.join(top, n), "rb") as f:
                files[os.path.relpath(os.path.join(top, n), folder)] = f.read()
    return files
