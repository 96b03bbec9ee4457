#!/usr/bin/env python3
"""Tests of check_shape.py: a small tree in the shape passes, each way of
leaving it fails naming the folder, and the repository itself passes."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_shape  # noqa: E402

GUIDE = """# Design guide

## Where the details are

- [receiver/fooreceiver/README.md](../receiver/fooreceiver/README.md): Foo.
- [receiver/inlinereceiver/README.md](../receiver/inlinereceiver/README.md): Inline.
- [processor/barprocessor/README.md](../processor/barprocessor/README.md): Bar.
- [extension/storage/filestorage/README.md](../extension/storage/filestorage/README.md): Files.

## Next section

- [lumbra/README.md](../lumbra/README.md): listed elsewhere, which does not count.
"""

COMPONENT = {
    "CMakeLists.txt": "quarnel_add_component(receiver_foo\n  SOURCES config.cc factory.cc)\n",
    "config.h": "#pragma once\nnamespace quarnel::foo {\nstruct Config {\n  int n = 0;\n"
                "  static cfgmap::FieldList<Config> Fields() { return {Field(\"n\", &Config::n)}; }\n"
                "  // \"n must not be negative\"\n  Error Validate() const;\n};\n}  // namespace quarnel::foo\n",
    "config.cc": "Error Config::Validate() const { return {}; }\n",
    "factory.h": "#pragma once\nstd::shared_ptr<xreceiver::Factory> NewFactory();\n",
    "factory.cc": "std::shared_ptr<xreceiver::Factory> NewFactory() { return nullptr; }\n",
    "README.md": "# foo receiver\n",
}


def tree():
    """The fixture: components of every sort in the shape, and helpers."""
    files = {"docs/design.md": GUIDE, "receiver/receiverhelper/obsreport.h": "#pragma once\n",
             "receiver/receiverhelper/CMakeLists.txt": "quarnel_add_sources(quarnel_receiver obsreport.cc)\n",
             "extension/storage/storage.h": "#pragma once\n",
             "extension/storage/CMakeLists.txt": "target_sources(quarnel_component PRIVATE storage.cc)\n"}
    for name, text in COMPONENT.items():
        files["receiver/fooreceiver/" + name] = text
        files["processor/barprocessor/" + name] = text
        files["extension/storage/filestorage/" + name] = text
    files["processor/barprocessor/metadata.py"] = "MEMBER = {}\n"
    files["processor/barprocessor/internal/metadata/metadata.h"] = "#pragma once\n"
    # A record defined in its header needs no config.cc; the folder is a
    # component by its name alone (no quarnel_add_component).
    for name in ("config.h", "factory.h", "factory.cc", "README.md"):
        files["receiver/inlinereceiver/" + name] = COMPONENT[name]
    files["receiver/inlinereceiver/config.h"] = (
        "#pragma once\nstruct Config {\n  static cfgmap::FieldList<Config> Fields() {\n"
        "    return {cfgmap::Field(\",squash\", &Config::input, \"Config\")};\n  }\n};\n")
    return files


def remove(path):
    return lambda files: files.pop(path)


def put(path, text):
    return lambda files: files.__setitem__(path, text)


# Each way out of the shape, and the line that must name it.
CASES = [
    ("no configuration header", remove("receiver/fooreceiver/config.h"), "receiver/fooreceiver: no config.h"),
    ("no factory header", remove("receiver/fooreceiver/factory.h"), "receiver/fooreceiver: no factory.h"),
    ("no factory source", remove("processor/barprocessor/factory.cc"), "processor/barprocessor: no factory.cc"),
    ("no README", remove("receiver/fooreceiver/README.md"), "receiver/fooreceiver: no README.md"),
    ("a declared Validate without config.cc", remove("receiver/fooreceiver/config.cc"),
     "receiver/fooreceiver: no config.cc, but config.h declares Error Validate() const"),
    ("a factory header without NewFactory", put("receiver/fooreceiver/factory.h", "#pragma once\nvoid Other();\n"),
     "receiver/fooreceiver: factory.h declares no NewFactory"),
    ("generated definitions without their table", remove("processor/barprocessor/metadata.py"),
     "processor/barprocessor: internal/metadata without metadata.py"),
    ("a folder named after its kind with no files", put("receiver/bazreceiver/baz.h", "#pragma once\n"),
     "receiver/bazreceiver: no config.h"),
    ("a nested component folder", remove("extension/storage/filestorage/factory.h"),
     "extension/storage/filestorage: no factory.h"),
    ("a README listed only outside the section", put("lumbra/README.md", "# lumbra\n"),
     "lumbra/README.md: not listed in docs/design.md"),
    ("a README listed nowhere", put("tsl/README.md", "# tsl\n"), "tsl/README.md: not listed in docs/design.md"),
    ("no guide", remove("docs/design.md"), "docs/design.md: missing"),
]


def run(root):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        code = check_shape.main(["check_shape.py", root])
    return code, out.getvalue()


class CheckShapeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="check-shape-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, files):
        root = os.path.join(self.dir, "t%d" % len(os.listdir(self.dir)))
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as fh:
                fh.write(text)
        return root

    def test_the_fixture_passes(self):
        code, out = run(self.write(tree()))
        self.assertEqual(out, "")
        self.assertEqual(code, 0)

    def test_each_way_out_of_the_shape_fails_naming_it(self):
        for name, change, want in CASES:
            with self.subTest(name):
                files = tree()
                change(files)
                code, out = run(self.write(files))
                self.assertEqual(code, 1, out)
                self.assertIn("shape: " + want, out)

    def test_the_repository_passes(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        code, out = run(root)
        self.assertEqual(out, "")
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
