#!/usr/bin/env python3
"""The generator on tables of the "component" kind that it refuses, each with
the message that names the fault.

  component_tables_test.py path/to/metadatagen.py
"""
import os
import subprocess
import sys
import tempfile

GEN = sys.argv[1]
GATE = {"name": "One", "id": "probe.one", "stage": "alpha", "from_version": "v0.1.0", "description": "One."}
INSTRUMENT = {"description": "Items", "unit": "1", "instrument": "counter", "value": "int"}
GROUPS = [{"title": "Probe", "about": "The probe.", "meter": "quarnel/probe"}]


def table(**extra):
    fields = {"kind": "component", "type": "probe", "namespace": "quarnel::probe::metadata"}
    fields.update(extra)
    return "MEMBER = " + repr(fields) + "\n"


def run(text):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "metadata.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        p = subprocess.run([sys.executable, GEN, "--table", path, "--out", os.path.join(d, "out"), "--include",
                            "probe", "--name", "probe/metadata.py"], capture_output=True, text=True, check=False)
        return p.returncode, p.stderr.strip()


CASES = [
    ("telemetry without a scope", table(telemetry={"items": INSTRUMENT}),
     "probe/metadata.py: telemetry needs scope_name"),
    ("unknown stage", table(gates=[{**GATE, "stage": "gamma"}]),
     "probe/metadata.py: gate probe.one: unknown stage gamma"),
    ("gate without description", table(gates=[{**GATE, "description": ""}]),
     "probe/metadata.py: gate probe.one: no description"),
    ("gate given twice", table(gates=[GATE, {**GATE, "name": "Two"}]),
     "probe/metadata.py: gate probe.one: given twice"),
    ("gate accessor given twice", table(gates=[GATE, {**GATE, "id": "probe.two"}]),
     "probe/metadata.py: gate probe.two: given twice"),
    ("unknown instrument", table(scope_name="s", telemetry={"items": {**INSTRUMENT, "instrument": "meter"}}),
     "probe/metadata.py: telemetry items: unknown instrument meter/int"),
    ("no double up-down counter", table(scope_name="s", telemetry={"items": {**INSTRUMENT, "instrument":
                                                                            "updown_counter", "value": "double"}}),
     "probe/metadata.py: telemetry items: unknown instrument updown_counter/double"),
    ("instrument without unit", table(scope_name="s", telemetry={"items": {k: v for k, v in INSTRUMENT.items()
                                                                          if k != "unit"}}),
     "probe/metadata.py: telemetry items: no description or unit"),
    ("telemetry without page groups", table(scope_name="s", telemetry={"items": INSTRUMENT}),
     "probe/metadata.py: telemetry needs telemetry_groups"),
    ("page group without about", table(scope_name="s", telemetry={"items": INSTRUMENT},
                                       telemetry_groups=[{"title": "Probe", "meter": "m"}]),
     "probe/metadata.py: a telemetry group without title, about or meter"),
    ("page group without meter", table(scope_name="s", telemetry={"items": INSTRUMENT},
                                       telemetry_groups=[{"title": "Probe", "about": "The probe."}]),
     "probe/metadata.py: a telemetry group without title, about or meter"),
    ("instrument in an unknown group", table(scope_name="s", telemetry={"items": {**INSTRUMENT, "group": "Other"}},
                                             telemetry_groups=GROUPS),
     "probe/metadata.py: telemetry items: unknown group Other"),
    ("bounds of a counter", table(scope_name="s", telemetry={"items": {**INSTRUMENT, "bounds": [1, 2]}},
                                  telemetry_groups=GROUPS),
     "probe/metadata.py: telemetry items: bounds of an instrument that is no histogram"),
    ("instrument name given twice", table(scope_name="s", telemetry={"items": INSTRUMENT, "more": {
        **INSTRUMENT, "name": "items"}}, telemetry_groups=GROUPS),
     "probe/metadata.py: telemetry: an instrument name given twice"),
    ("builder without a scope", table(telemetry={"items": INSTRUMENT}, telemetry_groups=GROUPS),
     "probe/metadata.py: telemetry needs scope_name"),
]

failed = 0
for name, text, want in CASES:
    code, err = run(text)
    if code == 0 or err != want:
        print(f"FAIL {name}: exit {code}, {err!r}, want {want!r}")
        failed += 1
code, err = run(table(gates=[GATE], scope_name="s", telemetry={"items": INSTRUMENT}, telemetry_groups=GROUPS))
if code != 0:
    print(f"FAIL a sound table is refused: {err!r}")
    failed += 1
# Without a builder the scope may be left out (the member's code names its meter).
code, err = run(table(telemetry={"items": INSTRUMENT}, telemetry_groups=GROUPS, builder=False))
if code != 0:
    print(f"FAIL a table without builder or scope is refused: {err!r}")
    failed += 1
sys.exit(1 if failed else 0)
