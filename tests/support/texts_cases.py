"""The box's texts in the vendor's languages: a good texts file for the
suites that show each language's box, and the table of texts that are
refused. The tool's suites (launcher_cases.py) give each refused file to
`trailurl-tool launcher --texts` and expect the line and the reason; the
launcher's suites (Linux and Wine redirect) write the same texts straight
into a launcher's block, where the case has a block form, and expect no
box."""

# The languages of the suites that show the box, with the text each shows
# for a purchase host; "sw" (Swahili) has no entry and gets the fallback.
GOOD = [
    ("en", "Buy the full version", "You will now be taken to {host} to buy the full version."),
    ("fr", "Acheter la version compl\u00e8te",
     "Vous allez \u00eatre redirig\u00e9 vers {host} pour acheter la version compl\u00e8te."),
    ("ja", "\u88fd\u54c1\u7248\u306e\u8cfc\u5165",
     "\u88fd\u54c1\u7248\u3092\u8cfc\u5165\u3059\u308b\u305f\u3081\u306b {host} \u306b\u79fb\u52d5\u3057\u307e\u3059\u3002"),
    ("ar", "\u0634\u0631\u0627\u0621 \u0627\u0644\u0646\u0633\u062e\u0629 \u0627\u0644\u0643\u0627\u0645\u0644\u0629",
     "\u0633\u064a\u062a\u0645 \u0646\u0642\u0644\u0643 \u0627\u0644\u0622\u0646 \u0625\u0644\u0649 {host} "
     "\u0644\u0634\u0631\u0627\u0621 \u0627\u0644\u0646\u0633\u062e\u0629 \u0627\u0644\u0643\u0627\u0645\u0644\u0629."),
    ("he", "\u05e8\u05db\u05d9\u05e9\u05ea \u05d4\u05d2\u05e8\u05e1\u05d4 \u05d4\u05de\u05dc\u05d0\u05d4",
     "\u05db\u05e2\u05ea \u05ea\u05d5\u05e2\u05d1\u05e8\u05d5 \u05dc\u05be{host} \u05db\u05d3\u05d9 "
     "\u05dc\u05e8\u05db\u05d5\u05e9 \u05d0\u05ea \u05d4\u05d2\u05e8\u05e1\u05d4 \u05d4\u05de\u05dc\u05d0\u05d4."),
    ("de", "Vollversion kaufen", "Sie gelangen jetzt zu {host}, um die Vollversion zu kaufen."),
]
GOOD_FALLBACK = "en"
RIGHT_TO_LEFT = ("ar", "he", "fa")  # of the languages the suites run in
# The user's languages the suites run in: each of GOOD, and one without an
# entry.
USER_LANGUAGES = [code for code, _, _ in GOOD] + ["sw"]


LRM, RLM, LRE, PDF = "\u200e", "\u200f", "\u202a", "\u202c"


def marked(host, right_to_left):
    """`host` as a vendor's box names it: embedded left to right between two
    marks of the text's own direction."""
    mark = RLM if right_to_left else LRM
    return mark + LRE + host + PDF + mark


def shown(code, host, entries=GOOD):
    """(caption, text) that the box shows for the user's language `code`
    from `entries`, whose first is the fallback unless they are GOOD."""
    fallback = GOOD_FALLBACK if entries is GOOD else entries[0][0]
    entries = {c: (caption, text) for c, caption, text in entries}
    code = code if code in entries else fallback
    caption, text = entries[code]
    return caption, text.replace("{host}", marked(host, code in RIGHT_TO_LEFT))


# Languages that share one primary language on Windows (0x1A, 0x14), each
# with a text of its own; the first is the fallback.
SHARED_PRIMARY = [
    ("en", "Buy", "Go to {host}."),
    ("hr", "Kupnja", "Idite na {host} (hr)."),
    ("sr", "Kupovina", "Idite na {host} (sr)."),
    ("bs", "Kupovina", "Idite na {host} (bs)."),
    ("nb", "Kjop", "Ga til {host} (nb)."),
    ("nn", "Kjop", "Gaa til {host} (nn)."),
    ("se", "Oastte", "Mana {host} (se)."),
]
# The user's locale and the entry it shows: the codes that Linux's locale
# names give, which Windows must give for the same languages. Each names
# its script where Serbian and Bosnian have two: Wine 8 gives the UI
# language 0x0409 (English) for sr_RS, sr_ME and bs_BA without one, and the
# LANGID of the script's locale with it (sr_RS@latin 0x241A).
SHARED_PRIMARY_LOCALES = [
    ("hr_HR.UTF-8", "hr"), ("hr_BA.UTF-8", "hr"),
    ("sr_RS.UTF-8@latin", "sr"), ("sr_RS.UTF-8@cyrillic", "sr"), ("sr_ME.UTF-8@latin", "sr"),
    ("sr_ME.UTF-8@cyrillic", "sr"), ("sr_BA.UTF-8@latin", "sr"), ("sr_BA.UTF-8@cyrillic", "sr"),
    ("bs_BA.UTF-8@latin", "bs"), ("bs_BA.UTF-8@cyrillic", "bs"),
    ("nb_NO.UTF-8", "nb"), ("nn_NO.UTF-8", "nn"),
    # Northern Sami has a two-letter code; Lule Sami, under the same primary
    # language on Windows, has none and gets the fallback.
    ("se_NO.UTF-8", "se"), ("smj_NO.UTF-8", "en"),
]

# Hosts whose order a bidirectional layout would change if nothing held
# them together: a digit-led first label, all-digit labels, an IP address.
BIDI_HOSTS = ["1-800-example.com", "163.example", "24.example.com", "192.0.2.1"]

# (name, language, caption, text) of texts that put the host beside what
# pulls it out of order: a letter mark of another direction, a right-to-left
# script, digits after it. The suites show each with each of BIDI_HOSTS and
# lay out what the box shows with libfribidi (bidi.py).
ALM, AR_TO, AR_BUY = "\u061c", "\u0625\u0644\u0649", "\u0644\u0634\u0631\u0627\u0621"
BIDI = [
    ("en_letter_mark_before", "en", "Buy", "Go to " + ALM + "{host} to buy the full version."),
    ("en_letter_mark_after", "en", "Buy", "Go to {host}" + ALM + " to buy."),
    ("en_right_to_left_marks", "en", "Buy", "Go to " + RLM + "{host}" + RLM + " to buy."),
    ("en_left_to_right_mark", "en", "Buy", "Go to " + LRM + "{host}, then buy."),
    ("en_host_first", "en", "Buy", "{host} sells the full version."),
    ("ar_good", *[e for e in GOOD if e[0] == "ar"][0]),
    ("ar_host_last", "ar", AR_BUY, AR_TO + " {host}"),
    ("ar_host_first", "ar", AR_BUY, "{host} " + AR_BUY + " 24"),
    ("ar_letter_mark_before", "ar", AR_BUY, AR_TO + " " + ALM + "{host} " + AR_BUY),
    ("ar_left_to_right_mark_after", "ar", AR_BUY, AR_TO + " {host}" + LRM + " " + AR_BUY),
    ("he_good", *[e for e in GOOD if e[0] == "he"][0]),
    ("he_host_then_digits", "he", "\u05e7\u05e0\u05d4", "\u05dc\u05da \u05dc\u05be{host} 24/7"),
    ("fa_host_between", "fa", "\u062e\u0631\u06cc\u062f",
     "\u0628\u0631\u0627\u06cc \u062e\u0631\u06cc\u062f \u0628\u0647 {host} \u0628\u0631\u0648\u06cc\u062f."),
    ("fa_letter_mark_after", "fa", "\u062e\u0631\u06cc\u062f", "\u0628\u0647 {host}" + ALM + "\u060c \u0628\u0631\u0648\u06cc\u062f"),
]


def texts_file(entries=GOOD, fallback=GOOD_FALLBACK):
    """A texts file for `entries`, as the vendor guide shows one."""
    lines = ["# The box's texts", "fallback = " + fallback]
    for code, caption, text in entries:
        lines += ["", "[%s]" % code, "caption = " + caption, "text = " + text]
    return ("\n".join(lines) + "\n").encode()


def _file(*lines):
    return b"".join((line.encode() if isinstance(line, str) else line) + b"\n" for line in lines)


_EN = ("en", "Buy the full version", "You will now be taken to {host} to buy the full version.")
_FR = ("fr", "Acheter", "Vers {host}.")


def _one(caption, text, code="en"):
    """A file with one section (its name on line 2, the caption on line 3,
    the text on line 4), and the same entry for a block."""
    code = code.encode() if isinstance(code, str) else code
    return _file("# one language", b"[" + code + b"]", b"caption = " + caption, b"text = " + text), \
        [(code, caption, text)]


def _text(text):
    return _one(b"Buy", text)


def _caption(caption):
    return _one(caption, b"Go to {host}.")


# Eight entries of 416 bytes: the eighth, on line 22, passes the room that
# a block of 3072 bytes leaves.
_LONG = "x" * 400 + " {host}"
_MANY = ["en", "fr", "de", "es", "it", "nl", "pt", "ja"]

# A dozen languages of ordinary length: GOOD's, and the same texts again
# under six more codes.
DOZEN = GOOD + [(code, caption, text) for code, (_, caption, text) in zip(["es", "it", "nl", "pt", "zh", "ko"], GOOD)]

# Texts whose full stop after {host} ends a sentence, in the scripts whose
# full stops host names also take as '.', and a fullwidth mark that is no
# part of a host name: the tool takes each as it is.
ACCEPTED = [
    ("ja", "\u8cfc\u5165", "\u8cfc\u5165\u306f {host}\u3002"),
    ("zh", "\u8d2d\u4e70", "\u8bf7\u524d\u5f80{host}\u3002\u8c22\u8c22"),
    ("ko", "\uad6c\ub9e4", "{host}\uff0e \uad6c\ub9e4"),
    ("en", "Buy", "Go to {host}\uff61"),
    ("fr", "Acheter", "Allez sur {host}\uff01"),
]

# (name, the texts file's bytes, the line, a piece of the reason, and the
# entries and fallback of the same texts in a block: None where the fault
# is the file's alone).
REFUSED = [
    ("text_not_utf8", *_text(b"Go to {host} \xc3("), 4, "not UTF-8"),
    ("caption_not_utf8", *_caption(b"Caf\xe9"), 3, "not UTF-8"),
    ("text_overlong_form", *_text(b"Go to {host} \xc0\xaf"), 4, "not UTF-8"),
    ("text_surrogate", *_text(b"Go to {host} \xed\xa0\x80"), 4, "not UTF-8"),
    ("text_tab", *_text(b"Go\tto {host}."), 4, "control character (U+0009)"),
    ("text_c1_control", *_text("Go to {host}\u0085".encode()), 4, "control character (U+0085)"),
    ("caption_escape", *_caption(b"Buy\x1b[31m"), 3, "control character (U+001B)"),
    ("text_embedding", *_text("\u202aGo to {host}.".encode()), 4, "bidirectional control (U+202A)"),
    ("text_override", *_text("Go to {host}\u202e.moc.elpmaxe".encode()), 4, "bidirectional control (U+202E)"),
    ("text_isolate", *_text("Go to \u2066{host}".encode()), 4, "bidirectional control (U+2066)"),
    ("text_pop_isolate", *_text("Go to {host}\u2069".encode()), 4, "bidirectional control (U+2069)"),
    ("caption_override", *_caption("\u202eBuy".encode()), 3, "bidirectional control (U+202E)"),
    ("text_line_separator", *_text("Go to {host}.\u2028Buy now.".encode()), 4, "line break (U+2028)"),
    ("text_paragraph_separator", *_text("Go to\u2029{host}.".encode()), 4, "line break (U+2029)"),
    ("caption_line_separator", *_caption("Buy\u2028now".encode()), 3, "line break (U+2028)"),
    ("host_under_another_domain", *_text(b"Go to {host}.evil.example now."), 4,
     "'.' at byte 13 of the text continues the host name"),
    ("host_with_a_label_before", *_text(b"Go to shop.{host} now."), 4,
     "'.' at byte 11 of the text continues the host name"),
    ("host_with_a_letter_before", *_text(b"Go to x{host}."), 4, "'x' at byte 7 of the text continues the host name"),
    ("host_with_a_digit_before", *_text(b"Call 1{host}."), 4, "'1' at byte 6 of the text continues the host name"),
    ("host_with_a_hyphen_before", *_text(b"Go to -{host}."), 4, "'-' at byte 7 of the text continues the host name"),
    ("host_with_a_hyphen_after", *_text(b"Go to {host}-shop."), 4,
     "'-' at byte 13 of the text continues the host name"),
    ("host_with_a_digit_after", *_text(b"Go to {host}9."), 4, "'9' at byte 13 of the text continues the host name"),
    ("host_with_a_digit_label_after", *_text(b"Go to {host}.24 now."), 4,
     "'.' at byte 13 of the text continues the host name"),
    ("host_under_another_domain_ideographic_stop", *_text("Go to {host}\u3002evil.example now.".encode()), 4,
     "'\u3002' (U+3002) at byte 13 of the text continues the host name"),
    ("host_with_a_label_before_fullwidth_stop", *_text("Go to shop\uff0e{host} now.".encode()), 4,
     "'\uff0e' (U+FF0E) at byte 11 of the text continues the host name"),
    ("host_with_a_digit_label_after_halfwidth_stop", *_text("Go to {host}\uff6124 now.".encode()), 4,
     "'\uff61' (U+FF61) at byte 13 of the text continues the host name"),
    ("host_with_a_fullwidth_letter_after", *_text("Go to {host}\uff45vil.example now.".encode()), 4,
     "'\uff45' (U+FF45) at byte 13 of the text continues the host name"),
    ("host_with_a_fullwidth_label_after", *_text("Go to {host}\u3002\uff45\uff58 now.".encode()), 4,
     "'\u3002' (U+3002) at byte 13 of the text continues the host name"),
    ("host_with_a_mark_then_a_label_after", *_text("Go to {host}\u200f.evil.example now.".encode()), 4,
     "'.' at byte 16 of the text continues the host name"),
    ("host_with_a_label_then_a_soft_hyphen_before", *_text("Go to shop.\u00ad{host} now.".encode()), 4,
     "'.' at byte 11 of the text continues the host name"),
    ("text_without_host", *_text(b"Go to our shop."), 4, "has no {host}"),
    ("text_host_in_capitals", *_text(b"Go to {HOST}."), 4, "has no {host}"),
    ("text_host_twice", *_text(b"Go to {host} or {host}."), 4, "{host} more than once"),
    ("text_other_placeholder", *_text(b"Go to {host} for {price}."), 4, "{host} is the only placeholder"),
    ("caption_placeholder", *_caption(b"Buy at {host}"), 3, "the caption takes no placeholder"),
    ("empty_caption", *_caption(b""), 3, "the caption is empty"),
    ("unknown_language", *_one(b"Buy", b"{host}", "xx"), 2, "unknown language code 'xx'"),
    ("no_longer_a_code", *_one(b"Buy", b"{host}", "iw"), 2, "unknown language code 'iw'"),
    ("language_in_capitals", *_one(b"Buy", b"{host}", b"EN"), 2, "unknown language code 'EN'"),
    ("language_and_region", _file("[en-US]", "caption = Buy", "text = {host}"), None, 1,
     "unknown language code 'en-US'"),
    ("same_section_twice", _file("[en]", "caption = Buy", "text = {host}", "[fr]", "caption = Acheter",
                                 "text = {host}", "[en]", "caption = Buy", "text = {host}"),
     [("en", "Buy", "{host}"), ("fr", "Acheter", "{host}"), ("en", "Buy", "{host}")], 7,
     "a second [en] section (the first is on line 1)"),
    ("no_caption", _file("[en]", "text = {host}"), [("en", b"", "{host}")], 1, "the [en] section has no caption"),
    ("no_text", _file("[en]", "caption = Buy"), [("en", "Buy", b"")], 1, "the [en] section has no text"),
    ("fallback_names_no_section", _file("fallback = de", "[en]", "caption = Buy", "text = {host}",
                                        "[fr]", "caption = Acheter", "text = {host}"),
     ([("en", "Buy", "{host}"), ("fr", "Acheter", "{host}")], 2), 1, "fallback = de names no section"),
    ("too_long_for_the_block", _file(*[line for code in _MANY for line in ("[%s]" % code, "caption = Buy",
                                                                          "text = " + _LONG)]),
     [(code, "Buy", _LONG) for code in _MANY], 22, "the texts up to [ja] take"),
    ("no_equals", _file("[en]", "caption Buy", "text = {host}"), None, 2, "neither a setting"),
    ("unknown_setting", _file("[en]", "caption = Buy", "text = {host}", "button = OK"), None, 4,
     "unknown setting 'button'"),
    ("fallback_after_a_section", _file("[en]", "caption = Buy", "text = {host}", "fallback = en"), None, 4,
     "fallback = comes before the first section"),
    ("caption_outside_a_section", _file("caption = Buy", "[en]", "text = {host}"), None, 1,
     "belongs in a [language] section"),
    ("second_text", _file("[en]", "caption = Buy", "text = {host}", "text = {host}!"), None, 4,
     "a second text in [en] (the first is on line 3)"),
    ("section_not_closed", _file("[en", "caption = Buy", "text = {host}"), None, 1, "must end in ']'"),
    ("comment_not_utf8", _file(b"# caf\xe9", "[en]", "caption = Buy", "text = {host}"), None, 1, "not UTF-8"),
    ("no_section", _file("# only a comment", "fallback = en"), None, None, "no [language] section"),
]


def refused():
    """(name, file bytes, line or None, reason piece) of every refused case."""
    return [(name, data, line, reason) for name, data, _, line, reason in REFUSED]


def refused_blocks():
    """(name, entries, fallback index) of the refused cases that a block can
    hold: what the launcher must show no box for."""
    cases = []
    for name, _, block, _, _ in REFUSED:
        if block is None:
            continue
        entries, fallback = block if isinstance(block, tuple) else (block, 0)
        cases.append((name, entries, fallback))
    return cases
