#!/usr/bin/env python3
"""Checks the shape of the component folders and the guide's list of READMEs.

  check_shape.py [ROOT]      (ROOT: the repository, by default this script's parent)

Prints one line per fault and exits 1 when there is one, 0 otherwise.

A component folder is a folder under receiver/, processor/, exporter/,
extension/, connector/ or tests/components/ (not inside an `internal/` or
`testdata/` folder) whose CMakeLists.txt calls quarnel_add_component, or a
folder directly under one of the kinds' folders named after its kind
(`...receiver`, `...processor`, `...exporter`, `...extension`,
`...connector`).
Every other folder there is a helper (receiverhelper, extensionauth,
storage ...) and is not checked. A component folder has:
  config.h      its configuration record
  config.cc     when config.h declares a function it does not define
  factory.h     declaring NewFactory
  factory.cc
  README.md
  metadata.py   when it has an internal/metadata/ folder (the generated
                metric definitions and gates)
Every README.md of the repository is linked from docs/design.md's section
"Where the details are".
"""
import os
import re
import subprocess
import sys

KINDS = ("receiver", "processor", "exporter", "extension", "connector")
# Component folders whose internal/metadata is still written by hand; a
# folder leaves this list when its metadata.py arrives.
GUIDE = "docs/design.md"
SECTION = "## Where the details are"


def files_of(root):
    """The repository's files, relative to root: git's tracked and untracked
    files that it does not ignore, or every file below root outside git."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, text=True, check=True).stdout
        if subprocess.run(["git", "-C", root, "rev-parse", "--show-prefix"], capture_output=True, text=True,
                          check=True).stdout.strip() == "":
            return [f for f in out.splitlines() if os.path.exists(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if x != ".git" and not x.startswith("build")]
        found += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return found


def component_folders(root, files):
    folders = set()
    for f in files:
        parts = f.split("/")
        if parts[0] not in KINDS and parts[:2] != ["tests", "components"]:
            continue
        if "internal" in parts[:-1] or "testdata" in parts[:-1]:
            continue
        d = "/".join(parts[:-1])
        if parts[-1] == "CMakeLists.txt" and len(parts) > 2:
            with open(os.path.join(root, f)) as fh:
                if re.search(r"^\s*quarnel_add_component\(", fh.read(), re.M):
                    folders.add(d)
        if len(parts) >= 3 and parts[0] in KINDS and parts[1].endswith(parts[0]):
            folders.add("/".join(parts[:2]))
    return sorted(folders)


def out_of_line_declarations(text):
    """Functions config.h declares without a body, at namespace or class
    scope."""
    text = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    text = re.sub(r"^\s*#[^\n]*", "", text, flags=re.M)
    found, stack, stmt = [], [], ""
    for ch in text:
        if ch == "{":
            head = stmt.strip()
            stack.append("scope" if re.match(r"^(namespace|struct|class|union)\b", head) or
                         re.match(r"^(template\s*<.*>\s*)?(struct|class)\b", head, re.S) else "body")
            stmt = ""
        elif ch == "}":
            if stack:
                stack.pop()
            stmt = ""
        elif ch == ";":
            s = " ".join(stmt.split())
            if "body" not in stack and re.search(r"\w\s*\(.*\)\s*(const)?\s*(override)?$", s) and \
                    not re.match(r"^(using|typedef|friend|return)\b", s) and "=" not in s:
                found.append(s)
            stmt = ""
        else:
            stmt += ch
    return found


def shape_faults(root, folder):
    def has(name):
        return os.path.isfile(os.path.join(root, folder, name))

    faults = []
    for name, what in (("config.h", "its configuration record"), ("factory.h", "the factory's declarations"),
                       ("factory.cc", "the factory"), ("README.md", "what it does, where to start reading")):
        if not has(name):
            faults.append(f"{folder}: no {name} ({what})")
    if has("config.h") and not has("config.cc"):
        with open(os.path.join(root, folder, "config.h")) as fh:
            decls = out_of_line_declarations(fh.read())
        if decls:
            faults.append(f"{folder}: no config.cc, but config.h declares {decls[0]}")
    if has("factory.h"):
        with open(os.path.join(root, folder, "factory.h")) as fh:
            if not re.search(r"\bNewFactory\s*\(", fh.read()):
                faults.append(f"{folder}: factory.h declares no NewFactory")
    if os.path.isdir(os.path.join(root, folder, "internal", "metadata")) and not has("metadata.py"):
        faults.append(f"{folder}: internal/metadata without metadata.py (the generated definitions' table)")
    return faults


def readme_faults(root, files):
    path = os.path.join(root, GUIDE)
    if not os.path.isfile(path):
        return [f"{GUIDE}: missing"]
    with open(path) as fh:
        guide = fh.read()
    start = guide.find("\n" + SECTION + "\n")
    if start < 0:
        return [f"{GUIDE}: no section {SECTION!r}"]
    end = guide.find("\n## ", start + 1)
    section = guide[start:end if end >= 0 else len(guide)]
    listed = set()
    for target in re.findall(r"\]\(([^)#]+)\)", section):
        listed.add(os.path.normpath(os.path.join(os.path.dirname(GUIDE), target)))
    return [f"{f}: not listed in {GUIDE}, {SECTION[3:]!r}" for f in sorted(files)
            if os.path.basename(f) == "README.md" and os.path.normpath(f) not in listed]


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    files = files_of(root)
    faults = []
    for folder in component_folders(root, files):
        faults += shape_faults(root, folder)
    faults += readme_faults(root, files)
    for f in faults:
        print(f"shape: {f}")
    if faults:
        print(f"lint: {len(faults)} component folders or READMEs out of shape (rules: docs/design.md, "
              "\"Adding a component\")")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
