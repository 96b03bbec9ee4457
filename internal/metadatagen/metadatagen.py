#!/usr/bin/env python3
"""Generates a member's metric definitions from its table.

  metadatagen.py --table DIR/metadata.py --out OUTDIR --include PATH

The table is a Python file defining MEMBER, a dict:
  type              the component type ("cpu")
  namespace         the C++ namespace of the output ("quarnel::cpuscraper::metadata")
  scope_name        the instrumentation scope name of emitted batches
  sem_conv_version  optional: the semantic-conventions version of the schema URL
  attributes        {id: {name?, type: "string"|"int"|"double"|"bool"|"slice", enum?: [texts],
                    description}} ("double", "bool" and "slice", a list of
                    plain values: attributes of events only)
  metrics           {key: {name?, description, unit, gauge: True | sum: {"monotonic": bool},
                           value: "int"|"double", attributes?: [ids], enabled: bool,
                           strategy?: "sum"|"avg"|"min"|"max", kept?: [ids],
                           input?: "number"|"text", deprecated?: note,
                           twin_of?: legacy key, legacy_attribute?: id,
                           settings?: "enabled"|"attributes"}}
                    A twin (twin_of) has no record operation: its legacy
                    metric's operation feeds both holders, the legacy one
                    while the twin_gates' v0 gate is off, the twin while the
                    v1 gate is on; the twin's point also gets the legacy
                    attribute while the v0 gate is off. A twin's settings are
                    `enabled` only (every record appended as its own point)
                    unless settings is "attributes". Any other metric with
                    attributes and settings "enabled" has `enabled` alone and
                    writes every attribute on a point of its own per record.
  resource_attributes {key: {type: "string"|"int", enabled: bool, description, deprecated?}}
  gates             optional: [{name, id, stage: "alpha"|"beta"|"stable",
                    from_version, description, reference}]: feature gates of the
                    member, registered by RegisterGates and on first use
  twin_gates        with twins: {"v0": gate name, "v1": gate name}
  capitals          optional: [parts]: the name parts written in capitals in
                    identifiers, in place of the shared list (cpu, io, nfs, rpc,
                    tcp, udp, ip); every other part begins with a capital
                    (["cpu", "http"]: ElasticsearchNodeHTTPConnections, NodeIoRead)
  words             optional: {part: spelling} over the spelling of name
                    parts in identifiers ({"io": "Io", "id": "ID"})
  hooks             optional: {"new_builder": FunctionName}: a member rule that
                    gets the builder's settings and the logger before the
                    builder is made; the member defines it in its own code.
  events            optional: {name: {description, enabled: bool, attributes: [ids]}}:
                    log events, each a record named name whose attributes
                    (ids of `attributes`, reused by metrics and events alike)
                    are put in this order, every one on every record. They give
                    LogsBuilderConfig (`events`, one `enabled` per event, and
                    `resource_attributes`), DefaultLogsBuilderConfig() and a
                    LogsBuilder with one Record<Event>Event(ctx, ts, values...)
                    per event; the events are emitted in name order. With events,
                    every resource attribute also takes `override_value` (put on
                    every resource the ResourceBuilder emits while the attribute
                    is enabled) and `events_include` / `events_exclude` (filters
                    of the logs builder only; a given empty list matches nothing).
  resource attribute type "bool" (a flag setter), and "enum": [texts] for a
                    text attribute of fixed values (one setter per text,
                    without argument: SetK8sPersistentvolumeReclaimPolicyRetain;
                    with events, an override_value that is none of the texts
                    fails validation)
  entities          optional: {Record: (entity type, identifying key,
                    [descriptive keys], [other keys])}, keys of
                    resource_attributes: entity records with one setter per
                    non-identifying key and CopyToResource (an entity
                    reference when the identifying attribute is enabled,
                    plain attributes when not), and EmitForEntity(mb, record)
                    emitting the points recorded so far onto such a resource

writes, under OUTDIR: metadata.h, metadata.cc, metadata_test.cc (the
member's generated test) and documentation.md (the list of its metrics).

A member with resource attributes only (a resource detector's section) has
  kind              "resource_attributes"
  type, namespace   as above
  resource_attributes {key: {type: "string"|"int"|"bool"|"strings", enabled: bool,
                    description}}, in key order; with --shared FILE (a Python
                    file defining ATTRIBUTES, {key: {type, description}}), an
                    attribute of FILE may give its default alone
  plain_record      optional: "defaults" (every member of a plain
                    ResourceAttributesConfig holds its table default; the
                    default) or "off" (a plain record has every attribute off,
                    only DefaultResourceAttributesConfig() holds the defaults)
  words             as above
  namespaces        instead of namespace and plain_record: {namespace:
                    plain_record}, one table for detectors that report the
                    same set, each with its own records in its namespace
and writes resource_attributes.h (the records, over
metadatagen::ResourceAttributeEnabledConfig whose only key is `enabled`, and a
ResourceBuilder with one inline Set<Key> per attribute),
resource_attributes.inc (the records' Fields and
DefaultResourceAttributesConfig(), included by one source of the member, so
that it compiles no source more and other sources do not instantiate them)
and documentation.md.

A member that scrapes nothing (a component's or library's own telemetry and
feature gates) has
  kind              "component"
  type, namespace   as above (type names the documentation only)
  component_types   optional: {Accessor: type}: `const component::Type& Accessor()`
                    ({"Type": "transform"})
  constants         optional: {kName: text}: string constants (kScopeName, the ids
                    of gates registered elsewhere)
  gates             as above, in registration order; reference and to_version
                    optional; id_constant optional, the name of the id's
                    constant (default k<Name>GateID)
  telemetry         optional, with telemetry_groups (and scope_name, unless
                    builder is False): {key: {name?,
                    description, unit, instrument: "counter"|"updown_counter"|"gauge"|
                    "histogram"|"observable_counter"|"observable_updown_counter"|
                    "observable_gauge", value: "int"|"double", attributes?: [names]
                    (the attributes its callers bind, for the docs), bounds?: [numbers]
                    (a histogram's bucket boundaries), group?: title}}: one
                    metadatagen::Instrument k<Key> per key (its Make creates it
                    on a meter, bound to the caller's attributes) and, unless
                    builder is False, a TelemetryBuilder with one instrument per
                    key, made from the scope's meter by NewTelemetryBuilder
  telemetry_groups  [{title, about, meter, gate?, never?}]: the sections of the
                    agent's metrics page (docs/components/self-metrics.md) the
                    instruments are listed in, with the name of the meter that
                    makes them (what a view selects, and what the levels' views
                    drop), the feature gate without which none is recorded ("-id":
                    the gate that must be off), and
                    why none is ever recorded; an instrument is in the group its
                    `group` names, or the first
and writes metadata.h, metadata.cc, metadata_test.cc (every gate and
instrument as its table says), documentation.md (its gates, and its
instruments when it names its scope) and telemetry.yaml (the
instruments by group, read by quarnel-docgen for the agent's metrics page).
"""
import argparse
import os
import re

# Name parts written in capitals (SystemCPUTime); every other part is
# capitalised (SetProcessPid).
ACRONYMS = {"cpu": "CPU", "io": "IO", "nfs": "NFS", "rpc": "RPC", "tcp": "TCP", "udp": "UDP", "ip": "IP"}
HEADER = "// Generated by internal/metadatagen/metadatagen.py from {table}. Do not edit.\n"


def use_spellings(table):
    """The table's capitals and words over the shared spelling (one member per run)."""
    if "capitals" in table:
        ACRONYMS.clear()
        ACRONYMS.update({p: p.upper() for p in table["capitals"]})
    ACRONYMS.update(table.get("words", {}))


def camel(text):
    parts = [p for p in re.split(r"[._\-/ @]+", text) if p]
    return "".join(ACRONYMS.get(p, p[:1].upper() + p[1:]) for p in parts)


def snake(text):
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_")


def cstr(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Member:
    def __init__(self, table, path):
        self.t = table
        self.path = path
        use_spellings(table)
        self.type = table["type"]
        self.ns = table["namespace"]
        self.attrs = table.get("attributes", {})
        self.metrics = sorted(table["metrics"].items())  # configuration-key order
        self.res = sorted(table.get("resource_attributes", {}).items())
        self.hooks = table.get("hooks", {})
        self.events = init_events(self, table, path)
        ver = table.get("sem_conv_version")
        self.schema_url = "https://opentelemetry.io/schemas/" + ver if ver else ""
        for key, m in self.metrics:
            m.setdefault("name", key)
            m.setdefault("attributes", [])
            m.setdefault("input", "number")
            if m["attributes"]:
                m.setdefault("strategy", "avg" if m.get("gauge") else "sum")
                m.setdefault("kept", list(m["attributes"]))
            for a in m["attributes"]:
                if a not in self.attrs:
                    raise SystemExit(f"{path}: metric {key}: unknown attribute {a}")
            if bool(m.get("gauge")) == ("sum" in m):
                raise SystemExit(f"{path}: metric {key}: exactly one of gauge and sum")
        for aid, a in self.attrs.items():
            a.setdefault("name", aid)
        self.gates = table.get("gates", [])
        self.twin_gates = table.get("twin_gates", {})
        by_key = dict(self.metrics)
        for key, m in self.metrics:
            m["def_attributes"] = list(m["attributes"])
            if "twin_of" not in m:
                if m["attributes"] and m.get("settings") == "enabled":
                    m["append"] = True
                continue
            legacy = by_key[m["twin_of"]]
            if "twin" in legacy or not self.twin_gates:
                raise SystemExit(f"{path}: metric {key}: a second twin, or no twin_gates")
            legacy["twin"] = key
            if "legacy_attribute" in m:
                if m["legacy_attribute"] not in legacy["attributes"]:
                    raise SystemExit(f"{path}: metric {key}: legacy attribute not of {m['twin_of']}")
                m["def_attributes"].append(m["legacy_attribute"])
            if m.get("settings", "enabled") == "enabled":
                m["append"] = True

    def has_settings(self, m):
        return bool(m["attributes"]) and not m.get("append")

    def attr_key(self, aid):
        return self.attrs[aid]["name"]

    def enum_type(self, aid):
        return "Attribute" + camel(aid)

    def is_enum(self, aid):
        return "enum" in self.attrs[aid]

    def param_type(self, aid):
        if self.is_enum(aid):
            return self.enum_type(aid)
        if self.attrs[aid]["type"] in EVENT_PARAM_TYPES:
            return EVENT_PARAM_TYPES[self.attrs[aid]["type"]]
        return "int64_t" if self.attrs[aid]["type"] == "int" else "std::string_view"

    def record_attrs(self, m):
        """The attribute ids of a record operation: the metric's, then its twin's own."""
        ids = list(m["attributes"])
        if "twin" in m:
            ids += self.twin(m)["attributes"]
        return ids

    def twin(self, m):
        return dict(self.metrics)[m["twin"]]

    def record_params(self, m):
        if m["input"] == "text":
            value = "std::string_view val"
        else:
            value = ("double" if m["value"] == "double" else "int64_t") + " val"
        ps = ["tcommon::Timestamp ts", value]
        ps += [f"{self.param_type(a)} {snake(a)}_attribute_value" for a in self.record_attrs(m)]
        return ", ".join(ps)

    def attr_value(self, a):
        p = f"{snake(a)}_attribute_value"
        if self.is_enum(a):
            return f"metadatagen::AttrValue::Str(String({p}))"
        if self.attrs[a]["type"] == "int":
            return f"metadatagen::AttrValue::Int({p})"
        return f"metadatagen::AttrValue::Str({p})"


def gen_header(mb):
    o = [HEADER.format(table=mb.path), "#pragma once\n\n",
         "#include <cstdint>\n#include <initializer_list>\n#include <string_view>\n\n",
         '#include "internal/metadatagen/builder.h"\n#include "internal/metadatagen/config.h"\n',
         '#include "internal/metadatagen/logs_builder.h"\n' if mb.events else "",
         '#include "internal/base/error.h"\n#include "tdata/tcommon/ids.h"\n',
         '#include "internal/metadatagen/resource.h"\n\n' if mb.res else "\n",
         "namespace quarnel::scraper {\nstruct Settings;\n}  // namespace quarnel::scraper\n",
         "namespace quarnel::featuregate {\nclass Gate;\n}  // namespace quarnel::featuregate\n\n" if mb.gates else "\n",
         f"namespace {mb.ns} {{\n\n",
         f"inline constexpr std::string_view kType = {cstr(mb.type)};\n",
         f"inline constexpr std::string_view kScopeName = {cstr(mb.t['scope_name'])};\n",
         f"inline constexpr std::string_view kSchemaURL = {cstr(mb.schema_url)};\n\n"]
    for g in mb.gates:
        o.append(f"inline constexpr std::string_view k{g['name']}GateID = {cstr(g['id'])};\n")
        o.append(f"const featuregate::Gate& {g['name']}Gate();\n")
    if mb.gates:
        o.append("// Registers the member's gates (a failure stops the program).\nvoid RegisterGates();\n\n")
    for aid, a in mb.attrs.items():
        if "enum" not in a:
            continue
        et = mb.enum_type(aid)
        o.append(f"// The values of the attribute {a['name']}; 0 is unset.\n")
        o.append(f"enum class {et} : int {{\n")
        for i, v in enumerate(a["enum"], 1):
            o.append(f"  k{camel(v)} = {i},\n")
        o.append("};\n")
        o.append(f"// The text of a value; empty for 0 and unknown values.\nstd::string_view String({et} v);\n")
        o.append(f"// The value of a text; 0 when unknown.\n{et} {et}FromText(std::string_view text);\n\n")
    for key, m in mb.metrics:
        base = "AttributeMetricConfig" if mb.has_settings(m) else "MetricConfig"
        o.append(f"using {camel(key)}MetricConfig = metadatagen::{base};\n")
    o.append("\nstruct MetricsConfig {\n")
    for key, m in mb.metrics:
        o.append(f"  {camel(key)}MetricConfig {snake(key)};\n")
    o.append("\n  static cfgmap::FieldList<MetricsConfig> Fields();\n};\n\n")
    if mb.res:
        o.append("struct ResourceAttributesConfig {\n")
        for key, r in mb.res:
            o.append(f"  {res_record(mb, r)} {snake(key)};\n")
        o.append("\n  static cfgmap::FieldList<ResourceAttributesConfig> Fields();\n};\n\n")
        o.append("ResourceAttributesConfig DefaultResourceAttributesConfig();\n\n")
    o.append("// Squashed into the component's configuration: its keys are `metrics`")
    o.append(" and `resource_attributes`.\n" if mb.res else ".\n")
    o.append("struct MetricsBuilderConfig {\n  MetricsConfig metrics;\n")
    if mb.res:
        o.append("  ResourceAttributesConfig resource_attributes;\n")
    o.append("\n  static cfgmap::FieldList<MetricsBuilderConfig> Fields();\n};\n\n")
    o.append("MetricsConfig DefaultMetricsConfig();\nMetricsBuilderConfig NewDefaultMetricsBuilderConfig();\n\n")
    for name in mb.hooks.values():
        o.append(f"// A rule of this member, defined in its own code.\n"
                 f"void {name}(MetricsBuilderConfig& cfg, const Logger& logger);\n\n")
    o.append("using MetricBuilderOption = metadatagen::BuilderOption;\nusing metadatagen::WithStartTime;\n")
    o.append("using ResourceMetricsOption = metadatagen::ResourceMetricsOption;\n")
    o.append("using metadatagen::WithResource;\nusing metadatagen::WithStartTimeOverride;\n\n")
    if mb.res:
        o.append("class ResourceBuilder {\n public:\n")
        o.append("  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg) {}\n")
        for key, r in mb.res:
            o.append(resource_setter_decls(key, r))
        if mb.events:
            o.append("  // Puts the override values of enabled attributes, then hands the resource over.\n")
            o.append("  tdata::Owned<tcommon::Resource> Emit();\n\n")
        else:
            o.append("  tdata::Owned<tcommon::Resource> Emit() { return rb_.Emit(); }\n\n")
        o.append(" private:\n  ResourceAttributesConfig config_;\n  metadatagen::ResourceBuilder rb_;\n};\n\n")
    o.append("class MetricsBuilder {\n public:\n")
    o.append("  MetricsBuilder(const MetricsBuilderConfig& cfg, const scraper::Settings& set,\n")
    o.append("                 std::initializer_list<MetricBuilderOption> opts = {});\n\n")
    for key, m in mb.metrics:
        if "twin_of" in m:
            continue
        ret = "Error" if m["input"] == "text" else "void"
        o.append(f"  {ret} Record{camel(key)}DataPoint({mb.record_params(m)});\n")
    o.append("\n  // Call at the start of every scrape (see metadatagen::Builder).\n")
    o.append("  void BeginScrape() { b_.BeginScrape(); }\n")
    o.append("  void EmitForResource(std::initializer_list<ResourceMetricsOption> opts = {});\n")
    o.append("  tmetric::Metrics Emit(std::initializer_list<ResourceMetricsOption> opts = {});\n")
    o.append("  // The start time becomes now, then the options apply.\n")
    o.append("  void Reset(std::initializer_list<MetricBuilderOption> opts = {});\n")
    o.append("  const MetricsBuilderConfig& Config() const { return config_; }\n")
    if mb.res:
        o.append("  ResourceBuilder NewResourceBuilder() const { return ResourceBuilder(config_.resource_attributes); }\n")
    o.append("\n")
    o.append(" private:\n  MetricsBuilderConfig config_;\n  metadatagen::Builder b_;\n};\n\n")
    o.append("MetricsBuilder NewMetricsBuilder(const MetricsBuilderConfig& cfg, const scraper::Settings& set,\n")
    o.append("                                 std::initializer_list<MetricBuilderOption> opts = {});\n\n")
    if mb.events:
        o.append(gen_events_header(mb))
    o.append(f"}}  // namespace {mb.ns}\n")
    return "".join(o)


def gen_source(mb, include):
    o = [HEADER.format(table=mb.path), f'#include "{include}/metadata.h"\n\n',
         "#include <charconv>\n#include <string>\n\n",
         '#include "component/filter/filter.h"\n',
         '#include "featuregate/registry.h"\n' if mb.gates else "",
         '#include "scraper/scraper.h"\n',
         '#include "tdata/tlog/logs.h"\n' if mb.events else "",
         '#include "tdata/tmetric/metrics.h"\n\n',
         f"namespace {mb.ns} {{\n\nnamespace {{\n\n"]
    for aid, a in mb.attrs.items():
        if "enum" in a:
            o.append(f"constexpr std::string_view k{camel(aid)}Values[] = {{")
            o.append(", ".join(cstr(v) for v in a["enum"]) + "};\n")
        kind = "Enum" if "enum" in a else ATTRIBUTE_KINDS.get(a["type"], "Str")
        vals = f"k{camel(aid)}Values" if "enum" in a else "{}"
        o.append(f"constexpr metadatagen::AttributeDef k{camel(aid)}Attr{{{cstr(a['name'])}, "
                 f"metadatagen::AttributeKind::{kind}, {vals}}};\n")
    for key, m in mb.metrics:
        c = camel(key)
        alist = ", ".join(f"&k{camel(a)}Attr" for a in m["def_attributes"])
        if m["def_attributes"]:
            o.append(f"constexpr const metadatagen::AttributeDef* k{c}Attrs[] = {{{alist}}};\n")
        s = m.get("sum")
        o.append(f"constexpr metadatagen::MetricDef k{c}Def{{{cstr(m['name'])}, {cstr(m['description'])}, "
                 f"{cstr(m['unit'])}, {'true' if s is not None else 'false'}, "
                 f"{'true' if s and s.get('monotonic') else 'false'}, "
                 f"metadatagen::ValueKind::{'Double' if m['value'] == 'double' else 'Int'}, "
                 f"{('k' + c + 'Attrs') if m['def_attributes'] else '{}'}, {cstr(m.get('deprecated', ''))}, "
                 f"{len(m['def_attributes']) - len(m['attributes'])}, "
                 f"{cstr(key) if key != m['name'] else '{}'}}};\n")
    o.append("constexpr const metadatagen::MetricDef* kMetrics[] = {")
    o.append(", ".join(f"&k{camel(k)}Def" for k, _ in mb.metrics) + "};\n")
    for key, r in mb.res:
        kind = "Int" if r["type"] == "int" else "Str"
        values = ""
        if "enum" in r:
            o.append(f"constexpr std::string_view k{camel(key)}ResValues[] = {{")
            o.append(", ".join(cstr(v) for v in r["enum"]) + "};\n")
            values = f", k{camel(key)}ResValues"
        o.append(f"constexpr metadatagen::ResourceAttributeDef k{camel(key)}Res{{{cstr(key)}, "
                 f"metadatagen::AttributeKind::{kind}, {cstr(r.get('deprecated', ''))}{values}}};\n")
    if mb.res:
        o.append("constexpr const metadatagen::ResourceAttributeDef* kResourceAttributes[] = {")
        o.append(", ".join(f"&k{camel(k)}Res" for k, _ in mb.res) + "};\n")
    o.append(f"constexpr metadatagen::MemberDef kMember{{kScopeName, kSchemaURL, kMetrics"
             f"{', kResourceAttributes' if mb.res else ''}}};\n\n")
    o.append("enum MetricIndex : size_t {\n")
    for key, _ in mb.metrics:
        o.append(f"  k{camel(key)}Index,\n")
    o.append("};\n\n")
    o.append("std::vector<metadatagen::HolderConfig> HolderConfigs(const MetricsConfig& m) {\n  return {\n")
    for key, m in mb.metrics:
        f = snake(key)
        if mb.has_settings(m):
            o.append(f"      {{m.{f}.enabled, m.{f}.aggregation_strategy, &m.{f}.attributes}},\n")
        elif m.get("append"):
            o.append(f"      {{m.{f}.enabled, {{}}, nullptr, true}},\n")
        else:
            o.append(f"      {{m.{f}.enabled, {{}}, nullptr}},\n")
    o.append("  };\n}\n\n")
    o.append("std::vector<bool> ResourceEnabled(const MetricsBuilderConfig& c) {\n")
    if mb.res:
        o.append("  return {" + ", ".join(f"c.resource_attributes.{snake(k)}.enabled" for k, _ in mb.res) + "};\n")
    else:
        o.append("  (void)c;\n  return {};\n")
    o.append("}\n\n")
    stage = {"alpha": "Alpha", "beta": "Beta", "stable": "Stable"}
    for g in mb.gates:
        o.append(f"const featuregate::Gate& Register{g['name']}() {{\n")
        o.append(f"  return featuregate::GlobalRegistry().MustRegister(k{g['name']}GateID, "
                 f"featuregate::Stage::{stage[g['stage']]},\n")
        o.append(f"                                                    {{.description = {cstr(g['description'])},\n")
        o.append(f"                                                     .reference_url = {cstr(g['reference'])},\n")
        to = f",\n                                                     .to_version = {cstr(g['to_version'])}" if g.get("to_version") else ""
        o.append(f"                                                     .from_version = {cstr(g['from_version'])}{to}}});\n}}\n\n")
    o.append("metadatagen::Builder MakeBuilder(const MetricsBuilderConfig& cfg, const scraper::Settings& set) {\n")
    o.append("  metadatagen::Builder b(kMember, HolderConfigs(cfg.metrics), ResourceEnabled(cfg), "
             "set.telemetry.logger, set.build_info.version);\n")
    for key, r in mb.res:
        f = snake(key)
        for which, inc in (("metrics_include", "true"), ("metrics_exclude", "false")):
            o.append(f"  if (cfg.resource_attributes.{f}.{which}) {{\n")
            o.append("    std::vector<filter::Config> rules;\n")
            o.append(f"    for (const auto& r : *cfg.resource_attributes.{f}.{which}) "
                     "rules.push_back({.strict = r.strict, .regex = r.regexp});\n")
            o.append(f"    b.AddResourceFilter({cstr(key)}, {inc}, filter::CreateFilter(rules));\n  }}\n")
    o.append("  return b;\n}\n\n")
    if mb.events:
        o.append(gen_events_tables(mb))
    o.append("MetricsBuilderConfig WithHooks(MetricsBuilderConfig cfg, const Logger& logger) {\n")
    for name in mb.hooks.values():
        o.append(f"  {name}(cfg, logger);\n")
    if not mb.hooks:
        o.append("  (void)logger;\n")
    o.append("  return cfg;\n}\n\n")
    o.append("}  // namespace\n\n")
    for g in mb.gates:
        o.append(f"const featuregate::Gate& {g['name']}Gate() {{\n")
        o.append(f"  static const featuregate::Gate& gate = Register{g['name']}();\n  return gate;\n}}\n\n")
    if mb.gates:
        o.append("void RegisterGates() {\n" + "".join(f"  (void){g['name']}Gate();\n" for g in mb.gates) + "}\n\n")
    for aid, a in mb.attrs.items():
        if "enum" not in a:
            continue
        et = mb.enum_type(aid)
        o.append(f"std::string_view String({et} v) {{ return metadatagen::EnumText(k{camel(aid)}Attr, "
                 "static_cast<int64_t>(v)); }\n\n")
        o.append(f"{et} {et}FromText(std::string_view text) {{\n")
        o.append(f"  for (size_t i = 0; i < std::size(k{camel(aid)}Values); ++i) {{\n")
        o.append(f"    if (k{camel(aid)}Values[i] == text) return static_cast<{et}>(i + 1);\n  }}\n")
        o.append(f"  return {et}{{}};\n}}\n\n")
    o.append("cfgmap::FieldList<MetricsConfig> MetricsConfig::Fields() {\n  return {\n")
    for key, m in mb.metrics:
        o.append(f"      cfgmap::Field({cstr(key)}, &MetricsConfig::{snake(key)}).Doc({cstr('Settings of ' + key + ': ' + m['description'])}),\n")
    o.append("  };\n}\n\n")
    if mb.res:
        o.append("cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {\n  return {\n")
        for key, r in mb.res:
            o.append(f"      cfgmap::Field({cstr(key)}, &ResourceAttributesConfig::{snake(key)}).Doc({cstr('Settings of ' + key + ': ' + r['description'])}),\n")
        o.append("  };\n}\n\n")
        o.append("ResourceAttributesConfig DefaultResourceAttributesConfig() {\n  ResourceAttributesConfig c;\n")
        for key, r in mb.res:
            o.append(f"  c.{snake(key)}.enabled = {'true' if r['enabled'] else 'false'};\n")
            if mb.events and "enum" in r:
                o.append(f"  c.{snake(key)}.def = &k{camel(key)}Res;\n")
        o.append("  return c;\n}\n\n")
    o.append("cfgmap::FieldList<MetricsBuilderConfig> MetricsBuilderConfig::Fields() {\n")
    o.append("  return {cfgmap::Field(\"metrics\", &MetricsBuilderConfig::metrics).Doc(\"Which metrics are emitted, by name.\")")
    if mb.res:
        o.append(",\n          cfgmap::Field(\"resource_attributes\", &MetricsBuilderConfig::resource_attributes)"
                 ".Doc(\"Which resource attributes are set, by name.\")")
    o.append("};\n}\n\n")
    o.append("MetricsConfig DefaultMetricsConfig() {\n  MetricsConfig c;\n")
    for key, m in mb.metrics:
        f, en = snake(key), ("true" if m["enabled"] else "false")
        if mb.has_settings(m):
            kept = ", ".join(cstr(mb.attr_key(a)) for a in m["kept"])
            o.append(f"  c.{f} = metadatagen::DefaultAttributeMetric(k{camel(key)}Def, {en}, "
                     f"{cstr(m['strategy'])}, {{{kept}}});\n")
        else:
            o.append(f"  c.{f} = metadatagen::DefaultMetric({en});\n")
    o.append("  return c;\n}\n\n")
    o.append("MetricsBuilderConfig NewDefaultMetricsBuilderConfig() {\n")
    o.append("  return MetricsBuilderConfig{.metrics = DefaultMetricsConfig()")
    o.append(", .resource_attributes = DefaultResourceAttributesConfig()" if mb.res else "")
    o.append("};\n}\n\n")
    o.append("MetricsBuilder::MetricsBuilder(const MetricsBuilderConfig& cfg, const scraper::Settings& set,\n")
    o.append("                               std::initializer_list<MetricBuilderOption> opts)\n")
    o.append("    : config_(WithHooks(cfg, set.telemetry.logger)), b_(MakeBuilder(config_, set)) {\n")
    o.append("  metadatagen::ApplyOptions(b_, std::span<const MetricBuilderOption>(opts.begin(), opts.size()));\n}\n\n")
    for key, m in mb.metrics:
        c = camel(key)
        if "twin_of" in m:
            continue
        attrs = [mb.attr_value(a) for a in m["attributes"]]
        rec = "RecordDouble" if m["value"] == "double" else "RecordInt"
        if "twin" in m:
            t = mb.twin(m)
            v0, v1 = mb.twin_gates["v0"], mb.twin_gates["v1"]
            o.append(f"void MetricsBuilder::Record{c}DataPoint({mb.record_params(m)}) {{\n")
            o.append(f"  const bool v0_off = !{v0}Gate().IsEnabled();\n  if (v0_off) {{\n")
            if attrs:
                o.append(f"    const metadatagen::AttrValue attrs[] = {{{', '.join(attrs)}}};\n")
            o.append(f"    b_.{rec}(k{c}Index, static_cast<uint64_t>(ts), val{', attrs' if attrs else ''});\n  }}\n")
            o.append(f"  if ({v1}Gate().IsEnabled()) {{\n")
            tattrs = [mb.attr_value(a) for a in t["attributes"]]
            if "legacy_attribute" in t:
                tattrs.append(f"v0_off ? {mb.attr_value(t['legacy_attribute'])} : metadatagen::AttrValue::Absent()")
            if tattrs:
                o.append(f"    const metadatagen::AttrValue twin_attrs[] = {{{', '.join(tattrs)}}};\n")
            o.append(f"    b_.{rec}(k{camel(m['twin'])}Index, static_cast<uint64_t>(ts), val"
                     f"{', twin_attrs' if tattrs else ''});\n  }}\n}}\n\n")
            continue
        call_attrs = ""
        if attrs:
            o.append("")
            call_attrs = ", attrs"
        if m["input"] == "text":
            o.append(f"Error MetricsBuilder::Record{c}DataPoint({mb.record_params(m)}) {{\n")
            ctype = "double" if m["value"] == "double" else "int64_t"
            word = "float64" if m["value"] == "double" else "int64"
            o.append(f"  {ctype} v = 0;\n")
            o.append("  auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), v);\n")
            o.append("  if (ec != std::errc() || end != val.data() + val.size()) {\n")
            o.append(f"    return Error::New(\"failed to parse {word} for {c}, value was \" + std::string(val) +\n")
            o.append("                      (ec == std::errc::result_out_of_range ? \": value out of range\" : \": invalid syntax\"));\n  }\n")
            if attrs:
                o.append(f"  const metadatagen::AttrValue attrs[] = {{{', '.join(attrs)}}};\n")
            o.append(f"  b_.{rec}(k{c}Index, static_cast<uint64_t>(ts), v{call_attrs});\n  return {{}};\n}}\n\n")
        else:
            o.append(f"void MetricsBuilder::Record{c}DataPoint({mb.record_params(m)}) {{\n")
            if attrs:
                o.append(f"  const metadatagen::AttrValue attrs[] = {{{', '.join(attrs)}}};\n")
            o.append(f"  b_.{rec}(k{c}Index, static_cast<uint64_t>(ts), val{call_attrs});\n}}\n\n")
    for key, r in mb.res:
        o.append(resource_setter_defs(key, r))
    o.append("void MetricsBuilder::EmitForResource(std::initializer_list<ResourceMetricsOption> opts) {\n")
    o.append("  b_.EmitForResource(std::span<const ResourceMetricsOption>(opts.begin(), opts.size()));\n}\n\n")
    o.append("tmetric::Metrics MetricsBuilder::Emit(std::initializer_list<ResourceMetricsOption> opts) {\n")
    o.append("  return b_.Emit(std::span<const ResourceMetricsOption>(opts.begin(), opts.size()));\n}\n\n")
    o.append("void MetricsBuilder::Reset(std::initializer_list<MetricBuilderOption> opts) {\n")
    o.append("  b_.SetStartTime(metadatagen::NowUnixNanos());\n")
    o.append("  metadatagen::ApplyOptions(b_, std::span<const MetricBuilderOption>(opts.begin(), opts.size()));\n}\n\n")
    o.append("MetricsBuilder NewMetricsBuilder(const MetricsBuilderConfig& cfg, const scraper::Settings& set,\n")
    o.append("                                 std::initializer_list<MetricBuilderOption> opts) {\n")
    o.append("  return MetricsBuilder(cfg, set, opts);\n}\n\n")
    if mb.events:
        o.append(gen_events_source(mb))
    o.append(f"}}  // namespace {mb.ns}\n")
    return "".join(o)


def sample_args(mb, m):
    args = []
    for a in mb.record_attrs(m):
        if mb.is_enum(a):
            args.append(f"{mb.enum_type(a)}::k{camel(mb.attrs[a]['enum'][0])}")
        elif mb.attrs[a]["type"] == "int":
            args.append("7")
        else:
            args.append(cstr(mb.attr_key(a) + "-val"))
    return args


def words(mb, keys):
    """Attribute keys as one text of the generated test, split by its Words()."""
    for k in keys:
        if not k or " " in k:
            raise SystemExit(f"{mb.path}: attribute key {k!r}: empty or with a space")
    return cstr(" ".join(keys))


def cbool(v):
    return "true" if v else "false"


def rows(elem, name, items):
    """A constexpr std::array of rows (an empty one when items is)."""
    if not items:
        return f"constexpr std::array<{elem}, 0> {name}{{}};\n\n"
    body = "".join(f"    {{{i}}},\n" for i in items)
    return f"constexpr std::array<{elem}, {len(items)}> {name}{{{{\n{body}}}}};\n\n"


def gen_test(mb, include):
    suite = camel(mb.ns.split("::")[1]) + "Metadata"
    texts = [(k, m) for k, m in mb.metrics if m["input"] == "text" and "twin_of" not in m]
    o = [HEADER.format(table=mb.path), f'#include "{include}/metadata.h"\n\n',
         "#include <gtest/gtest.h>\n\n#include <array>\n#include <set>\n",
         "#include <span>\n" if mb.events else "",
         "#include <string>\n#include <string_view>\n#include <vector>\n\n",
         '#include "scraper/scraper.h"\n',
         '#include "component/telemetry/telemetry.h"\n#include "tdata/tlog/logs.h"\n' if mb.events else "",
         '#include "tdata/tmetric/metrics.h"\n\n',
         f"namespace {mb.ns} {{\nnamespace {{\n\n"]
    o.append("// The words of a text of space-separated attribute keys.\n"
             "std::vector<std::string> Words(std::string_view text) {\n  std::vector<std::string> out;\n"
             "  while (!text.empty()) {\n    const size_t end = text.find(' ');\n"
             "    out.emplace_back(text.substr(0, end));\n    if (end == std::string_view::npos) break;\n"
             "    text.remove_prefix(end + 1);\n  }\n  return out;\n}\n\n")
    # Twins are off in these tests (their gate is off): the member tests them.
    legacy = [(k, m) for k, m in mb.metrics if "twin_of" not in m]
    o.append("// What every metric emits as (attribute_keys: space-separated).\n")
    o.append("struct Want {\n  std::string_view name, description, unit;\n  bool sum, monotonic, is_double;\n"
             "  std::string_view attribute_keys;\n};\n\n")
    items = []
    for key, m in legacy:
        s = m.get("sum")
        items.append(f"{cstr(m['name'])}, {cstr(m['description'])}, {cstr(m['unit'])}, {cbool(s is not None)}, "
                     f"{cbool(s and s.get('monotonic'))}, {cbool(m['value'] == 'double')}, "
                     f"{words(mb, [mb.attr_key(a) for a in m['attributes']])}")
    o.append(rows("Want", "kTable", items))
    o.append("const Want* FindWant(std::string_view name) {\n  for (const Want& w : kTable) {\n"
             "    if (w.name == name) return &w;\n  }\n  return nullptr;\n}\n\n")
    o.append("// Every metric's settings record and its table defaults; a twin is off in\n"
             "// these tests. With attribute settings: the strategy, the kept keys and\n"
             "// all keys (space-separated).\n")
    o.append("struct MetricRow {\n  std::string_view key;\n  metadatagen::MetricConfig MetricsConfig::*member;\n"
             "  bool enabled, twin;\n};\n\n")
    o.append("struct AttributeMetricRow {\n  std::string_view key;\n"
             "  metadatagen::AttributeMetricConfig MetricsConfig::*member;\n  bool enabled, twin;\n"
             "  std::string_view strategy, kept, attributes;\n};\n\n")
    plain, attributed = [], []
    for key, m in mb.metrics:
        head = f"{cstr(key)}, &MetricsConfig::{snake(key)}, {cbool(m['enabled'])}, {cbool('twin_of' in m)}"
        if mb.has_settings(m):
            attributed.append(f"{head}, {cstr(m['strategy'])}, {words(mb, [mb.attr_key(a) for a in m['kept']])}, "
                              f"{words(mb, [mb.attr_key(a) for a in m['attributes']])}")
        else:
            plain.append(head)
    o.append(rows("MetricRow", "kMetricRows", plain))
    o.append(rows("AttributeMetricRow", "kAttributeMetricRows", attributed))
    o.append("MetricsBuilderConfig AllEnabled(bool on) {\n  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();\n")
    o.append("  for (const MetricRow& r : kMetricRows) {\n    if (!r.twin) (cfg.metrics.*r.member).enabled = on;\n  }\n")
    o.append("  for (const AttributeMetricRow& r : kAttributeMetricRows) {\n    if (r.twin) continue;\n"
             "    (cfg.metrics.*r.member).enabled = on;\n    (cfg.metrics.*r.member).attributes = Words(r.attributes);\n  }\n")
    o.append("  return cfg;\n}\n\n")
    if texts:
        o.append("void ExpectAccepted(const Error& err, std::string_view metric) { EXPECT_FALSE(err) << metric; }\n\n")
    o.append("void RecordAll(MetricsBuilder& mb) {\n  const tcommon::Timestamp ts(1000);\n")
    for key, m in legacy:
        args = ", ".join(["ts", '"2"' if m["input"] == "text" else "2"] + sample_args(mb, m))
        call = f"mb.Record{camel(key)}DataPoint({args})"
        o.append(f"  ExpectAccepted({call}, {cstr(key)});\n" if m["input"] == "text" else f"  {call};\n")
    o.append("}\n\n")
    o.append(f"TEST({suite}, EveryMetricEmitsAsItsTableSays) {{\n")
    o.append("  MetricsBuilder mb(AllEnabled(true), scraper::Settings{}, {WithStartTime(500)});\n")
    o.append("  RecordAll(mb);\n  tmetric::Metrics out = mb.Emit();\n")
    o.append("  ASSERT_EQ(out.ResourceMetrics().Len(), 1);\n")
    o.append("  EXPECT_EQ(out.ResourceMetrics().At(0).SchemaUrl(), kSchemaURL);\n")
    o.append("  tmetric::ScopeMetrics sm = out.ResourceMetrics().At(0).ScopeMetrics().At(0);\n")
    o.append("  EXPECT_EQ(sm.Scope().Name(), kScopeName);\n")
    o.append("  ASSERT_EQ(sm.Metrics().Len(), static_cast<int>(kTable.size()));\n")
    o.append("  std::set<std::string> seen;\n")
    o.append("  for (int i = 0; i < sm.Metrics().Len(); ++i) {\n")
    o.append("    tmetric::Metric m = sm.Metrics().At(i);\n")
    o.append("    const Want* found = FindWant(m.Name());\n")
    o.append("    ASSERT_NE(found, nullptr) << m.Name();\n    const Want& w = *found;\n")
    o.append("    EXPECT_TRUE(seen.emplace(m.Name()).second) << m.Name() << \" emitted twice\";\n")
    o.append("    EXPECT_EQ(m.Description(), w.description) << m.Name();\n")
    o.append("    EXPECT_EQ(m.Unit(), w.unit) << m.Name();\n")
    o.append("    ASSERT_EQ(m.Type(), w.sum ? tmetric::MetricTypeSum : tmetric::MetricTypeGauge) << m.Name();\n")
    o.append("    tmetric::NumberDataPointSlice dps = w.sum ? m.Sum().DataPoints() : m.Gauge().DataPoints();\n")
    o.append("    if (w.sum) {\n      EXPECT_EQ(m.Sum().IsMonotonic(), w.monotonic) << m.Name();\n")
    o.append("      EXPECT_EQ(m.Sum().AggregationTemporality(), tmetric::AggregationTemporalityCumulative) << m.Name();\n    }\n")
    o.append("    ASSERT_EQ(dps.Len(), 1) << m.Name();\n    tmetric::NumberDataPoint dp = dps.At(0);\n")
    o.append("    EXPECT_EQ(static_cast<uint64_t>(dp.StartTimestamp()), 500u) << m.Name();\n")
    o.append("    EXPECT_EQ(static_cast<uint64_t>(dp.Timestamp()), 1000u) << m.Name();\n")
    o.append("    if (w.is_double) {\n      EXPECT_EQ(dp.DoubleValue(), 2.0) << m.Name();\n    } else {\n")
    o.append("      EXPECT_EQ(dp.IntValue(), 2) << m.Name();\n    }\n")
    o.append("    std::set<std::string> keys;\n")
    o.append("    dp.Attributes().Range([&](std::string_view k, const tcommon::Value&) {\n")
    o.append("      keys.emplace(k);\n      return true;\n    });\n")
    o.append("    const std::vector<std::string> want_keys = Words(w.attribute_keys);\n")
    o.append("    EXPECT_EQ(keys, std::set<std::string>(want_keys.begin(), want_keys.end())) << m.Name();\n  }\n}\n\n")
    o.append(f"TEST({suite}, DisabledMetricsEmitNothing) {{\n")
    o.append("  MetricsBuilder mb(AllEnabled(false), scraper::Settings{});\n  RecordAll(mb);\n")
    o.append("  EXPECT_EQ(mb.Emit().ResourceMetrics().Len(), 0);\n}\n\n")
    o.append(f"TEST({suite}, DefaultsFollowTheTable) {{\n  const MetricsConfig c = DefaultMetricsConfig();\n")
    o.append("  for (const MetricRow& r : kMetricRows) {\n    const metadatagen::MetricConfig& m = c.*r.member;\n"
             "    EXPECT_EQ(m.enabled, r.enabled) << r.key;\n    EXPECT_FALSE(m.enabled_set_by_user) << r.key;\n  }\n")
    o.append("  for (const AttributeMetricRow& r : kAttributeMetricRows) {\n"
             "    const metadatagen::AttributeMetricConfig& m = c.*r.member;\n"
             "    EXPECT_EQ(m.enabled, r.enabled) << r.key;\n    EXPECT_FALSE(m.enabled_set_by_user) << r.key;\n"
             "    EXPECT_EQ(m.aggregation_strategy, r.strategy) << r.key;\n"
             "    EXPECT_EQ(m.attributes, Words(r.kept)) << r.key;\n    EXPECT_FALSE(m.Validate()) << r.key;\n  }\n}\n\n")
    if attributed:
        o.append(f"TEST({suite}, ValidationNamesTheMetricAndItsAttributes) {{\n  MetricsConfig c = DefaultMetricsConfig();\n")
        o.append("  for (const AttributeMetricRow& r : kAttributeMetricRows) {\n"
                 "    metadatagen::AttributeMetricConfig& m = c.*r.member;\n"
                 "    m.attributes = {\"no_such_attribute\"};\n    std::string valid;\n"
                 "    for (const std::string& k : Words(r.attributes)) valid += (valid.empty() ? \"\" : \", \") + k;\n"
                 "    EXPECT_EQ(m.Validate().Message(), \"metric \" + std::string(r.key) +\n"
                 "                                          \" doesn't have an attribute no_such_attribute, valid attributes: [\" +\n"
                 "                                          valid + \"]\")\n        << r.key;\n  }\n}\n\n")
    o.append(f"TEST({suite}, EnabledWrittenIsSetByUser) {{\n  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();\n")
    key, m = mb.metrics[0]
    en = "true" if m["enabled"] else "false"
    o.append(f"  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{\n")
    o.append(f"      {{\"metrics\", cfgmap::Value::Map{{{{{cstr(key)}, cfgmap::Value::Map{{{{\"enabled\", {en}}}}}}}}}}}}});\n")
    o.append("  ASSERT_FALSE(conf.Unmarshal(&cfg));\n")
    o.append(f"  EXPECT_EQ(cfg.metrics.{snake(key)}.enabled, {en});\n")
    o.append(f"  EXPECT_TRUE(cfg.metrics.{snake(key)}.enabled_set_by_user);\n")
    if len(mb.metrics) > 1:
        o.append(f"  EXPECT_FALSE(cfg.metrics.{snake(mb.metrics[1][0])}.enabled_set_by_user);\n")
    o.append("}\n\n")
    if mb.events:
        o.append(gen_events_test(mb, suite))
    o.append(f"}}  // namespace\n}}  // namespace {mb.ns}\n")
    return "".join(o)


def gen_docs(mb):
    o = [f"<!-- Generated by internal/metadatagen/metadatagen.py from {mb.path}. Do not edit. -->\n",
         f"# {mb.type}\n\n"]
    if mb.schema_url:
        o.append(f"Schema URL: {mb.schema_url}\n\n")
    o.append("| metric | description | unit | kind | value | attributes | enabled |\n|---|---|---|---|---|---|---|\n")
    for key, m in mb.metrics:
        s = m.get("sum")
        kind = "Gauge" if s is None else ("Sum, monotonic" if s.get("monotonic") else "Sum, not monotonic")
        attrs = ", ".join(mb.attr_key(a) for a in m["attributes"]) or "none"
        dep = f" (deprecated: {m['deprecated']})" if m.get("deprecated") else ""
        o.append(f"| `{m['name']}` | {m['description']}{dep} | {m['unit']} | {kind} | {m['value']} | {attrs} | "
                 f"{'yes' if m['enabled'] else 'no'} |\n")
    if mb.attrs:
        o.append("\n| attribute | type | values | description |\n|---|---|---|---|\n")
        for aid, a in mb.attrs.items():
            vals = ", ".join(a.get("enum", []))
            o.append(f"| `{a['name']}` | {a['type']} | {vals} | {a.get('description', '')} |\n")
    if mb.res:
        o.append("\n| resource attribute | type | enabled | description |\n|---|---|---|---|\n")
        for key, r in mb.res:
            o.append(f"| `{key}` | {r['type']} | {'yes' if r['enabled'] else 'no'} | {r['description']} |\n")
    if mb.events:
        o.append(gen_events_docs(mb))
    if mb.gates:
        o.append("\n| feature gate | stage | from version | description |\n|---|---|---|---|\n")
        for g in mb.gates:
            o.append(f"| `{g['id']}` | {g['stage']} | {g['from_version']} | {g['description']} |\n")
    return "".join(o)


# Events: a member's log events and its LogsBuilder (the `events` table).

# The attribute types of events only, and the parameter each takes.
EVENT_PARAM_TYPES = {"double": "double", "bool": "bool", "slice": "const Plain::List&"}
ATTRIBUTE_KINDS = {"int": "Int", "double": "Double", "bool": "Bool", "slice": "Slice"}

def init_events(mb, table, path):
    """The member's events in name order (their emit order), checked."""
    events = sorted(table.get("events", {}).items())
    for aid, a in mb.attrs.items():
        a.setdefault("name", aid)
        if a.get("type") not in ("string", "int", "double", "bool", "slice"):
            raise SystemExit(f"{path}: attribute {aid}: unknown type {a.get('type')}")
        if a["type"] in EVENT_PARAM_TYPES and "enum" in a:
            raise SystemExit(f"{path}: attribute {aid}: an enumeration is a string")
    for key, m in table.get("metrics", {}).items():
        for aid in m.get("attributes", []):
            t = mb.attrs.get(aid, {}).get("type")
            if t in EVENT_PARAM_TYPES:
                raise SystemExit(f"{path}: metric {key}: attribute {aid}: a {t} is for events only")
    idents = set()
    for key, e in events:
        for k in ("description", "enabled", "attributes"):
            if k not in e:
                raise SystemExit(f"{path}: event {key}: no {k}")
        names = set()
        for aid in e["attributes"]:
            if aid not in mb.attrs:
                raise SystemExit(f"{path}: event {key}: unknown attribute {aid}")
            if mb.attrs[aid]["name"] in names or snake(aid) in names:
                raise SystemExit(f"{path}: event {key}: attribute {aid} given twice")
            names.update((mb.attrs[aid]["name"], snake(aid)))
        if camel(key) in idents:
            raise SystemExit(f"{path}: event {key}: a second event of that identifier")
        idents.add(camel(key))
    return events


def res_record(mb, r):
    """The settings record of a resource attribute."""
    if not mb.events:
        return "metadatagen::ResourceAttributeConfig"
    return "metadatagen::IntResourceAttributeConfig" if r["type"] == "int" else "metadatagen::StrResourceAttributeConfig"


def event_params(mb, e):
    ps = ["const Context& ctx", "tcommon::Timestamp ts"]
    ps += [f"{mb.param_type(a)} {snake(a)}_attribute_value" for a in e["attributes"]]
    return ", ".join(ps)


def event_value(mb, a):
    p = f"{snake(a)}_attribute_value"
    if mb.is_enum(a):
        return f"metadatagen::EventValue::Str(String({p}))"
    kind = ATTRIBUTE_KINDS.get(mb.attrs[a]["type"], "Str")
    if kind == "Slice":
        return f"metadatagen::EventValue::List(&{p})"
    return f"metadatagen::EventValue::{kind}({p})"


def gen_events_header(mb):
    o = ["struct EventsConfig {\n"]
    for key, _ in mb.events:
        o.append(f"  metadatagen::EventConfig {snake(key)};\n")
    o.append("\n  static cfgmap::FieldList<EventsConfig> Fields();\n};\n\n")
    o.append("// Squashed into the component's configuration: its keys are `events`")
    o.append(" and `resource_attributes`.\n" if mb.res else ".\n")
    o.append("struct LogsBuilderConfig {\n  EventsConfig events;\n")
    if mb.res:
        o.append("  ResourceAttributesConfig resource_attributes;\n")
    o.append("\n  static cfgmap::FieldList<LogsBuilderConfig> Fields();\n};\n\n")
    o.append("EventsConfig DefaultEventsConfig();\nLogsBuilderConfig DefaultLogsBuilderConfig();\n\n")
    o.append("using ResourceLogsOption = metadatagen::ResourceLogsOption;\nusing metadatagen::WithLogsResource;\n\n")
    o.append("// The member's events (see metadatagen::LogsBuilder); a record call of a\n"
             "// disabled event does nothing.\n")
    o.append("class LogsBuilder {\n public:\n")
    o.append("  LogsBuilder(const LogsBuilderConfig& cfg, const scraper::Settings& set);\n\n")
    for key, e in mb.events:
        o.append(f"  void Record{camel(key)}Event({event_params(mb, e)});\n")
    o.append("\n  // A copy of rec goes out after the events of the next emit.\n")
    o.append("  void AppendLogRecord(const tlog::LogRecord& rec) { b_.AppendLogRecord(rec); }\n")
    o.append("  void EmitForResource(std::initializer_list<ResourceLogsOption> opts = {});\n")
    o.append("  tlog::Logs Emit(std::initializer_list<ResourceLogsOption> opts = {});\n")
    o.append("  const LogsBuilderConfig& Config() const { return config_; }\n")
    if mb.res:
        o.append("  ResourceBuilder NewResourceBuilder() const { return ResourceBuilder(config_.resource_attributes); }\n")
    o.append("\n private:\n  LogsBuilderConfig config_;\n  metadatagen::LogsBuilder b_;\n};\n\n")
    o.append("LogsBuilder NewLogsBuilder(const LogsBuilderConfig& cfg, const scraper::Settings& set);\n\n")
    return "".join(o)


def gen_events_tables(mb):
    o = []
    for key, e in mb.events:
        c = camel(key)
        alist = ", ".join(f"&k{camel(a)}Attr" for a in e["attributes"])
        if e["attributes"]:
            o.append(f"constexpr const metadatagen::AttributeDef* k{c}EventAttrs[] = {{{alist}}};\n")
        o.append(f"constexpr metadatagen::EventDef k{c}Event{{{cstr(key)}, {cstr(e['description'])}, "
                 f"{('k' + c + 'EventAttrs') if e['attributes'] else '{}'}}};\n")
    o.append("constexpr const metadatagen::EventDef* kEvents[] = {")
    o.append(", ".join(f"&k{camel(k)}Event" for k, _ in mb.events) + "};\n")
    o.append("constexpr metadatagen::LogsMemberDef kLogsMember{kScopeName, kEvents};\n\n")
    o.append("enum EventIndex : size_t {\n")
    for key, _ in mb.events:
        o.append(f"  k{camel(key)}EventIndex,\n")
    o.append("};\n\n")
    o.append("metadatagen::LogsBuilder MakeLogsBuilder(const LogsBuilderConfig& cfg, const scraper::Settings& set) {\n")
    o.append("  metadatagen::LogsBuilder b(kLogsMember, {")
    o.append(", ".join(f"cfg.events.{snake(k)}.enabled" for k, _ in mb.events))
    o.append("}, set.build_info.version);\n")
    for key, _ in mb.res:
        f = snake(key)
        o.append(f"  metadatagen::AddEventFilters(b, {cstr(key)}, cfg.resource_attributes.{f}.events_include,\n"
                 f"                              cfg.resource_attributes.{f}.events_exclude);\n")
    o.append("  return b;\n}\n\n")
    return "".join(o)


def gen_events_source(mb):
    o = []
    for key, r in mb.res:
        if key == mb.res[0][0]:
            o.append("tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {\n")
        f = snake(key)
        put = "PutInt" if r["type"] == "int" else "PutStr"
        o.append(f"  if (config_.{f}.enabled && config_.{f}.override_value) "
                 f"rb_.{put}({cstr(key)}, *config_.{f}.override_value);\n")
    if mb.res:
        o.append("  return rb_.Emit();\n}\n\n")
    o.append("cfgmap::FieldList<EventsConfig> EventsConfig::Fields() {\n  return {\n")
    for key, e in mb.events:
        o.append(f"      cfgmap::Field({cstr(key)}, &EventsConfig::{snake(key)}).Doc({cstr('Settings of ' + key + ': ' + e['description'])}),\n")
    o.append("  };\n}\n\n")
    o.append("cfgmap::FieldList<LogsBuilderConfig> LogsBuilderConfig::Fields() {\n")
    o.append("  return {cfgmap::Field(\"events\", &LogsBuilderConfig::events).Doc(\"Which events are emitted, by name.\")")
    if mb.res:
        o.append(",\n          cfgmap::Field(\"resource_attributes\", &LogsBuilderConfig::resource_attributes)"
                 ".Doc(\"Which resource attributes are set, by name.\")")
    o.append("};\n}\n\n")
    o.append("EventsConfig DefaultEventsConfig() {\n  EventsConfig c;\n")
    for key, e in mb.events:
        o.append(f"  c.{snake(key)}.enabled = {'true' if e['enabled'] else 'false'};\n")
    o.append("  return c;\n}\n\n")
    o.append("LogsBuilderConfig DefaultLogsBuilderConfig() {\n")
    o.append("  return LogsBuilderConfig{.events = DefaultEventsConfig()")
    o.append(", .resource_attributes = DefaultResourceAttributesConfig()" if mb.res else "")
    o.append("};\n}\n\n")
    o.append("LogsBuilder::LogsBuilder(const LogsBuilderConfig& cfg, const scraper::Settings& set)\n")
    o.append("    : config_(cfg), b_(MakeLogsBuilder(config_, set)) {}\n\n")
    for key, e in mb.events:
        c = camel(key)
        o.append(f"void LogsBuilder::Record{c}Event({event_params(mb, e)}) {{\n")
        o.append(f"  if (!b_.Enabled(k{c}EventIndex)) return;\n")
        if e["attributes"]:
            vals = ",\n                                           ".join(event_value(mb, a) for a in e["attributes"])
            o.append(f"  const metadatagen::EventValue values[] = {{{vals}}};\n")
            o.append(f"  b_.Record(k{c}EventIndex, ctx, static_cast<uint64_t>(ts), values);\n}}\n\n")
        else:
            o.append(f"  b_.Record(k{c}EventIndex, ctx, static_cast<uint64_t>(ts), {{}});\n}}\n\n")
    o.append("void LogsBuilder::EmitForResource(std::initializer_list<ResourceLogsOption> opts) {\n")
    o.append("  b_.EmitForResource(std::span<const ResourceLogsOption>(opts.begin(), opts.size()));\n}\n\n")
    o.append("tlog::Logs LogsBuilder::Emit(std::initializer_list<ResourceLogsOption> opts) {\n")
    o.append("  return b_.Emit(std::span<const ResourceLogsOption>(opts.begin(), opts.size()));\n}\n\n")
    o.append("LogsBuilder NewLogsBuilder(const LogsBuilderConfig& cfg, const scraper::Settings& set) {\n")
    o.append("  return LogsBuilder(cfg, set);\n}\n\n")
    return "".join(o)


def event_sample(mb, a):
    """The value the generated test records for an attribute, and what it reads back."""
    at = mb.attrs[a]
    if mb.is_enum(a):
        return f"{mb.enum_type(a)}::k{camel(at['enum'][0])}", f"tcommon::ValueType::Str, {cstr(at['enum'][0])}, 0, 0"
    if at["type"] == "int":
        return "7", "tcommon::ValueType::Int, {}, 7, 0"
    if at["type"] == "double":
        return "2.5", "tcommon::ValueType::Double, {}, 0, 2.5"
    if at["type"] == "bool":
        return "true", "tcommon::ValueType::Bool, {}, 1, 0"
    if at["type"] == "slice":
        return ("Plain::List{Plain(\"a\"), Plain(int64_t{7})}",
                "tcommon::ValueType::Slice, \"[\\\"a\\\",7]\", 0, 0")
    return cstr(at["name"] + "-val"), f"tcommon::ValueType::Str, {cstr(at['name'] + '-val')}, 0, 0"


def gen_events_test(mb, suite):
    o = ["struct WantAttr {\n  std::string_view key;\n  tcommon::ValueType type;\n  std::string_view str;\n"
         "  int64_t num;\n  double dbl;\n};\n\n"]
    o.append("// Every event in emit order: its settings record, its table default and its\n"
             "// attributes as the record calls of RecordEveryEvent put them.\n")
    o.append("struct WantEvent {\n  std::string_view name;\n  metadatagen::EventConfig EventsConfig::*member;\n"
             "  bool enabled;\n  std::span<const WantAttr> attrs;\n};\n\n")
    for key, e in mb.events:
        if e["attributes"]:
            o.append(f"constexpr WantAttr k{camel(key)}Attrs[] = {{\n")
            for a in e["attributes"]:
                o.append(f"    {{{cstr(mb.attr_key(a))}, {event_sample(mb, a)[1]}}},\n")
            o.append("};\n")
    o.append("\n")
    o.append(rows("WantEvent", "kEventTable",
                  [f"{cstr(key)}, &EventsConfig::{snake(key)}, {cbool(e['enabled'])}, "
                   f"{('k' + camel(key) + 'Attrs') if e['attributes'] else '{}'}" for key, e in mb.events]))
    o.append("LogsBuilderConfig EventsEnabled(bool on) {\n  LogsBuilderConfig cfg = DefaultLogsBuilderConfig();\n")
    o.append("  for (const WantEvent& e : kEventTable) (cfg.events.*e.member).enabled = on;\n")
    o.append("  return cfg;\n}\n\n")
    o.append("// Records every event once, in reverse emit order.\n")
    o.append("void RecordEveryEvent(LogsBuilder& lb, const Context& ctx, tcommon::Timestamp ts) {\n")
    for key, e in reversed(mb.events):
        args = ", ".join(["ctx", "ts"] + [event_sample(mb, a)[0] for a in e["attributes"]])
        o.append(f"  lb.Record{camel(key)}Event({args});\n")
    o.append("}\n\n")
    o.append("Context SpanContext() {\n  telemetry::SpanContext sc;\n  sc.trace_id.fill(0x11);\n  sc.span_id.fill(0x22);\n"
             "  return telemetry::ContextWithSpanContext(Context::Background(), sc);\n}\n\n")
    o.append("std::vector<std::string> EventNames(const tlog::Logs& logs) {\n  std::vector<std::string> names;\n"
             "  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {\n"
             "    tlog::LogRecordSlice recs = logs.ResourceLogs().At(i).ScopeLogs().At(0).LogRecords();\n"
             "    for (int j = 0; j < recs.Len(); ++j) names.emplace_back(recs.At(j).EventName());\n  }\n"
             "  return names;\n}\n\n")
    o.append(f"TEST({suite}, EveryEventEmitsAsItsTableSays) {{\n")
    o.append("  scraper::Settings set;\n  set.build_info.version = \"1.2.3\";\n")
    o.append("  LogsBuilder lb(EventsEnabled(true), set);\n  RecordEveryEvent(lb, SpanContext(), tcommon::Timestamp(1000));\n")
    o.append("  tlog::Logs out = lb.Emit();\n  ASSERT_EQ(out.ResourceLogs().Len(), 1);\n")
    o.append("  tlog::ResourceLogs rl = out.ResourceLogs().At(0);\n  EXPECT_EQ(rl.SchemaUrl(), \"\");\n")
    o.append("  ASSERT_EQ(rl.ScopeLogs().Len(), 1);\n  tlog::ScopeLogs sl = rl.ScopeLogs().At(0);\n")
    o.append("  EXPECT_EQ(sl.Scope().Name(), kScopeName);\n  EXPECT_EQ(sl.Scope().Version(), \"1.2.3\");\n")
    o.append("  ASSERT_EQ(sl.LogRecords().Len(), static_cast<int>(kEventTable.size()));\n")
    o.append("  for (int i = 0; i < sl.LogRecords().Len(); ++i) {\n    tlog::LogRecord r = sl.LogRecords().At(i);\n")
    o.append("    const WantEvent& e = kEventTable[static_cast<size_t>(i)];\n    SCOPED_TRACE(e.name);\n")
    o.append("    EXPECT_EQ(r.EventName(), e.name);\n    EXPECT_EQ(static_cast<uint64_t>(r.Timestamp()), 1000u);\n")
    o.append("    EXPECT_EQ(static_cast<uint64_t>(r.ObservedTimestamp()), 0u);\n")
    o.append("    EXPECT_EQ(r.SeverityNumber(), tlog::SeverityNumberUnspecified);\n")
    o.append("    EXPECT_EQ(r.Body().Type(), tcommon::ValueType::Empty);\n")
    o.append("    EXPECT_EQ(r.TraceID().Bytes()[0], 0x11);\n    EXPECT_EQ(r.SpanID().Bytes()[7], 0x22);\n")
    o.append("    ASSERT_EQ(r.Attributes().Len(), static_cast<int>(e.attrs.size()));\n    size_t k = 0;\n")
    o.append("    for (auto [key, v] : r.Attributes().All()) {\n      const WantAttr& w = e.attrs[k++];\n")
    o.append("      EXPECT_EQ(key, w.key);\n      ASSERT_EQ(v.Type(), w.type) << key;\n")
    o.append("      if (w.type == tcommon::ValueType::Str) {\n        EXPECT_EQ(v.Str(), w.str) << key;\n")
    o.append("      } else if (w.type == tcommon::ValueType::Int) {\n        EXPECT_EQ(v.Int(), w.num) << key;\n")
    if any(mb.attrs[a]["type"] in ("bool", "slice") for _, e in mb.events for a in e["attributes"]):
        o.append("      } else if (w.type == tcommon::ValueType::Bool) {\n        EXPECT_EQ(v.Bool(), w.num != 0) << key;\n")
        o.append("      } else if (w.type == tcommon::ValueType::Slice) {\n        EXPECT_EQ(v.AsString(), w.str) << key;\n")
    o.append("      } else {\n        EXPECT_EQ(v.Double(), w.dbl) << key;\n      }\n    }\n  }\n")
    o.append("  // Nothing is left for the next emit.\n  EXPECT_EQ(lb.Emit().ResourceLogs().Len(), 0);\n}\n\n")
    o.append(f"TEST({suite}, EventsGroupInEmitOrderAndCarryNoSpanWithoutOne) {{\n")
    o.append("  LogsBuilder lb(EventsEnabled(true), scraper::Settings{});\n")
    o.append("  RecordEveryEvent(lb, Context::Background(), tcommon::Timestamp(1));\n")
    o.append("  RecordEveryEvent(lb, Context::Background(), tcommon::Timestamp(2));\n")
    o.append("  tlog::Logs out = lb.Emit();\n  std::vector<std::string> want;\n")
    o.append("  for (const WantEvent& e : kEventTable) want.insert(want.end(), 2, std::string(e.name));\n")
    o.append("  EXPECT_EQ(EventNames(out), want);\n")
    o.append("  tlog::LogRecordSlice recs = out.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();\n")
    o.append("  for (int i = 0; i < recs.Len(); ++i) {\n")
    o.append("    EXPECT_EQ(static_cast<uint64_t>(recs.At(i).Timestamp()), static_cast<uint64_t>(i % 2 + 1));\n")
    o.append("    EXPECT_TRUE(recs.At(i).TraceID().IsEmpty());\n    EXPECT_TRUE(recs.At(i).SpanID().IsEmpty());\n  }\n}\n\n")
    o.append(f"TEST({suite}, DisabledEventsRecordNothing) {{\n")
    o.append("  LogsBuilder lb(EventsEnabled(false), scraper::Settings{});\n")
    o.append("  RecordEveryEvent(lb, SpanContext(), tcommon::Timestamp(1000));\n")
    o.append("  EXPECT_EQ(lb.Emit().ResourceLogs().Len(), 0);\n")
    o.append("  // Each event alone: only its records go out.\n")
    o.append("  for (const WantEvent& e : kEventTable) {\n    LogsBuilderConfig cfg = EventsEnabled(false);\n")
    o.append("    (cfg.events.*e.member).enabled = true;\n")
    o.append("    LogsBuilder one(cfg, scraper::Settings{});\n    RecordEveryEvent(one, SpanContext(), tcommon::Timestamp(1000));\n")
    o.append("    EXPECT_EQ(EventNames(one.Emit()), std::vector<std::string>{std::string(e.name)});\n  }\n}\n\n")
    by_record = {}
    for key, r in mb.res:
        by_record.setdefault(res_record(mb, r), []).append((key, r))
    if mb.res:
        o.append("// A resource attribute's settings record and its table default.\n")
        o.append("template <class R>\nstruct ResourceRow {\n  std::string_view key;\n  R ResourceAttributesConfig::*member;\n"
                 "  bool enabled;\n};\n\n")
        for rec, rs in by_record.items():
            name = "k" + rec.split("::")[-1].replace("ResourceAttributeConfig", "") + "ResourceRows"
            o.append(rows(f"ResourceRow<{rec}>", name,
                          [f"{cstr(key)}, &ResourceAttributesConfig::{snake(key)}, {cbool(r['enabled'])}" for key, r in rs]))
        o.append("template <class R, size_t N>\n"
                 "void ExpectResourceDefaults(const ResourceAttributesConfig& c, const std::array<ResourceRow<R>, N>& rows) {\n"
                 "  for (const ResourceRow<R>& row : rows) {\n    const R& r = c.*row.member;\n"
                 "    EXPECT_EQ(r.enabled, row.enabled) << row.key;\n"
                 "    EXPECT_FALSE(r.override_value || r.events_include || r.events_exclude) << row.key;\n  }\n}\n\n")
    o.append(f"TEST({suite}, EventDefaultsFollowTheTable) {{\n  const LogsBuilderConfig c = DefaultLogsBuilderConfig();\n")
    o.append("  for (const WantEvent& e : kEventTable) {\n    EXPECT_EQ((c.events.*e.member).enabled, e.enabled) << e.name;\n"
             "    EXPECT_FALSE((c.events.*e.member).enabled_set_by_user) << e.name;\n  }\n")
    for rec in by_record:
        name = "k" + rec.split("::")[-1].replace("ResourceAttributeConfig", "") + "ResourceRows"
        o.append(f"  ExpectResourceDefaults(c.resource_attributes, {name});\n")
    key, e = mb.events[0]
    en = "false" if e["enabled"] else "true"
    o.append("  // Writing `enabled` is noted; other events stay unset.\n")
    o.append("  LogsBuilderConfig cfg = DefaultLogsBuilderConfig();\n")
    o.append("  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{\n")
    o.append(f"      {{\"events\", cfgmap::Value::Map{{{{{cstr(key)}, cfgmap::Value::Map{{{{\"enabled\", {en}}}}}}}}}}}}});\n")
    o.append("  ASSERT_FALSE(conf.Unmarshal(&cfg));\n")
    o.append(f"  EXPECT_EQ(cfg.events.{snake(key)}.enabled, {en});\n")
    o.append(f"  EXPECT_TRUE(cfg.events.{snake(key)}.enabled_set_by_user);\n")
    if len(mb.events) > 1:
        o.append(f"  EXPECT_FALSE(cfg.events.{snake(mb.events[1][0])}.enabled_set_by_user);\n")
    o.append("}\n\n")
    strs = [(k, r) for k, r in mb.res if r["type"] != "int"]
    if strs:
        o.append(gen_events_filter_test(mb, suite, strs[0][0]))
    return "".join(o)


def gen_events_filter_test(mb, suite, key):
    f = snake(key)
    setter = f"Set{camel(key)}"
    o = ["// One scrape's events under a resource whose attribute is value (none\n// when value is null).\n",
         "tlog::Logs EmitUnder(const LogsBuilderConfig& cfg, const char* value) {\n",
         "  LogsBuilder lb(cfg, scraper::Settings{});\n",
         "  RecordEveryEvent(lb, SpanContext(), tcommon::Timestamp(1000));\n",
         "  ResourceBuilder rb = lb.NewResourceBuilder();\n",
         f"  if (value != nullptr) rb.{setter}(value);\n",
         "  tdata::Owned<tcommon::Resource> res = rb.Emit();\n",
         "  return lb.Emit({WithLogsResource(*res)});\n}\n\n"]
    o.append(f"TEST({suite}, EventFiltersOfTheResource) {{\n")
    o.append("  LogsBuilderConfig cfg = EventsEnabled(true);\n")
    o.append(f"  metadatagen::StrResourceAttributeConfig& attr = cfg.resource_attributes.{f};\n")
    o.append("  attr.enabled = true;\n")
    o.append("  const int all = static_cast<int>(kEventTable.size());\n")
    o.append("  auto count = [](const tlog::Logs& l) { return static_cast<int>(l.LogRecordCount()); };\n")
    o.append("  attr.events_include = std::vector<metadatagen::FilterRule>{{.strict = \"kept\", .regexp = {}}};\n")
    o.append("  EXPECT_EQ(count(EmitUnder(cfg, \"kept\")), all);\n")
    o.append("  EXPECT_EQ(count(EmitUnder(cfg, \"other\")), 0);\n")
    o.append("  EXPECT_EQ(count(EmitUnder(cfg, nullptr)), all) << \"a resource without the attribute passes\";\n")
    o.append("  attr.events_include = std::vector<metadatagen::FilterRule>{};\n")
    o.append("  EXPECT_EQ(count(EmitUnder(cfg, \"kept\")), 0) << \"a given empty list matches nothing\";\n")
    o.append("  attr.events_include.reset();\n")
    o.append("  attr.events_exclude = std::vector<metadatagen::FilterRule>{{.strict = {}, .regexp = \"^dr\"}};\n")
    o.append("  EXPECT_EQ(count(EmitUnder(cfg, \"dropped\")), 0);\n")
    o.append("  EXPECT_EQ(count(EmitUnder(cfg, \"kept\")), all);\n")
    o.append("  attr.events_exclude.reset();\n")
    o.append("  // The metrics' filters leave events alone.\n")
    o.append("  attr.metrics_include = std::vector<metadatagen::FilterRule>{{.strict = \"kept\", .regexp = {}}};\n"
             "  attr.metrics_exclude = std::vector<metadatagen::FilterRule>{{.strict = \"other\", .regexp = {}}};\n")
    o.append("  EXPECT_EQ(count(EmitUnder(cfg, \"other\")), all);\n")
    o.append("  // An override replaces the value set, so the filters see it; a disabled\n  // attribute's override is not put.\n")
    o.append("  attr.events_include = std::vector<metadatagen::FilterRule>{{.strict = \"forced\", .regexp = {}}};\n")
    o.append("  attr.override_value = \"forced\";\n")
    o.append("  tlog::Logs forced = EmitUnder(cfg, \"other\");\n  ASSERT_EQ(count(forced), all);\n")
    o.append(f"  EXPECT_EQ(forced.ResourceLogs().At(0).Resource().Attributes().Get({cstr(key)}).first.Str(), \"forced\");\n")
    o.append("  attr.events_include.reset();\n  attr.enabled = false;\n")
    o.append("  tlog::Logs off = EmitUnder(cfg, \"other\");\n  ASSERT_EQ(count(off), all);\n")
    o.append(f"  EXPECT_FALSE(off.ResourceLogs().At(0).Resource().Attributes().Get({cstr(key)}).second);\n}}\n\n")
    return "".join(o)


def gen_events_docs(mb):
    o = ["\n| event | description | attributes | enabled |\n|---|---|---|---|\n"]
    for key, e in mb.events:
        attrs = ", ".join(mb.attr_key(a) for a in e["attributes"]) or "none"
        o.append(f"| `{key}` | {e['description']} | {attrs} | {'yes' if e['enabled'] else 'no'} |\n")
    return "".join(o)


RESOURCE_TYPES = {"string": ("std::string_view", "PutStr"), "int": ("int64_t", "PutInt"),
                  "bool": ("bool", "PutBool"), "strings": ("const std::vector<std::string>&", "PutStrs")}


class ResourceMember:
    """A member with resource attributes only."""

    def __init__(self, table, path, shared=None):
        self.path = path
        use_spellings(table)
        self.type = table["type"]
        shared = shared or {}
        self.res = [(k, {**shared.get(k, {}), **r}) for k, r in table["resource_attributes"].items()]
        if [k for k, _ in self.res] != sorted(k for k, _ in self.res):
            raise SystemExit(f"{path}: resource_attributes not in key order")
        for key, r in self.res:
            if "type" not in r:
                raise SystemExit(f"{path}: resource attribute {key}: no type")
            if r["type"] not in RESOURCE_TYPES:
                raise SystemExit(f"{path}: resource attribute {key}: unknown type {r['type']}")
            if not r.get("description"):
                raise SystemExit(f"{path}: resource attribute {key}: no description")
        if "namespaces" in table:
            self.spaces = list(table["namespaces"].items())
        else:
            self.spaces = [(table["namespace"], table.get("plain_record", "defaults"))]
        for _, plain in self.spaces:
            if plain not in ("defaults", "off"):
                raise SystemExit(f'{path}: plain_record is "defaults" or "off"')
        names = [snake(k) for k, _ in self.res] + [camel(k) for k, _ in self.res]
        if len(set(names)) != len(names):
            raise SystemExit(f"{path}: two resource attributes with one field or setter name")


def gen_resource_header(mb):
    lists = any(r["type"] == "strings" for _, r in mb.res)
    o = [HEADER.format(table=mb.path), "#pragma once\n\n#include <cstdint>\n",
         "#include <string>\n#include <string_view>\n#include <vector>\n\n" if lists else "#include <string_view>\n\n",
         '#include "internal/metadatagen/config.h"\n#include "internal/metadatagen/resource.h"\n']
    for ns, plain in mb.spaces:
        o.append(gen_resource_records(mb, ns, plain))
    return "".join(o)


def gen_resource_records(mb, ns, plain):
    o = [f"\nnamespace {ns} {{\n\n", "using ResourceAttributeConfig = metadatagen::ResourceAttributeEnabledConfig;\n\n"]
    if plain == "off":
        o.append("// One entry per attribute, in key order; all off here, the defaults are\n"
                 "// DefaultResourceAttributesConfig().\n")
    else:
        o.append("// One entry per attribute, in key order, with its default.\n")
    o.append("struct ResourceAttributesConfig {\n")
    for key, r in mb.res:
        init = "" if plain == "off" else f"{{.enabled = {'true' if r['enabled'] else 'false'}}}"
        o.append(f"  ResourceAttributeConfig {snake(key)}{init};\n")
    o.append("\n  static cfgmap::FieldList<ResourceAttributesConfig> Fields();\n};\n\n")
    o.append("ResourceAttributesConfig DefaultResourceAttributesConfig();\n\n")
    o.append("// Puts only the enabled attributes; Emit hands the resource over and\n// starts an empty one.\n")
    o.append("class ResourceBuilder {\n public:\n")
    o.append("  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg) {}\n")
    for key, r in mb.res:
        t, put = RESOURCE_TYPES[r["type"]]
        o.append(f"  void Set{camel(key)}({t} v) {{\n    if (config_.{snake(key)}.enabled) rb_.{put}({cstr(key)}, v);\n  }}\n")
    o.append("  tdata::Owned<tcommon::Resource> Emit() { return rb_.Emit(); }\n\n")
    o.append(" private:\n  ResourceAttributesConfig config_;\n  metadatagen::ResourceBuilder rb_;\n};\n\n")
    o.append(f"}}  // namespace {ns}\n")
    return "".join(o)


def gen_resource_inc(mb, include):
    o = [HEADER.format(table=mb.path),
         "// The definitions of the records' Fields and defaults, included by one\n// source of the member.\n",
         f'#include "{include}/resource_attributes.h"\n']
    for ns, plain in mb.spaces:
        o.append(f"\nnamespace {ns} {{\n\n")
        o.append(gen_resource_definitions(mb, plain))
        o.append(f"}}  // namespace {ns}\n")
    return "".join(o)


def gen_resource_definitions(mb, plain):
    o = []
    o.append("cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {\n  return {\n")
    for key, r in mb.res:
        o.append(f"      cfgmap::Field({cstr(key)}, &ResourceAttributesConfig::{snake(key)}).Doc({cstr('Settings of ' + key + ': ' + r['description'])}),\n")
    o.append("  };\n}\n\n")
    o.append("ResourceAttributesConfig DefaultResourceAttributesConfig() {\n")
    if plain == "off":
        o.append("  ResourceAttributesConfig c;\n")
        for key, r in mb.res:
            if r["enabled"]:
                o.append(f"  c.{snake(key)}.enabled = true;\n")
        o.append("  return c;\n}\n\n")
    else:
        o.append("  return {};\n}\n\n")
    return "".join(o)


def gen_resource_docs(mb):
    o = [f"<!-- Generated by internal/metadatagen/metadatagen.py from {mb.path}. Do not edit. -->\n",
         f"# {mb.type}\n\n", "| resource attribute | type | enabled | description |\n|---|---|---|---|\n"]
    for key, r in mb.res:
        o.append(f"| `{key}` | {r['type']} | {'yes' if r['enabled'] else 'no'} | {r['description']} |\n")
    return "".join(o)


STAGES = {"alpha": "Alpha", "beta": "Beta", "stable": "Stable", "deprecated": "Deprecated"}
INSTRUMENTS = {("counter", "int"): ("telemetry::Counter<int64_t>", "Int64Counter"),
               ("counter", "double"): ("telemetry::Counter<double>", "Float64Counter"),
               ("updown_counter", "int"): ("telemetry::UpDownCounter<int64_t>", "Int64UpDownCounter"),
               ("gauge", "int"): ("telemetry::Gauge<int64_t>", "Int64Gauge"),
               ("gauge", "double"): ("telemetry::Gauge<double>", "Float64Gauge"),
               ("histogram", "int"): ("telemetry::Histogram<int64_t>", "Int64Histogram"),
               ("histogram", "double"): ("telemetry::Histogram<double>", "Float64Histogram"),
               ("observable_counter", "int"): ("telemetry::Int64Observable", "Int64ObservableCounter"),
               ("observable_counter", "double"): ("telemetry::Float64Observable", "Float64ObservableCounter"),
               ("observable_updown_counter", "int"): ("telemetry::Int64Observable", "Int64ObservableUpDownCounter"),
               ("observable_gauge", "int"): ("telemetry::Int64Observable", "Int64ObservableGauge"),
               ("observable_gauge", "double"): ("telemetry::Float64Observable", "Float64ObservableGauge")}


class ComponentMember:
    """A member with its own telemetry and feature gates, scraping nothing."""

    def __init__(self, table, path):
        self.path = path
        use_spellings(table)
        self.type = table["type"]
        self.ns = table["namespace"]
        self.types = list(table.get("component_types", {}).items())
        self.constants = list(table.get("constants", {}).items())
        self.scope_name = table.get("scope_name")
        self.gates = table.get("gates", [])
        self.telemetry = sorted(table.get("telemetry", {}).items())
        self.builder = bool(self.telemetry) and table.get("builder", True)
        self.groups = table.get("telemetry_groups", [])
        if self.builder and not self.scope_name:
            raise SystemExit(f"{path}: telemetry needs scope_name")
        ids, names = set(), set()
        for g in self.gates:
            for k in ("name", "id", "stage", "from_version", "description"):
                if not g.get(k):
                    raise SystemExit(f"{path}: gate {g.get('id', '?')}: no {k}")
            if g["stage"] not in STAGES:
                raise SystemExit(f"{path}: gate {g['id']}: unknown stage {g['stage']}")
            if g["id"] in ids or g["name"] in names:
                raise SystemExit(f"{path}: gate {g['id']}: given twice")
            ids.add(g["id"])
            names.add(g["name"])
            g.setdefault("id_constant", f"k{g['name']}GateID")
        for key, t in self.telemetry:
            t.setdefault("name", key)
            if (t.get("instrument"), t.get("value")) not in INSTRUMENTS:
                raise SystemExit(f"{path}: telemetry {key}: unknown instrument {t.get('instrument')}/{t.get('value')}")
            if "description" not in t or "unit" not in t:
                raise SystemExit(f"{path}: telemetry {key}: no description or unit")
            t.setdefault("attributes", [])
            if "bounds" in t and t["instrument"] != "histogram":
                raise SystemExit(f"{path}: telemetry {key}: bounds of an instrument that is no histogram")
        if self.telemetry and not self.groups:
            raise SystemExit(f"{path}: telemetry needs telemetry_groups")
        titles = [g.get("title") for g in self.groups]
        for g in self.groups:
            if not g.get("title") or not g.get("about") or not g.get("meter"):
                raise SystemExit(f"{path}: a telemetry group without title, about or meter")
        for key, t in self.telemetry:
            t.setdefault("group", titles[0] if titles else "")
            if t["group"] not in titles:
                raise SystemExit(f"{path}: telemetry {key}: unknown group {t['group']}")
        names = [t["name"] for _, t in self.telemetry]
        if len(set(names)) != len(names):
            raise SystemExit(f"{path}: telemetry: an instrument name given twice")


def gen_component_header(mb):
    o = [HEADER.format(table=mb.path), "#pragma once\n\n"]
    std = ["<string_view>"] + (["<cstdint>", "<memory>"] if mb.telemetry else [])
    o.append("".join(f"#include {h}\n" for h in sorted(std)) + "\n")
    quarnel = []
    if mb.telemetry:
        quarnel.append("component/component.h")
    elif mb.types:
        quarnel.append("component/identity.h")
    if mb.telemetry:
        quarnel += ["component/telemetry/telemetry.h", "internal/base/error.h", "internal/metadatagen/instrument.h"]
    if mb.gates:
        quarnel.append("featuregate/registry.h")
    if quarnel:
        o.append("".join(f'#include "{h}"\n' for h in sorted(quarnel)) + "\n")
    o.append(f"namespace {mb.ns} {{\n\n")
    for name, text in mb.constants:
        o.append(f"inline constexpr std::string_view {name} = {cstr(text)};\n")
    if mb.scope_name:
        o.append(f"// The meter of the member's own telemetry.\ninline constexpr std::string_view kScopeName = {cstr(mb.scope_name)};\n")
    if mb.constants or mb.scope_name:
        o.append("\n")
    for name, t in mb.types:
        o.append(f"const component::Type& {name}();  // {t}\n")
    if mb.types:
        o.append("\n")
    if mb.gates:
        o.append("// Each accessor registers its gate in the global registry on first call;\n"
                 "// RegisterGates registers all of them in this order (a failure stops the\n"
                 "// program) and is called at start-up, before the command line applies.\n")
    for g in mb.gates:
        o.append(f"inline constexpr std::string_view {g['id_constant']} = {cstr(g['id'])};\n")
        o.append(f"const featuregate::Gate& {g['name']}Gate();\n")
    if mb.gates:
        o.append("void RegisterGates();\n\n")
    if mb.telemetry:
        o.append("// The member's instruments as its table declares them.\n")
        for key, t in mb.telemetry:
            attrs = f"; attributes {', '.join(t['attributes'])}" if t["attributes"] else ""
            o.append(f"// {t['name']} ({t['instrument']}, {t['unit']}{attrs})\n")
            o.append(f"extern const metadatagen::Instrument<{INSTRUMENTS[(t['instrument'], t['value'])][0]}> "
                     f"k{camel(key)};\n")
        o.append("\n")
    if mb.builder:
        o.append("// The member's instruments, made from one set of telemetry settings.\nstruct TelemetryBuilder {\n")
        for key, t in mb.telemetry:
            o.append(f"  std::shared_ptr<{INSTRUMENTS[(t['instrument'], t['value'])][0]}> {snake(key)};\n")
        o.append("};\n\n// Fails when the meter yields no instrument, naming it.\n")
        o.append("Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings);\n\n")
    o.append(f"}}  // namespace {mb.ns}\n")
    return "".join(o)


def gen_component_source(mb, include):
    o = [HEADER.format(table=mb.path), f'#include "{include}/metadata.h"\n\n']
    if mb.telemetry:
        o.append("#include <string>\n#include <utility>\n\n")
    o.append(f"namespace {mb.ns} {{\n\n")
    for name, t in mb.types:
        o.append(f"const component::Type& {name}() {{\n  static const component::Type t = component::MustNewType({cstr(t)});\n"
                 "  return t;\n}\n\n")
    for g in mb.gates:
        o.append(f"const featuregate::Gate& {g['name']}Gate() {{\n")
        o.append(f"  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(\n")
        o.append(f"      {g['id_constant']}, featuregate::Stage::{STAGES[g['stage']]},\n")
        opts = [f".description = {cstr(g['description'])}"]
        if g.get("reference"):
            opts.append(f".reference_url = {cstr(g['reference'])}")
        opts.append(f".from_version = {cstr(g['from_version'])}")
        if g.get("to_version"):
            opts.append(f".to_version = {cstr(g['to_version'])}")
        o.append("      {" + ",\n       ".join(opts) + "});\n  return gate;\n}\n\n")
    if mb.gates:
        o.append("void RegisterGates() {\n" + "".join(f"  (void){g['name']}Gate();\n" for g in mb.gates) + "}\n\n")
    for key, t in mb.telemetry:
        cls, make = INSTRUMENTS[(t["instrument"], t["value"])]
        bounds = ""
        if "bounds" in t:
            bounds = ", .explicit_bucket_boundaries = {" + ", ".join(repr(float(b)) for b in t["bounds"]) + "}"
        o.append(f"constinit const metadatagen::Instrument<{cls}> k{camel(key)} = {{\n"
                 f"    {cstr(t['name'])}, {cstr(t['description'])}, {cstr(t['unit'])},\n"
                 f"    [](telemetry::Meter& meter, telemetry::AttributeSet attrs) {{\n"
                 f"      return meter.{make}({cstr(t['name'])}, {{.description = {cstr(t['description'])}, "
                 f".unit = {cstr(t['unit'])}, .attributes = std::move(attrs){bounds}}});\n    }}}};\n\n")
    if mb.builder:
        o.append("Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings) {\n")
        o.append("  std::shared_ptr<telemetry::Meter> meter = settings.meter_provider->GetMeter(kScopeName);\n")
        o.append("  auto tb = std::make_shared<TelemetryBuilder>();\n")
        for key, t in mb.telemetry:
            f = snake(key)
            o.append(f"  tb->{f} = k{camel(key)}.Make(*meter);\n")
            o.append(f"  if (!tb->{f}) return Error::New(\"failed to create instrument {t['name']}\");\n")
        o.append("  return tb;\n}\n\n")
    o.append(f"}}  // namespace {mb.ns}\n")
    return "".join(o)


def gen_component_test(mb, include):
    suite = camel(mb.ns.split("::")[1]) + "Metadata"
    o = [HEADER.format(table=mb.path), f'#include "{include}/metadata.h"\n\n',
         "#include <gtest/gtest.h>\n\n#include <map>\n#include <string>\n#include <vector>\n\n",
         f"namespace {mb.ns} {{\nnamespace {{\n\n"]
    for name, t in mb.types:
        o.append(f"TEST({suite}, {name}) {{ EXPECT_EQ({name}().String(), {cstr(t)}); }}\n\n")
    if mb.gates:
        o.append(f"TEST({suite}, GatesAsTheTableSays) {{\n  RegisterGates();\n")
        o.append("  struct Want {\n    const featuregate::Gate* gate;\n    std::string id;\n    featuregate::Stage stage;\n"
                 "    bool enabled;\n    std::string description, reference, from, to;\n  };\n")
        o.append("  const std::vector<Want> table = {\n")
        for g in mb.gates:
            st = STAGES[g["stage"]]
            en = "true" if g["stage"] in ("beta", "stable") else "false"
            o.append(f"      {{&{g['name']}Gate(), {cstr(g['id'])}, featuregate::Stage::{st}, {en}, {cstr(g['description'])}, "
                     f"{cstr(g.get('reference', ''))}, {cstr(g['from_version'])}, {cstr(g.get('to_version', ''))}}},\n")
        o.append("  };\n  std::map<std::string, int> listed;\n")
        o.append("  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) { ++listed[g.ID()]; });\n")
        o.append("  for (const Want& w : table) {\n    SCOPED_TRACE(w.id);\n    EXPECT_EQ(w.gate->ID(), w.id);\n")
        o.append("    EXPECT_EQ(w.gate->GetStage(), w.stage);\n    EXPECT_EQ(w.gate->IsEnabled(), w.enabled);\n")
        o.append("    EXPECT_EQ(w.gate->Description(), w.description);\n    EXPECT_EQ(w.gate->ReferenceURL(), w.reference);\n")
        o.append("    EXPECT_EQ(w.gate->FromVersion(), w.from);\n    EXPECT_EQ(w.gate->ToVersion(), w.to);\n")
        o.append("    EXPECT_EQ(listed[w.id], 1);\n  }\n")
        o.append("  // Registering again keeps the gates.\n  RegisterGates();\n")
        o.append(f"  EXPECT_EQ(&{mb.gates[0]['name']}Gate(), table[0].gate);\n}}\n\n")
    if mb.telemetry:
        o.append(gen_component_meter_test(mb, suite))
    o.append(f"}}  // namespace\n}}  // namespace {mb.ns}\n")
    return "".join(o)


def gen_component_meter_test(mb, suite):
    o = ["// Keeps what every instrument was made with; refuses the names in refused.\n",
         "class RecordingMeter final : public telemetry::Meter {\n public:\n",
         "  struct Made {\n    std::string kind, description, unit;\n    std::vector<double> bounds;\n"
         "    size_t attributes = 0;\n  };\n",
         "  std::map<std::string, Made> made;\n  std::string refused;\n\n"]
    kinds = sorted({INSTRUMENTS[k] for k in INSTRUMENTS})
    for cls, fn in kinds:
        o.append(f"  std::shared_ptr<{cls}> {fn}(std::string_view name, telemetry::InstrumentOptions opts) override {{\n")
        o.append(f"    if (!Keep(\"{fn}\", name, opts)) return nullptr;\n")
        o.append(f"    return nop_->{fn}(name, opts);\n  }}\n")
    o.append("\n private:\n"
             "  bool Keep(std::string kind, std::string_view name, const telemetry::InstrumentOptions& opts) {\n"
             "    if (name == refused) return false;\n"
             "    made[std::string(name)] = {std::move(kind), opts.description, opts.unit, opts.explicit_bucket_boundaries,\n"
             "                               opts.attributes.size()};\n    return true;\n  }\n\n"
             "  std::shared_ptr<telemetry::Meter> nop_ = telemetry::NoopMeterProvider()->GetMeter(\"\");\n};\n")
    o.append("\nclass RecordingProvider final : public telemetry::MeterProvider {\n public:\n"
             "  std::shared_ptr<RecordingMeter> meter = std::make_shared<RecordingMeter>();\n  std::string scope;\n"
             "  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view name, telemetry::ScopeOptions) override {\n"
             "    scope = name;\n    return meter;\n  }\n};\n\n")
    o.append(f"TEST({suite}, InstrumentsAsTheTableSays) {{\n  RecordingMeter meter;\n")
    o.append("  const telemetry::AttributeSet attrs{{\"a\", std::string(\"1\")}, {\"b\", std::string(\"2\")}};\n")
    for key, t in mb.telemetry:
        o.append(f"  EXPECT_NE(k{camel(key)}.Make(meter, attrs), nullptr);\n")
        o.append(f"  EXPECT_EQ(k{camel(key)}.name, {cstr(t['name'])});\n")
    o.append("  const std::map<std::string, RecordingMeter::Made> want = {\n")
    for key, t in mb.telemetry:
        fn = INSTRUMENTS[(t["instrument"], t["value"])][1]
        bounds = ", ".join(repr(float(b)) for b in t.get("bounds", []))
        o.append(f"      {{{cstr(t['name'])}, {{{cstr(fn)}, {cstr(t['description'])}, {cstr(t['unit'])}, {{{bounds}}}, 2}}}},\n")
    o.append("  };\n  ASSERT_EQ(meter.made.size(), want.size());\n")
    o.append("  for (const auto& [name, w] : want) {\n    SCOPED_TRACE(name);\n    auto it = meter.made.find(name);\n"
             "    ASSERT_NE(it, meter.made.end());\n    EXPECT_EQ(it->second.kind, w.kind);\n"
             "    EXPECT_EQ(it->second.description, w.description);\n    EXPECT_EQ(it->second.unit, w.unit);\n"
             "    EXPECT_EQ(it->second.bounds, w.bounds);\n    EXPECT_EQ(it->second.attributes, w.attributes);\n  }\n}\n\n")
    if not mb.builder:
        return "".join(o)
    o.append(f"TEST({suite}, BuilderMakesEveryInstrument) {{\n  auto provider = std::make_shared<RecordingProvider>();\n")
    o.append("  component::TelemetrySettings set;\n  set.meter_provider = provider;\n")
    o.append("  Result<std::shared_ptr<TelemetryBuilder>> tb = NewTelemetryBuilder(set);\n  ASSERT_TRUE(tb.ok());\n")
    o.append(f"  EXPECT_EQ(provider->scope, {cstr(mb.scope_name)});\n")
    o.append(f"  EXPECT_EQ(provider->meter->made.size(), {len(mb.telemetry)}u);\n")
    for key, t in mb.telemetry:
        o.append(f"  EXPECT_NE((*tb)->{snake(key)}, nullptr);\n")
        o.append(f"  EXPECT_EQ(provider->meter->made[{cstr(t['name'])}].attributes, 0u);\n")
    last = mb.telemetry[-1][1]["name"]
    o.append(f"  // A meter that yields no instrument fails the builder, naming the instrument.\n")
    o.append(f"  auto refusing = std::make_shared<RecordingProvider>();\n  refusing->meter->refused = {cstr(last)};\n")
    o.append("  set.meter_provider = refusing;\n  Result<std::shared_ptr<TelemetryBuilder>> failed = NewTelemetryBuilder(set);\n")
    o.append("  ASSERT_FALSE(failed.ok());\n")
    o.append(f"  EXPECT_EQ(failed.error().Message(), {cstr('failed to create instrument ' + last)});\n}}\n\n")
    return "".join(o)


def gen_component_yaml(mb):
    """The instruments by group, as quarnel-docgen reads them for the agent's metrics page."""
    o = [f"# Generated by internal/metadatagen/metadatagen.py from {mb.path}. Do not edit.\n", "groups:\n"]
    if not mb.telemetry:
        return o[0] + "groups: []\n"
    for g in mb.groups:
        o.append(f"  - title: {cstr(g['title'])}\n    declared: {cstr(mb.path)}\n    about: {cstr(g['about'])}\n"
                 f"    meter: {cstr(g['meter'])}\n")
        for k in ("gate", "never"):
            if g.get(k):
                o.append(f"    {k}: {cstr(g[k])}\n")
        o.append("    instruments:\n")
        for key, t in sorted(mb.telemetry, key=lambda kt: kt[1]["name"]):
            if t["group"] != g["title"]:
                continue
            attrs = ", ".join(cstr(a) for a in t["attributes"])
            o.append(f"      - name: {cstr(t['name'])}\n        type: {t['instrument']}\n        unit: {cstr(t['unit'])}\n"
                     f"        attributes: [{attrs}]\n        description: {cstr(t['description'])}\n")
    return "".join(o)


def gen_component_docs(mb):
    o = [f"<!-- Generated by internal/metadatagen/metadatagen.py from {mb.path}. Do not edit. -->\n",
         f"# {mb.type}\n\n"]
    if mb.telemetry and mb.scope_name:
        o.append(f"Telemetry of the meter `{mb.scope_name}`:\n\n| instrument | kind | description | unit |\n|---|---|---|---|\n")
        for key, t in mb.telemetry:
            o.append(f"| `{t['name']}` | {t['instrument']} ({t['value']}) | {t['description']} | {t['unit']} |\n")
        o.append("\n")
    if mb.gates:
        o.append("| feature gate | stage | from | description |\n|---|---|---|---|\n")
        for g in mb.gates:
            o.append(f"| `{g['id']}` | {g['stage']} | {g['from_version']} | {g['description']} |\n")
    return "".join(o)


RESOURCE_SETTER_TYPES = {"int": ("int64_t", "PutInt"), "bool": ("bool", "PutBool")}


def resource_setter_decls(key, r):
    """A metric member's resource setters: one taking the value, or one without argument per enum text."""
    if "enum" in r:
        return "".join(f"  void Set{camel(key)}{camel(v)}();\n" for v in r["enum"])
    t = RESOURCE_SETTER_TYPES.get(r["type"], ("std::string_view", "PutStr"))[0]
    return f"  void Set{camel(key)}({t} val);\n"


def resource_setter_defs(key, r):
    if "enum" in r:
        return "".join(f"void ResourceBuilder::Set{camel(key)}{camel(v)}() {{\n"
                       f"  if (config_.{snake(key)}.enabled) rb_.PutStr({cstr(key)}, {cstr(v)});\n}}\n\n"
                       for v in r["enum"])
    t, put = RESOURCE_SETTER_TYPES.get(r["type"], ("std::string_view", "PutStr"))
    return (f"void ResourceBuilder::Set{camel(key)}({t} val) {{\n"
            f"  if (config_.{snake(key)}.enabled) rb_.{put}({cstr(key)}, val);\n}}\n\n")


def lower_camel(key):
    c = camel(key)
    return c[:1].lower() + c[1:]


def gen_entity_header(mb):
    """Entity records of a metric member (its `entities` table), for the end of metadata.h."""
    o = ["// Entity records: one object written onto a resource as an entity\n"
         "// reference with its attributes when its identifying attribute is\n"
         "// enabled, or as plain attributes (no reference, no identity) when not.\n"
         "// A record holds views: the texts it is given must outlive its emit.\n"]
    for name, (etype, ident, desc, other) in mb.t["entities"].items():
        o.append(f"class {name} {{\n public:\n  static constexpr std::string_view kEntityType = {cstr(etype)};\n")
        o.append(f"  explicit {name}(std::string_view {snake(ident)}) : {snake(ident)}_({snake(ident)}) {{}}\n")
        for key in desc + other:
            o.append(f"  void Set{camel(key)}(std::string_view v) {{ {snake(key)}_ = v; }}\n")
        o.append("  // Writes the entity onto res (a reference of the same type is replaced).\n")
        o.append("  void CopyToResource(const tcommon::Resource& res, const ResourceAttributesConfig& cfg) const;\n\n")
        o.append(" private:\n")
        for key in [ident] + desc + other:
            o.append(f"  std::string_view {snake(key)}_;\n")
        o.append("};\n\n")
    o.append("// Emits the points recorded since the last emit as one resource entry whose\n"
             "// resource is written from the entity (nothing when no point was recorded\n"
             "// or a filter drops it).\n")
    for name in mb.t["entities"]:
        o.append(f"void EmitForEntity(MetricsBuilder& mb, const {name}& e);\n")
    o.append("\n")
    return "".join(o)


def gen_entity_source(mb):
    o = []
    for name, (etype, ident, desc, other) in mb.t["entities"].items():
        o.append(f"void {name}::CopyToResource(const tcommon::Resource& res, const ResourceAttributesConfig& cfg) const {{\n")
        o.append(f"  if (cfg.{snake(ident)}.enabled) {{\n")
        o.append(f"    xtdata::entity::Entity e = xtdata::entity::ResourceEntities(res).PutEmpty(kEntityType);\n")
        o.append(f"    e.IdentifyingAttributes().PutStr({cstr(ident)}, {snake(ident)}_);\n")
        for key in desc:
            o.append(f"    if (cfg.{snake(key)}.enabled) e.DescriptiveAttributes().PutStr({cstr(key)}, {snake(key)}_);\n")
        for key in other:
            o.append(f"    if (cfg.{snake(key)}.enabled) res.Attributes().PutStr({cstr(key)}, {snake(key)}_);\n")
        o.append("    return;\n  }\n")
        for key in desc + other:
            o.append(f"  if (cfg.{snake(key)}.enabled) res.Attributes().PutStr({cstr(key)}, {snake(key)}_);\n")
        o.append("}\n\n")
        o.append(f"void EmitForEntity(MetricsBuilder& mb, const {name}& e) {{\n"
                 "  const ResourceAttributesConfig& cfg = mb.Config().resource_attributes;\n"
                 "  mb.EmitForResource({[&e, &cfg](const tmetric::ResourceMetrics& rm) "
                 "{ e.CopyToResource(rm.Resource(), cfg); }});\n}\n\n")
    return "".join(o)


def add_entities(mb, outputs):
    """Puts the entity records into a metric member's metadata.h and metadata.cc."""
    close = f"}}  // namespace {mb.ns}\n"
    h = outputs["metadata.h"]
    h = h.replace("#include <string_view>\n", "#include <string>\n#include <string_view>\n", 1)
    h = h.replace('#include "tdata/tcommon/ids.h"\n',
                  '#include "tdata/tcommon/ids.h"\n#include "tdata/tcommon/resource.h"\n', 1)
    outputs["metadata.h"] = h[: h.rindex(close)] + gen_entity_header(mb) + close
    c = outputs["metadata.cc"]
    c = c.replace('#include "tdata/tmetric/metrics.h"\n',
                  '#include "tdata/tmetric/metrics.h"\n#include "tdata/xtdata/entity/entity.h"\n', 1)
    outputs["metadata.cc"] = c[: c.rindex(close)] + gen_entity_source(mb) + close


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--table", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--include", required=True, help="include path of the output directory")
    p.add_argument("--name", required=True, help="the table's path shown in the outputs")
    p.add_argument("--shared", help="a Python file defining ATTRIBUTES: the type and description of resource "
                   "attributes that several tables name")
    a = p.parse_args()
    scope = {}
    with open(a.table, encoding="utf-8") as f:
        exec(compile(f.read(), a.table, "exec"), scope)  # noqa: S102 - a checked-in table
    table = scope["MEMBER"]
    os.makedirs(a.out, exist_ok=True)
    if table.get("kind") == "resource_attributes":
        shared = {}
        if a.shared:
            with open(a.shared, encoding="utf-8") as f:
                exec(compile(f.read(), a.shared, "exec"), shared)  # noqa: S102 - a checked-in table
        mb = ResourceMember(table, a.name, shared.get("ATTRIBUTES"))
        outputs = {"resource_attributes.h": gen_resource_header(mb),
                   "resource_attributes.inc": gen_resource_inc(mb, a.include), "documentation.md": gen_resource_docs(mb)}
    elif table.get("kind") == "component":
        mb = ComponentMember(table, a.name)
        outputs = {"metadata.h": gen_component_header(mb), "metadata.cc": gen_component_source(mb, a.include),
                   "metadata_test.cc": gen_component_test(mb, a.include), "documentation.md": gen_component_docs(mb),
                   "telemetry.yaml": gen_component_yaml(mb)}
    else:
        mb = Member(table, a.name)
        outputs = {"metadata.h": gen_header(mb), "metadata.cc": gen_source(mb, a.include),
                   "metadata_test.cc": gen_test(mb, a.include), "documentation.md": gen_docs(mb)}
        if table.get("entities"):
            add_entities(mb, outputs)
    for name, text in outputs.items():
        path = os.path.join(a.out, name)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


if __name__ == "__main__":
    main()
