#!/usr/bin/env python3
"""The generator on tables with events that it refuses, each with the
message that names the fault.

  events_tables_test.py path/to/metadatagen.py
"""
import os
import subprocess
import sys
import tempfile

GEN = sys.argv[1]
ATTRS = {"text": {"type": "string", "description": "A text."},
         "ratio": {"type": "double", "description": "A ratio."}}
METRIC = {"description": "Items", "unit": "1", "gauge": True, "value": "int", "enabled": True}
EVENT = {"description": "One.", "enabled": False, "attributes": ["text", "ratio"]}


def table(**extra):
    fields = {"type": "probe", "namespace": "quarnel::probe::metadata", "scope_name": "probe",
              "attributes": ATTRS, "metrics": {"probe.items": METRIC}}
    fields.update(extra)
    return "MEMBER = " + repr(fields) + "\n"


def run(text):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "metadata.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        p = subprocess.run([sys.executable, GEN, "--table", path, "--out", os.path.join(d, "out"), "--include",
                            "probe", "--name", "probe/metadata.py"], capture_output=True, text=True, check=False)
        out = {}
        if p.returncode == 0:
            for name in os.listdir(os.path.join(d, "out")):
                with open(os.path.join(d, "out", name), encoding="utf-8") as f:
                    out[name] = f.read()
        return p.returncode, p.stderr.strip(), out


CASES = [
    ("unknown attribute", table(events={"probe.one": {**EVENT, "attributes": ["text", "size"]}}),
     "probe/metadata.py: event probe.one: unknown attribute size"),
    ("attribute given twice", table(events={"probe.one": {**EVENT, "attributes": ["text", "text"]}}),
     "probe/metadata.py: event probe.one: attribute text given twice"),
    ("no description", table(events={"probe.one": {k: v for k, v in EVENT.items() if k != "description"}}),
     "probe/metadata.py: event probe.one: no description"),
    ("no enabled default", table(events={"probe.one": {k: v for k, v in EVENT.items() if k != "enabled"}}),
     "probe/metadata.py: event probe.one: no enabled"),
    ("two events of one identifier", table(events={"probe.one": EVENT, "probe_one": EVENT}),
     "probe/metadata.py: event probe_one: a second event of that identifier"),
    ("a double on a metric", table(metrics={"probe.items": {**METRIC, "attributes": ["ratio"]}}),
     "probe/metadata.py: metric probe.items: attribute ratio: a double is for events only"),
    ("a flag on a metric", table(attributes={**ATTRS, "flag": {"type": "bool", "description": "A flag."}},
                                 metrics={"probe.items": {**METRIC, "attributes": ["flag"]}}),
     "probe/metadata.py: metric probe.items: attribute flag: a bool is for events only"),
    ("a list on a metric", table(attributes={**ATTRS, "items": {"type": "slice", "description": "A list."}},
                                 metrics={"probe.items": {**METRIC, "attributes": ["items"]}}),
     "probe/metadata.py: metric probe.items: attribute items: a slice is for events only"),
    ("a list of fixed values", table(attributes={"items": {"type": "slice", "enum": ["a"], "description": "A list."}}),
     "probe/metadata.py: attribute items: an enumeration is a string"),
    ("unknown attribute type", table(attributes={"text": {"type": "text", "description": "A text."}}),
     "probe/metadata.py: attribute text: unknown type text"),
    ("a metric's attribute key with a space",
     table(metrics={"probe.items": {**METRIC, "attributes": ["text"]}},
           attributes={**ATTRS, "text": {"name": "the text", "type": "string", "description": "A text."}}),
     "probe/metadata.py: attribute key 'the text': empty or with a space"),
]

failed = 0
for name, text, want in CASES:
    code, err, _ = run(text)
    if code == 0 or err != want:
        print(f"FAIL {name}: exit {code}, {err!r}, want {want!r}")
        failed += 1
# A sound table: its events in name order, and a table without events has no
# logs side at all.
code, err, out = run(table(events={"probe.zeta": EVENT, "probe.alpha": {**EVENT, "attributes": []}}))
if code != 0:
    print(f"FAIL a sound table is refused: {err!r}")
    failed += 1
else:
    src = out["metadata.cc"]
    if "kEvents[] = {&kProbeAlphaEvent, &kProbeZetaEvent};" not in src:
        print("FAIL events not in name order")
        failed += 1
    if "| `probe.zeta` | One. | text, ratio | no |" not in out["documentation.md"]:
        print("FAIL the documentation does not list the event")
        failed += 1
code, err, out = run(table())
if code != 0 or "LogsBuilder" in out["metadata.h"] or "override_value" in out["metadata.h"]:
    print(f"FAIL a table without events: {err!r}")
    failed += 1
sys.exit(1 if failed else 0)
