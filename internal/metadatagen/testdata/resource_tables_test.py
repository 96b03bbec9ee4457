#!/usr/bin/env python3
"""The generator on resource-attribute tables: the ones it refuses, with the
message that names the fault, and attributes taken from a shared table.

  resource_tables_test.py path/to/metadatagen.py
"""
import os
import subprocess
import sys
import tempfile

GEN = sys.argv[1]

SHARED = """ATTRIBUTES = {
    "cloud.provider": {"type": "string", "description": "The cloud provider."},
    "host.id": {"type": "string", "description": "The ID of the host."},
}
"""


def table(attrs, **extra):
    fields = {"kind": "resource_attributes", "type": "probe", "namespace": "quarnel::probe"}
    fields.update(extra)
    return "MEMBER = " + repr({**fields, "resource_attributes": attrs}) + "\n"


def run(text, shared=None):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "resource_attributes.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        args = [sys.executable, GEN, "--table", path, "--out", os.path.join(d, "out"), "--include", "probe",
                "--name", "probe/resource_attributes.py"]
        if shared is not None:
            spath = os.path.join(d, "shared.py")
            with open(spath, "w", encoding="utf-8") as f:
                f.write(shared)
            args += ["--shared", spath]
        p = subprocess.run(args, capture_output=True, text=True, check=False)
        docs = ""
        if p.returncode == 0:
            with open(os.path.join(d, "out", "documentation.md"), encoding="utf-8") as f:
                docs = f.read()
            with open(os.path.join(d, "out", "resource_attributes.h"), encoding="utf-8") as f:
                docs += f.read()
        return p.returncode, p.stderr, docs


S = {"type": "string", "enabled": True, "description": "An attribute."}

REFUSED = [
    ("keys out of order", table({"b.x": S, "a.x": S}), None, "resource_attributes not in key order"),
    ("unknown type", table({"a.x": {**S, "type": "float"}}), None, "resource attribute a.x: unknown type float"),
    ("no description", table({"a.x": {"type": "string", "enabled": True}}), None,
     "resource attribute a.x: no description"),
    ("no type, no shared table", table({"cloud.provider": {"enabled": True}}), None,
     "resource attribute cloud.provider: no type"),
    ("no type, not in the shared table", table({"a.x": {"enabled": True}}), SHARED, "resource attribute a.x: no type"),
    ("plain record neither defaults nor off", table({"a.x": S}, plain_record="none"), None,
     'plain_record is "defaults" or "off"'),
    ("one field name for two keys", table({"a.b": S, "a_b": S}), None,
     "two resource attributes with one field or setter name"),
]


def main():
    failures = []
    for name, text, shared, want in REFUSED:
        code, err, _ = run(text, shared)
        if code == 0 or want not in err:
            failures.append(f"{name}: exit {code}, stderr {err.strip()!r}, want {want!r}")
    # A shared attribute gives its type and description; the table's own
    # fields win over the shared ones.
    code, err, docs = run(table({"cloud.provider": {"enabled": False},
                                 "host.id": {"enabled": True, "description": "The host's own ID."}}), SHARED)
    want = ["| `cloud.provider` | string | no | The cloud provider. |",
            "| `host.id` | string | yes | The host's own ID. |"]
    if code != 0 or any(line not in docs for line in want):
        failures.append(f"shared attributes: exit {code}, stderr {err.strip()!r}, documentation {docs!r}")
    # The name parts written in capitals: the shared list, or the table's own.
    keys = {"cluster.uuid": S, "node.http.connections": S, "node.io.read": S, "os.cpu.usage": S}
    spellings = [
        ("shared capitals", {}, ["SetClusterUuid(", "SetNodeHttpConnections(", "SetNodeIORead(", "SetOsCPUUsage("]),
        ("table capitals", {"capitals": ["cpu", "http", "uuid"]},
         ["SetClusterUUID(", "SetNodeHTTPConnections(", "SetNodeIoRead(", "SetOsCPUUsage("]),
        ("table capitals and words", {"capitals": ["cpu"], "words": {"io": "IO"}},
         ["SetClusterUuid(", "SetNodeHttpConnections(", "SetNodeIORead(", "SetOsCPUUsage("]),
    ]
    for name, extra, want in spellings:
        code, err, out = run(table(keys, **extra))
        if code != 0 or any(setter not in out for setter in want):
            failures.append(f"{name}: exit {code}, stderr {err.strip()!r}, want setters {want}")
    cases = len(REFUSED) + 1 + len(spellings)
    for f in failures:
        print("FAIL", f)
    print(f"{cases - len(failures)} of {cases} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
