#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Reads a JUnit file with junitparser, as CI servers' readers do, and prints what it found as
JSON: each suite's counts and each case's result. Exit 3 when junitparser is not installed."""
import json
import sys

try:
    from junitparser import JUnitXml, Error, Failure, Skipped
except ImportError:
    sys.exit(3)

xml = JUnitXml.fromfile(sys.argv[1])
suites = []
for suite in xml:
    cases = []
    for case in suite:
        kinds = [("error" if isinstance(r, Error) else "failure" if isinstance(r, Failure)
                  else "skipped" if isinstance(r, Skipped) else "other", r.type or "")
                 for r in case.result]
        cases.append({"classname": case.classname, "name": case.name,
                      "results": [k for k, _ in kinds], "types": [t for _, t in kinds],
                      "system_out": case.system_out or ""})
    suites.append({"name": suite.name, "tests": suite.tests, "failures": suite.failures,
                   "errors": suite.errors, "skipped": suite.skipped, "cases": cases})
print(json.dumps({"tests": xml.tests, "failures": xml.failures, "errors": xml.errors,
                  "suites": suites}))
