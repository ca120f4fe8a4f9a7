#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The manual pages against the programs and against groff.

    man_pages_check.py options TOOL PAGE   every option TOOL --help lists has an entry in the
                                           OPTIONS section of PAGE, and every entry there is
                                           an option of --help
    man_pages_check.py render BUILD_DIR    the pages BUILD_DIR installs, .so links included,
                                           render with man -l without a warning from groff
"""
import os
import re
import subprocess
import sys
import tempfile

LONG = r"(?<![\w-])--[a-z0-9][a-z0-9-]*"
SHORT = r"(?<![\w-])-[A-Za-z0-9](?![\w-])"


def help_options(tool):
    text = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True).stdout
    options = set()
    # Option lines start with a short option, or a long one indented to the long-option column;
    # descriptions are indented further and may name options of other tools.
    for line in text.splitlines():
        match = re.match(r"^ {1,6}(-[A-Za-z0-9], )?(--[a-z0-9][a-z0-9-]*)", line)
        if match:
            options.add(match.group(2))
            if match.group(1):
                options.add(match.group(1)[:2])
    return options


def plain(roff):
    text = roff.replace("\\-", "-").replace("\\(dq", '"')
    text = re.sub(r"\\f(\[[^]]*\]|.)", "", text)
    text = re.sub(r"^\.[A-Z]{1,2} ", "", text)
    return text.replace('"', " ")


def page_options(page):
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    options = set()
    in_options = False
    for index, line in enumerate(lines):
        if line.startswith(".SH "):
            in_options = line.strip() == ".SH OPTIONS"
            continue
        # An entry is the line after .TP (and any .TQ heading after it).
        if in_options and line.startswith((".TP", ".TQ")) and index + 1 < len(lines):
            heading = plain(lines[index + 1])
            options.update(re.findall(LONG, heading))
            options.update(re.findall(SHORT, heading))
    return options


def check_options(tool, page):
    listed = help_options(tool)
    documented = page_options(page)
    name = os.path.basename(tool)
    failures = []
    if len(listed) < 4:
        failures.append(f"{name} --help: only {sorted(listed)} found; has its layout changed?")
    for option in sorted(listed - documented):
        failures.append(f"{name} --help lists {option}, but {os.path.basename(page)} "
                        "has no OPTIONS entry for it")
    for option in sorted(documented - listed):
        failures.append(f"{os.path.basename(page)} documents {option}, "
                        f"which {name} --help does not list")
    return failures


def check_render(build):
    failures = []
    with tempfile.TemporaryDirectory(prefix="z2_man_") as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)
        man_dir = os.path.join(prefix, "share", "man")
        pages = sorted(os.path.join(d, f) for d, _, names in os.walk(man_dir) for f in names)
        sections = {".3"} | ({".1"} if os.path.exists(os.path.join(build, "tools")) else set())
        for section in sorted(sections):
            if not any(p.endswith(section) for p in pages):
                failures.append(f"no page of section {section[1:]} installed: {pages}")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="1")
        for page in pages:
            # From the top of the tree, so that a ".so man3/..." link resolves as man does it.
            run = subprocess.run(["man", "--warnings=w", "-l", page], cwd=man_dir, env=env,
                                 capture_output=True, text=True)
            relative = os.path.relpath(page, man_dir)
            if run.returncode != 0 or run.stderr.strip():
                failures.append(f"{relative}: exit {run.returncode}\n{run.stderr.rstrip()}")
            elif len(run.stdout.splitlines()) < 10:
                failures.append(f"{relative}: rendered only {len(run.stdout.splitlines())} lines")
        print(f"{len(pages)} pages rendered")
    return failures


def main():
    if sys.argv[1] == "options":
        failures = check_options(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "render":
        failures = check_render(sys.argv[2])
    else:
        print(__doc__)
        return 2
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
