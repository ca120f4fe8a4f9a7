#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns every panel query of a Grafana dashboard into a Prometheus recording rule.

    dashboard_rules.py zeva2_roz_ovudid.json > dashboard-rules.yml

Each target becomes the rule DASHBOARD_UID:PANEL_TITLE:REFID (in snake case), with the
dashboard's variables replaced as "All" would select them and Grafana's interval variables by
RATE_INTERVAL, so that promtool can check and evaluate exactly what a panel shows. The rules
also serve as recording rules for the same views.
"""

import argparse
import json
import re
import sys

# What $__rate_interval and $__interval stand for in the rules: the range Grafana picks for
# a 15 s scrape interval at a one-hour view. $__rate_interval is the larger of $__interval
# plus the scrape interval and four scrape intervals; at that view $__interval is a few
# seconds, so four scrapes win: 1m, which holds only four or five samples. The tests feed
# series 15 s apart, so that a query which needs more samples than that fails them.
RATE_INTERVAL = "1m"

_INTERVALS = ("__rate_interval", "__interval", "__range")


def panels(dashboard):
    """Every panel, those folded into rows included, in the dashboard's order."""
    for panel in dashboard.get("panels", ()):
        yield panel
        yield from panel.get("panels", ())


def variables(dashboard):
    """{name: the text a query gets for the variable at "All"}."""
    values = {name: RATE_INTERVAL for name in _INTERVALS}
    for variable in dashboard.get("templating", {}).get("list", ()):
        if variable.get("type") == "query":
            values[variable["name"]] = variable.get("allValue") or ".*"
    return values


def substitute(text, values):
    def replace(match):
        name = match.group(1) or match.group(2)
        if name not in values:
            raise ValueError(f"unknown variable ${name} in {text!r}")
        return values[name]

    return re.sub(r"\$\{(\w+)\}|\$(\w+)", replace, text)


def snake(text):
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_")


def rules(dashboard):
    """[(record name, expression, panel title)] for every target with an expression."""
    values = variables(dashboard)
    prefix = snake(dashboard["uid"])
    found = []
    for panel in panels(dashboard):
        for target in panel.get("targets", ()):
            if target.get("expr"):
                record = f"{prefix}:{snake(panel['title'])}:{snake(target['refId'])}"
                found.append((record, substitute(target["expr"], values), panel["title"]))
    records = [record for record, _, _ in found]
    duplicated = sorted({record for record in records if records.count(record) > 1})
    if duplicated:
        raise ValueError(f"two targets make the same rule: {', '.join(duplicated)}")
    return found


def variable_queries(dashboard):
    """The metric expressions that the query variables read (label_values(EXPR, LABEL))."""
    values = variables(dashboard)
    for variable in dashboard.get("templating", {}).get("list", ()):
        if variable.get("type") != "query":
            continue
        query = variable.get("query")
        text = query.get("query", "") if isinstance(query, dict) else query or ""
        match = re.fullmatch(r"\s*label_values\((.*),\s*\w+\s*\)\s*", text)
        if match is None:
            raise ValueError(
                f"variable {variable['name']}: not label_values(EXPR, LABEL): {text!r}")
        yield substitute(match.group(1), values)


def rules_text(dashboard, source):
    # JSON strings are valid YAML double-quoted scalars: no YAML library is needed.
    lines = [f"# Generated from {source} by dashboard_rules.py; edit the dashboard instead.",
             "groups:",
             f"  - name: {json.dumps(snake(dashboard['uid']))}",
             "    rules:"]
    for record, expression, title in rules(dashboard):
        lines += [f"      # {title}",
                  f"      - record: {record}",
                  f"        expr: {json.dumps(expression)}"]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dashboard", help="the dashboard's JSON file")
    parser.add_argument("-o", "--output", help="the rules file to write (default: stdout)")
    arguments = parser.parse_args()
    with open(arguments.dashboard, encoding="utf-8") as handle:
        dashboard = json.load(handle)
    text = rules_text(dashboard, arguments.dashboard.rsplit("/", 1)[-1])
    if arguments.output:
        with open(arguments.output, "w", encoding="utf-8") as handle:
            handle.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
