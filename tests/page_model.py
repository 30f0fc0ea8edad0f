"""The host-page insertion as plain Python, for checking the installer against."""

import io


def with_code_after_first_match(lines, code, target):
    """`lines` with `code` after the first line holding `target`, that line's
    own line feed dropped, and whether a line held it."""
    out, found = [], False
    for line in lines:
        out.append(line)
        if target in line and not found:
            if line.endswith("\n"):
                out[-1] = line.rstrip("\n")
            out.append(code)
            found = True
    return out, found


def insert_after_first_match(text: str, code: str, target: str):
    """`text` (line ends as read in text mode) with `code` after the first line
    holding `target`, that line's own line feed dropped; None when no line holds it."""
    out, found = with_code_after_first_match(io.StringIO(text, newline=None).readlines(), code,
                                             target)
    return "".join(out) if found else None
