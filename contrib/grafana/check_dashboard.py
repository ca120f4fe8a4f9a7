#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the dashboard where Grafana itself is not at hand.

    check_dashboard.py rules DASHBOARD TESTS   promtool accepts the generated rules, and TESTS
                                               (promtool unit tests) evaluates every one of them
    check_dashboard.py names DASHBOARD README  every metric a query reads is in README's tables,
                                               and every query asks the data source variable

Exits 77 (a skip for ctest) when promtool is missing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

# A check run from the source tree leaves nothing in it.
sys.dont_write_bytecode = True
import dashboard_rules  # noqa: E402

SKIP = 77

_KEYWORDS = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left",
             "group_right", "offset", "bool", "inf", "nan", "atan2"}


def metric_names(expression):
    """The metric names an expression selects: what is left once strings, label matchers,
    ranges, label lists, functions and keywords are taken out."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|`[^`]*`', '""', expression)
    text = re.sub(r"\{[^}]*\}", " ", text)
    text = re.sub(r"\[[^\]]*\]", " ", text)
    text = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    names = set()
    for match in re.finditer(r"(?<![\w.:])[A-Za-z_:][\w:]*", text):
        rest = text[match.end():].lstrip()
        if match.group() not in _KEYWORDS and not rest.startswith("("):
            names.add(match.group())
    return names


def scheme_names(readme):
    """Every metric name written out in the first column of a README table."""
    names = set()
    for line in readme.splitlines():
        if line.startswith("|"):
            first = line.split("|")[1]
            names.update(re.findall(r"`([A-Za-z_:][\w:]*)[^`]*`", first))
    return {name for name in names if not name.startswith("_")}


def check_names(dashboard, readme):
    known = scheme_names(readme)
    failures = []
    expressions = [(title, expression)
                   for _, expression, title in dashboard_rules.rules(dashboard)]
    expressions += [("variable query", query)
                    for query in dashboard_rules.variable_queries(dashboard)]
    used = set()
    for title, expression in expressions:
        names = metric_names(expression)
        if not names:
            failures.append(f"{title}: no metric found in {expression!r}")
        for name in sorted(names - known):
            failures.append(f"{title}: {name} is not in the README's metric table")
        used |= names
    print(f"metrics the dashboard reads: {', '.join(sorted(used))}")
    return failures


def check_data_source(dashboard):
    """Every query goes to the dashboard's Prometheus data source variable: a data source named
    outright exists only in the Grafana it was exported from."""
    failures = []
    if not isinstance(dashboard.get("schemaVersion"), int):
        failures.append("schemaVersion is not pinned")
    variables = dashboard.get("templating", {}).get("list", ())
    sources = [v["name"] for v in variables
               if v.get("type") == "datasource" and v.get("query") == "prometheus"]
    if len(sources) != 1:
        return failures + [f"want one Prometheus data source variable, found {sources}"]
    wanted = {"type": "prometheus", "uid": "${" + sources[0] + "}"}
    users = [(f"panel {p.get('title')!r}", p) for p in dashboard_rules.panels(dashboard)
             if p.get("targets")]
    users += [(f"panel {p.get('title')!r} target {t.get('refId')}", t)
              for p in dashboard_rules.panels(dashboard) for t in p.get("targets", ())]
    users += [(f"variable {v['name']}", v) for v in variables if v.get("type") == "query"]
    for what, user in users:
        if user.get("datasource") != wanted:
            failures.append(f"{what}: data source {user.get('datasource')!r}, not {wanted!r}")
    return failures


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    sys.stdout.write(f"$ {' '.join(command)}\n{result.stdout}{result.stderr}")
    return result.returncode


def check_rules(dashboard, source, tests_path):
    promtool = shutil.which("promtool")
    if promtool is None:
        print("promtool is not installed (Debian: prometheus); skipped")
        sys.exit(SKIP)
    with open(tests_path, encoding="utf-8") as handle:
        tests = handle.read()
    # The rules a test evaluates, by the name in its expression.
    tested = set(re.findall(r"^\s*-\s*expr:\s*['\"]?([\w:]+)", tests, re.MULTILINE))
    failures = [f"no test evaluates {record} ({title})"
                for record, _, title in dashboard_rules.rules(dashboard) if record not in tested]
    with tempfile.TemporaryDirectory() as directory:
        # The tests name their rules file relative to themselves.
        rules_path = os.path.join(directory, "dashboard-rules.yml")
        with open(rules_path, "w", encoding="utf-8") as handle:
            handle.write(dashboard_rules.rules_text(dashboard, source))
        shutil.copy(tests_path, directory)
        if run([promtool, "check", "rules", rules_path]) != 0:
            failures.append("promtool check rules failed")
        elif run([promtool, "test", "rules",
                  os.path.join(directory, os.path.basename(tests_path))]) != 0:
            failures.append("promtool test rules failed")
    return failures


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("rules", "names"):
        sys.exit(__doc__)
    mode, dashboard_path, other = sys.argv[1:]
    with open(dashboard_path, encoding="utf-8") as handle:
        dashboard = dashboard_rules.json.load(handle)
    if mode == "rules":
        failures = check_rules(dashboard, os.path.basename(dashboard_path), other)
    else:
        with open(other, encoding="utf-8") as handle:
            failures = check_names(dashboard, handle.read()) + check_data_source(dashboard)
    for failure in failures:
        print(f"FAILED: {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
