#!/usr/bin/env python3
"""Writes /etc/default/tandrel from the README's Settings table: every TANDREL_*
variable, commented out, with its meaning and its default, so the table stays the one
list of settings."""
import re
import sys
import textwrap

HEAD = """\
# Settings of the tandrel service, read by systemd (EnvironmentFile= of tandrel.service).
# Every variable is shown with its default; remove the "#" to change one, then
#   systemctl restart tandrel
# Lines are VARIABLE=value with no spaces around "=" and no shell syntax.

# Command-line options of the server: -log debug|info|warn|error (none: no trace lines).
DAEMON_ARGS=
"""


def plain(cell):
    return re.sub(r"`([^`]*)`", r"\1", cell).strip()


def default_value(cell):
    cell = cell.strip()
    if cell == "empty":
        return ""
    whole = re.fullmatch(r"`([^`]*)`", cell)
    return whole.group(1) if whole else None


def main():
    readme = open(sys.argv[1], encoding="utf-8").read()
    section = readme.split("## Settings", 1)[1]
    out = [HEAD]
    for line in section.splitlines():
        row = re.match(r"\|\s*`(TANDREL_[A-Z0-9_]+)`\s*\|(.*?)\|(.*)\|\s*$", line)
        if not row:
            continue
        name, default, meaning = row.group(1), row.group(2), row.group(3)
        value = default_value(default)
        comment = plain(meaning)
        if value is None:
            comment += " (default: " + plain(default) + ")"
            value = ""
        out.append("")
        out.extend("# " + part for part in textwrap.wrap(comment, 86))
        out.append("#" + name + "=" + value)
    print("\n".join(out))


main()
