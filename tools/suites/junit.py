#!/usr/bin/env python3
"""JUnit XML for the suites (tools/suites/common.sh calls it; tools/test.sh counts from it).

  junit.py lines CLASS LOG CASES          appends LOG's "PASS name", "FAIL name", "SKIP name"
                                          (and "KNOWN-FAIL"/"FIXED") lines to the case file CASES
  junit.py suite SUITE DIR OUT P F S      writes OUT: every JUnit file in DIR, the case file
                                          DIR/cases.tsv, and, where they name fewer passed,
                                          failed or skipped tests than the suite counted (P F S:
                                          a build that failed, a runner that died before its
                                          summary, checks counted without a name), one case for
                                          each of those; prints OUT's "PASSED FAILED SKIPPED"
  junit.py fail OUT SUITE NAME MESSAGE    adds one failed case to OUT (written if missing)
  junit.py count OUT                      prints OUT's "PASSED FAILED SKIPPED"

A case counts as failed when it holds <failure>, <error> or <warning> (run-tests.php's WARN),
as skipped when it holds <skipped>, and as passed otherwise. A file that is not well-formed XML
is left out with a note on standard error: the suite's own counts then stand for it.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

FAILED_TAGS = ("failure", "error", "warning")
LINE = re.compile(r"^(PASS|FAIL|SKIP|KNOWN-FAIL|FIXED) (.*)$")
# Characters XML 1.0 cannot hold (terminal escapes in a log line, say).
NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f]")


def clean(text):
    return NOT_XML.sub("?", text)


def outcome(case):
    tags = {child.tag for child in case}
    if tags & set(FAILED_TAGS):
        return "failed"
    if "skipped" in tags or case.get("status") in ("notrun", "disabled"):
        return "skipped"
    return "passed"


def counts(cases):
    found = {"passed": 0, "failed": 0, "skipped": 0}
    for case in cases:
        found[outcome(case)] += 1
    return found


def new_case(classname, name, result, message=""):
    case = ET.Element("testcase", classname=clean(classname), name=clean(name))
    if result == "failed":
        ET.SubElement(case, "failure", message=clean(message) or "failed")
    elif result == "skipped":
        ET.SubElement(case, "skipped", message=clean(message))
    return case


def testsuite(name, cases):
    c = counts(cases)
    element = ET.Element("testsuite", name=name, tests=str(len(cases)),
                         failures=str(c["failed"]), skipped=str(c["skipped"]), errors="0")
    element.extend(cases)
    return element


def write(out, suite, suites):
    cases = [case for element in suites for case in element.iter("testcase")]
    c = counts(cases)
    root = ET.Element("testsuites", name=suite, tests=str(len(cases)),
                      failures=str(c["failed"]), skipped=str(c["skipped"]), errors="0")
    root.extend(suites)
    tmp = out + ".tmp"
    ET.ElementTree(root).write(tmp, encoding="utf-8", xml_declaration=True)
    os.replace(tmp, out)  # a reader never sees half a file
    return c


def read_suites(path):
    """The <testsuite> elements of a JUnit file (its root, or those under <testsuites>)."""
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError) as e:
        print(f"tallowcask: junit: left out {path}: {e}", file=sys.stderr)
        return []
    if root.tag == "testsuite":
        return [root]
    found = [s for s in root if s.tag == "testsuite"]
    return found or [testsuite(root.get("name", "cases"), list(root.iter("testcase")))]


def cases_from_tsv(path):
    cases = []
    if not os.path.exists(path):
        return cases
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 3:
                cases.append(new_case(fields[1], fields[2], fields[0], "\t".join(fields[3:])))
    return cases


def lines(classname, log, tsv):
    with open(log, encoding="utf-8", errors="replace") as f, open(tsv, "a", encoding="utf-8") as out:
        for line in f:
            m = LINE.match(line.rstrip("\n").replace("\t", " "))
            if not m:
                continue
            kind, name = m.groups()
            # The whole line names the case: a FAIL line's reason stays with it.
            result, message = {"PASS": ("passed", ""), "FAIL": ("failed", "failed"),
                               "SKIP": ("skipped", ""), "KNOWN-FAIL": ("skipped", "known to fail"),
                               "FIXED": ("skipped", "listed as known to fail, and passed")}[kind]
            out.write(f"{result}\t{classname}\t{name}\t{message}\n")


def suite(name, folder, out, wanted):
    suites = []
    if os.path.isdir(folder):
        for entry in sorted(os.listdir(folder)):
            if entry.endswith(".xml"):
                for element in read_suites(os.path.join(folder, entry)):
                    # ctest names its suite "(empty)" without a dashboard's build name.
                    if element.get("name") in (None, "", "(empty)"):
                        element.set("name", f"{name}.{entry[:-4]}")
                    suites.append(element)
        tsv_cases = cases_from_tsv(os.path.join(folder, "cases.tsv"))
        if tsv_cases:
            suites.append(testsuite(name, tsv_cases))
    named = counts([case for element in suites for case in element.iter("testcase")])
    extra = []
    for result, count in zip(("passed", "failed", "skipped"), wanted):
        missing = count - named[result]
        if missing < 0:
            print(f"tallowcask: junit: {name}: the files name {named[result]} {result}, "
                  f"the suite counted {count}", file=sys.stderr)
        for n in range(max(missing, 0)):
            message = {"failed": f"counted as failed by the suite, without a test's name: see {name}.log",
                       "skipped": f"counted as skipped by the suite: see the SKIP lines of {name}.log",
                       "passed": ""}[result]
            extra.append(new_case(name, f"{name}: {result} {n + 1} (counted, not named)", result, message))
    if extra:
        suites.append(testsuite(f"{name}.counted", extra))
    c = write(out, name, suites)
    print(c["passed"], c["failed"], c["skipped"])


def fail(out, name, case_name, message):
    suites = read_suites(out) if os.path.exists(out) else []
    suites.append(testsuite(f"{name}.runner", [new_case(name, case_name, "failed", message)]))
    write(out, name, suites)


def count(out):
    c = counts([case for element in read_suites(out) for case in element.iter("testcase")])
    print(c["passed"], c["failed"], c["skipped"])


def main(argv):
    if len(argv) == 5 and argv[1] == "lines":
        lines(argv[2], argv[3], argv[4])
    elif len(argv) == 8 and argv[1] == "suite":
        suite(argv[2], argv[3], argv[4], [int(x or 0) for x in argv[5:8]])
    elif len(argv) == 6 and argv[1] == "fail":
        fail(argv[2], argv[3], argv[4], argv[5])
    elif len(argv) == 3 and argv[1] == "count":
        if not os.path.exists(argv[2]):
            return 1
        count(argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
