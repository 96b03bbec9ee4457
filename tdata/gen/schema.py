"""The OTLP message records, one entry per record type.

Every record is a list of fields in declaration order. A field is
F(name, kind, number, proto=..., json=...):

  kind     how the record holds the field:
             bool int32 uint32 int64 uint64 double   plain scalars
             enum:<Enum>                              signed 32-bit number
             string                                   text
             bytes                                    byte list
             TraceID SpanID ProfileID                 fixed-size identifiers
             list:<int32|int64|uint64|double|string>  primitive list
             msg:<Record>                             embedded record
             inline:<Record>                          inline list of records
             ptrs:<Record>                            pointer list of records
             optional:double                          value with a presence bit
  number   protobuf field number
  proto    protobuf type on the wire when it differs from the kind's default
           (fixed64, fixed32, sfixed64, sint32 ...)
  json     JSON key when it is not the lowerCamelCase of the name
  cname    C++ member name when the name cannot be used (a member may not
           carry its record's name: Line.Line is Line.Line_)
  always   (embedded records) written even when empty, as a present but
           empty message (the profiles request's dictionary)
  zero_by_value  (plain doubles) left out when the value equals 0, so -0.0
           as well as +0.0 (the sum of a summary point); other doubles are
           left out only when all their bits are 0

One-of fields are O(name, [M(case, kind, number, proto=...)...]); the case
number of a member is its position in the list, starting at 1.
"""


class F:
    def __init__(self, name, kind, number, proto=None, json=None, cname=None, always=False, zero_by_value=False):
        self.name, self.kind, self.number = cname or name, kind, number
        self.always = always
        self.zero_by_value = zero_by_value
        self.proto = proto or default_proto(kind)
        self.json = json or (name[0].lower() + name[1:])
        self.otlp_name = name


class M(F):
    pass


class O:
    kind = "oneof"

    def __init__(self, name, members):
        self.name, self.members = name, members


def default_proto(kind):
    if kind in ("TraceID", "SpanID", "ProfileID", "bytes"):
        return "bytes"
    if kind.startswith("enum:"):
        return "enum"
    if kind.startswith(("msg:", "inline:", "ptrs:")):
        return "message"
    if kind.startswith("list:"):
        return kind[5:]
    if kind.startswith("optional:"):
        return kind[9:]
    return kind


RECORDS = {}
ORDER = []


def R(name, *fields):
    RECORDS[name] = list(fields)
    ORDER.append(name)


# Common.
R("AnyValue", O("Value", [
    M("StringValue", "string", 1),
    M("BoolValue", "bool", 2),
    M("IntValue", "int64", 3),
    M("DoubleValue", "double", 4),
    M("ArrayValue", "msg:ArrayValue", 5),
    M("KvlistValue", "msg:KeyValueList", 6),
    M("BytesValue", "bytes", 7),
    M("StringValueStrindex", "int32", 8),
]))
R("ArrayValue", F("Values", "inline:AnyValue", 1))
R("KeyValueList", F("Values", "inline:KeyValue", 1))
R("KeyValue", F("Key", "string", 1), F("Value", "msg:AnyValue", 2), F("KeyStrindex", "int32", 3))
R("InstrumentationScope", F("Name", "string", 1), F("Version", "string", 2),
  F("Attributes", "inline:KeyValue", 3), F("DroppedAttributesCount", "uint32", 4))
R("Resource", F("Attributes", "inline:KeyValue", 1), F("DroppedAttributesCount", "uint32", 2),
  F("EntityRefs", "ptrs:EntityRef", 3))
R("EntityRef", F("SchemaUrl", "string", 1), F("Type", "string", 2),
  F("IdKeys", "list:string", 3), F("DescriptionKeys", "list:string", 4))

# Logs.
R("ExportLogsServiceRequest", F("ResourceLogs", "ptrs:ResourceLogs", 1))
R("ResourceLogs", F("Resource", "msg:Resource", 1), F("ScopeLogs", "ptrs:ScopeLogs", 2),
  F("SchemaUrl", "string", 3), F("DeprecatedScopeLogs", "ptrs:ScopeLogs", 1000))
R("ScopeLogs", F("Scope", "msg:InstrumentationScope", 1), F("LogRecords", "ptrs:LogRecord", 2),
  F("SchemaUrl", "string", 3))
R("LogRecord",
  F("TimeUnixNano", "uint64", 1, proto="fixed64"),
  F("ObservedTimeUnixNano", "uint64", 11, proto="fixed64"),
  F("SeverityNumber", "enum:SeverityNumber", 2),
  F("SeverityText", "string", 3),
  F("Body", "msg:AnyValue", 5),
  F("Attributes", "inline:KeyValue", 6),
  F("DroppedAttributesCount", "uint32", 7),
  F("Flags", "uint32", 8, proto="fixed32"),
  F("TraceId", "TraceID", 9),
  F("SpanId", "SpanID", 10),
  F("EventName", "string", 12))
R("ExportLogsServiceResponse", F("PartialSuccess", "msg:ExportLogsPartialSuccess", 1))
R("ExportLogsPartialSuccess", F("RejectedLogRecords", "int64", 1), F("ErrorMessage", "string", 2))

# Traces.
R("ExportTraceServiceRequest", F("ResourceSpans", "ptrs:ResourceSpans", 1))
R("ResourceSpans", F("Resource", "msg:Resource", 1), F("ScopeSpans", "ptrs:ScopeSpans", 2),
  F("SchemaUrl", "string", 3), F("DeprecatedScopeSpans", "ptrs:ScopeSpans", 1000))
R("ScopeSpans", F("Scope", "msg:InstrumentationScope", 1), F("Spans", "ptrs:Span", 2),
  F("SchemaUrl", "string", 3))
R("Span",
  F("TraceId", "TraceID", 1),
  F("SpanId", "SpanID", 2),
  F("TraceState", "string", 3),
  F("ParentSpanId", "SpanID", 4),
  F("Flags", "uint32", 16, proto="fixed32"),
  F("Name", "string", 5),
  F("Kind", "enum:SpanKind", 6),
  F("StartTimeUnixNano", "uint64", 7, proto="fixed64"),
  F("EndTimeUnixNano", "uint64", 8, proto="fixed64"),
  F("Attributes", "inline:KeyValue", 9),
  F("DroppedAttributesCount", "uint32", 10),
  F("Events", "ptrs:SpanEvent", 11),
  F("DroppedEventsCount", "uint32", 12),
  F("Links", "ptrs:SpanLink", 13),
  F("DroppedLinksCount", "uint32", 14),
  F("Status", "msg:Status", 15))
R("SpanEvent", F("TimeUnixNano", "uint64", 1, proto="fixed64"), F("Name", "string", 2),
  F("Attributes", "inline:KeyValue", 3), F("DroppedAttributesCount", "uint32", 4))
R("SpanLink", F("TraceId", "TraceID", 1), F("SpanId", "SpanID", 2), F("TraceState", "string", 3),
  F("Attributes", "inline:KeyValue", 4), F("DroppedAttributesCount", "uint32", 5),
  F("Flags", "uint32", 6, proto="fixed32"))
R("Status", F("Message", "string", 2), F("Code", "enum:StatusCode", 3))
R("ExportTraceServiceResponse", F("PartialSuccess", "msg:ExportTracePartialSuccess", 1))
R("ExportTracePartialSuccess", F("RejectedSpans", "int64", 1), F("ErrorMessage", "string", 2))

# Metrics.
R("ExportMetricsServiceRequest", F("ResourceMetrics", "ptrs:ResourceMetrics", 1))
R("ResourceMetrics", F("Resource", "msg:Resource", 1), F("ScopeMetrics", "ptrs:ScopeMetrics", 2),
  F("SchemaUrl", "string", 3), F("DeprecatedScopeMetrics", "ptrs:ScopeMetrics", 1000))
R("ScopeMetrics", F("Scope", "msg:InstrumentationScope", 1), F("Metrics", "ptrs:Metric", 2),
  F("SchemaUrl", "string", 3))
R("Metric", F("Name", "string", 1), F("Description", "string", 2), F("Unit", "string", 3),
  O("Data", [
      M("Gauge", "msg:Gauge", 5),
      M("Sum", "msg:Sum", 7),
      M("Histogram", "msg:Histogram", 9),
      M("ExponentialHistogram", "msg:ExponentialHistogram", 10),
      M("Summary", "msg:Summary", 11),
  ]),
  F("Metadata", "inline:KeyValue", 12))
R("Gauge", F("DataPoints", "ptrs:NumberDataPoint", 1))
R("Sum", F("DataPoints", "ptrs:NumberDataPoint", 1),
  F("AggregationTemporality", "enum:AggregationTemporality", 2), F("IsMonotonic", "bool", 3))
R("Histogram", F("DataPoints", "ptrs:HistogramDataPoint", 1),
  F("AggregationTemporality", "enum:AggregationTemporality", 2))
R("ExponentialHistogram", F("DataPoints", "ptrs:ExponentialHistogramDataPoint", 1),
  F("AggregationTemporality", "enum:AggregationTemporality", 2))
R("Summary", F("DataPoints", "ptrs:SummaryDataPoint", 1))
R("NumberDataPoint",
  F("Attributes", "inline:KeyValue", 7),
  F("StartTimeUnixNano", "uint64", 2, proto="fixed64"),
  F("TimeUnixNano", "uint64", 3, proto="fixed64"),
  O("Value", [M("AsDouble", "double", 4), M("AsInt", "int64", 6, proto="sfixed64")]),
  F("Exemplars", "inline:Exemplar", 5),
  F("Flags", "uint32", 8))
R("HistogramDataPoint",
  F("Attributes", "inline:KeyValue", 9),
  F("StartTimeUnixNano", "uint64", 2, proto="fixed64"),
  F("TimeUnixNano", "uint64", 3, proto="fixed64"),
  F("Count", "uint64", 4, proto="fixed64"),
  F("Sum", "optional:double", 5),
  F("BucketCounts", "list:uint64", 6, proto="fixed64"),
  F("ExplicitBounds", "list:double", 7),
  F("Exemplars", "inline:Exemplar", 8),
  F("Flags", "uint32", 10),
  F("Min", "optional:double", 11),
  F("Max", "optional:double", 12))
R("ExponentialHistogramDataPoint",
  F("Attributes", "inline:KeyValue", 1),
  F("StartTimeUnixNano", "uint64", 2, proto="fixed64"),
  F("TimeUnixNano", "uint64", 3, proto="fixed64"),
  F("Count", "uint64", 4, proto="fixed64"),
  F("Sum", "optional:double", 5),
  F("Scale", "int32", 6, proto="sint32"),
  F("ZeroCount", "uint64", 7, proto="fixed64"),
  F("Positive", "msg:ExponentialHistogramDataPointBuckets", 8),
  F("Negative", "msg:ExponentialHistogramDataPointBuckets", 9),
  F("Flags", "uint32", 10),
  F("Exemplars", "inline:Exemplar", 11),
  F("Min", "optional:double", 12),
  F("Max", "optional:double", 13),
  F("ZeroThreshold", "double", 14))
R("ExponentialHistogramDataPointBuckets", F("Offset", "int32", 1, proto="sint32"),
  F("BucketCounts", "list:uint64", 2))
R("SummaryDataPoint",
  F("Attributes", "inline:KeyValue", 7),
  F("StartTimeUnixNano", "uint64", 2, proto="fixed64"),
  F("TimeUnixNano", "uint64", 3, proto="fixed64"),
  F("Count", "uint64", 4, proto="fixed64"),
  F("Sum", "double", 5, zero_by_value=True),
  F("QuantileValues", "ptrs:SummaryDataPointValueAtQuantile", 6),
  F("Flags", "uint32", 8))
R("SummaryDataPointValueAtQuantile", F("Quantile", "double", 1), F("Value", "double", 2))
R("Exemplar",
  F("FilteredAttributes", "inline:KeyValue", 7),
  F("TimeUnixNano", "uint64", 2, proto="fixed64"),
  O("Value", [M("AsDouble", "double", 3), M("AsInt", "int64", 6, proto="sfixed64")]),
  F("TraceId", "TraceID", 5),
  F("SpanId", "SpanID", 4))
R("ExportMetricsServiceResponse", F("PartialSuccess", "msg:ExportMetricsPartialSuccess", 1))
R("ExportMetricsPartialSuccess", F("RejectedDataPoints", "int64", 1), F("ErrorMessage", "string", 2))

# Profiles.
R("ExportProfilesServiceRequest", F("ResourceProfiles", "ptrs:ResourceProfiles", 1),
  F("Dictionary", "msg:ProfilesDictionary", 2, always=True))
R("ProfilesDictionary",
  F("MappingTable", "ptrs:Mapping", 1),
  F("LocationTable", "ptrs:Location", 2),
  F("FunctionTable", "ptrs:Function", 3),
  F("LinkTable", "ptrs:Link", 4),
  F("StringTable", "list:string", 5),
  F("AttributeTable", "ptrs:KeyValueAndUnit", 6),
  F("StackTable", "ptrs:Stack", 7))
R("ResourceProfiles", F("Resource", "msg:Resource", 1), F("ScopeProfiles", "ptrs:ScopeProfiles", 2),
  F("SchemaUrl", "string", 3))
R("ScopeProfiles", F("Scope", "msg:InstrumentationScope", 1), F("Profiles", "ptrs:Profile", 2),
  F("SchemaUrl", "string", 3))
R("Profile",
  F("SampleType", "msg:ValueType", 1),
  F("Samples", "ptrs:Sample", 2),
  F("TimeUnixNano", "uint64", 3, proto="fixed64"),
  F("DurationNano", "uint64", 4),
  F("PeriodType", "msg:ValueType", 5),
  F("Period", "int64", 6),
  F("ProfileId", "ProfileID", 7),
  F("DroppedAttributesCount", "uint32", 8),
  F("OriginalPayloadFormat", "string", 9),
  F("OriginalPayload", "bytes", 10),
  F("AttributeIndices", "list:int32", 11))
R("Sample", F("StackIndex", "int32", 1), F("AttributeIndices", "list:int32", 2),
  F("LinkIndex", "int32", 3), F("Values", "list:int64", 4),
  F("TimestampsUnixNano", "list:uint64", 5, proto="fixed64"))
R("ValueType", F("TypeStrindex", "int32", 1), F("UnitStrindex", "int32", 2))
R("Mapping", F("MemoryStart", "uint64", 1), F("MemoryLimit", "uint64", 2), F("FileOffset", "uint64", 3),
  F("FilenameStrindex", "int32", 4), F("AttributeIndices", "list:int32", 5))
R("Location", F("MappingIndex", "int32", 1), F("Address", "uint64", 2), F("Lines", "ptrs:Line", 3),
  F("AttributeIndices", "list:int32", 4))
R("Line", F("FunctionIndex", "int32", 1), F("Line", "int64", 2, cname="Line_"), F("Column", "int64", 3))
R("Function", F("NameStrindex", "int32", 1), F("SystemNameStrindex", "int32", 2),
  F("FilenameStrindex", "int32", 3), F("StartLine", "int64", 4))
R("Link", F("TraceId", "TraceID", 1), F("SpanId", "SpanID", 2))
R("Stack", F("LocationIndices", "list:int32", 1))
R("KeyValueAndUnit", F("KeyStrindex", "int32", 1), F("Value", "msg:AnyValue", 2),
  F("UnitStrindex", "int32", 3))
R("ExportProfilesServiceResponse", F("PartialSuccess", "msg:ExportProfilesPartialSuccess", 1))
R("ExportProfilesPartialSuccess", F("RejectedProfiles", "int64", 1), F("ErrorMessage", "string", 2))

# Enumerations: name -> [(number, OTLP name)].
ENUMS = {
    "SeverityNumber": [(i, "SEVERITY_NUMBER_" + n) for i, n in enumerate(
        ["UNSPECIFIED"] + [f"{lvl}{s}" for lvl in ("TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL")
                           for s in ("", "2", "3", "4")])],
    "AggregationTemporality": [(0, "AGGREGATION_TEMPORALITY_UNSPECIFIED"), (1, "AGGREGATION_TEMPORALITY_DELTA"),
                               (2, "AGGREGATION_TEMPORALITY_CUMULATIVE")],
    "SpanKind": [(0, "SPAN_KIND_UNSPECIFIED"), (1, "SPAN_KIND_INTERNAL"), (2, "SPAN_KIND_SERVER"),
                 (3, "SPAN_KIND_CLIENT"), (4, "SPAN_KIND_PRODUCER"), (5, "SPAN_KIND_CONSUMER")],
    "StatusCode": [(0, "STATUS_CODE_UNSET"), (1, "STATUS_CODE_OK"), (2, "STATUS_CODE_ERROR")],
}

# Record views of the public packages. Each view lists its accessors:
#   (accessor, record field, accessor kind[, extra])
# Accessor kinds: number:<C++ type>, flags:<Type>, time, enum:<Type>, string,
# id:<Type>, nested:<View> (an embedded record, or any view built from a
# pointer to the field and the state: primitive lists, trace state),
# slice:<SliceView>, map, value,
#   optional         a value with a presence bit: X, HasX, SetX, RemoveX;
#   oneof:<Enum>     extra = dict(type=<kind getter>, members=[(member,
#                    accessor, enum number)]): a scalar member gives X and
#                    SetX, a record member the view X (invalid when another
#                    member is held) and SetEmptyX.
# Types of the view's own package are written qualified (tmetric::Sum): a view
# may have an accessor of the same name as a type.
# A record entry says whether the package offers a standalone constructor
# (new) and whether its records live inline in their list (inline: element
# views then check the list's generation). A slice entry names its element
# view and whether the package offers a standalone constructor for it.
# A record or slice entry may list methods: declarations added to the class
# and defined by hand in the package.
# A number accessor may name its setter (extra = dict(setter=...)) when the
# getter cannot carry the field's name.
# A package may also list its enumerations (name -> [(number, String text)];
# the constants are the name followed by the text) and flag words (name ->
# the name of bit 0).
VIEWS = {
    "tcommon": {
        "records": {
            "Resource": dict(record="Resource", new=True, fields=[
                ("Attributes", "Attributes", "map"),
                ("DroppedAttributesCount", "DroppedAttributesCount", "number:uint32_t"),
            ]),
            "InstrumentationScope": dict(record="InstrumentationScope", new=True, fields=[
                ("Name", "Name", "string"),
                ("Version", "Version", "string"),
                ("Attributes", "Attributes", "map"),
                ("DroppedAttributesCount", "DroppedAttributesCount", "number:uint32_t"),
            ]),
        },
        "slices": {},
    },
    "tlog": {
        "include": ["tdata/tlog/types.h"],
        "records": {
            "ResourceLogs": dict(record="ResourceLogs", new=True, fields=[
                ("Resource", "Resource", "nested:tcommon::Resource"),
                ("ScopeLogs", "ScopeLogs", "slice:ScopeLogsSlice"),
                ("SchemaUrl", "SchemaUrl", "string"),
            ]),
            "ScopeLogs": dict(record="ScopeLogs", new=True, fields=[
                ("Scope", "Scope", "nested:tcommon::InstrumentationScope"),
                ("LogRecords", "LogRecords", "slice:LogRecordSlice"),
                ("SchemaUrl", "SchemaUrl", "string"),
            ]),
            "LogRecord": dict(record="LogRecord", new=False, fields=[
                ("Timestamp", "TimeUnixNano", "time"),
                ("ObservedTimestamp", "ObservedTimeUnixNano", "time"),
                ("SeverityNumber", "SeverityNumber", "enum:tlog::SeverityNumber"),
                ("SeverityText", "SeverityText", "string"),
                ("Body", "Body", "value"),
                ("Attributes", "Attributes", "map"),
                ("DroppedAttributesCount", "DroppedAttributesCount", "number:uint32_t"),
                ("Flags", "Flags", "flags:tlog::LogRecordFlags"),
                ("TraceID", "TraceId", "id:tcommon::TraceID"),
                ("SpanID", "SpanId", "id:tcommon::SpanID"),
                ("EventName", "EventName", "string"),
            ]),
        },
        "slices": {
            "ResourceLogsSlice": dict(element="ResourceLogs", new=True),
            "ScopeLogsSlice": dict(element="ScopeLogs", new=False),
            "LogRecordSlice": dict(element="LogRecord", new=True),
        },
    },
    "ttrace": {
        "enums": {
            "SpanKind": [(0, "Unspecified"), (1, "Internal"), (2, "Server"), (3, "Client"),
                         (4, "Producer"), (5, "Consumer")],
            "StatusCode": [(0, "Unset"), (1, "Ok"), (2, "Error")],
        },
        "records": {
            "ResourceSpans": dict(record="ResourceSpans", new=True, fields=[
                ("Resource", "Resource", "nested:tcommon::Resource"),
                ("ScopeSpans", "ScopeSpans", "slice:ScopeSpansSlice"),
                ("SchemaUrl", "SchemaUrl", "string"),
            ]),
            "ScopeSpans": dict(record="ScopeSpans", new=True, fields=[
                ("Scope", "Scope", "nested:tcommon::InstrumentationScope"),
                ("Spans", "Spans", "slice:SpanSlice"),
                ("SchemaUrl", "SchemaUrl", "string"),
            ]),
            "Span": dict(record="Span", new=False, fields=[
                ("TraceID", "TraceId", "id:tcommon::TraceID"),
                ("SpanID", "SpanId", "id:tcommon::SpanID"),
                ("TraceState", "TraceState", "nested:tcommon::TraceState"),
                ("ParentSpanID", "ParentSpanId", "id:tcommon::SpanID"),
                ("Flags", "Flags", "number:uint32_t"),
                ("Name", "Name", "string"),
                ("Kind", "Kind", "enum:ttrace::SpanKind"),
                ("StartTimestamp", "StartTimeUnixNano", "time"),
                ("EndTimestamp", "EndTimeUnixNano", "time"),
                ("Attributes", "Attributes", "map"),
                ("DroppedAttributesCount", "DroppedAttributesCount", "number:uint32_t"),
                ("Events", "Events", "slice:SpanEventSlice"),
                ("DroppedEventsCount", "DroppedEventsCount", "number:uint32_t"),
                ("Links", "Links", "slice:SpanLinkSlice"),
                ("DroppedLinksCount", "DroppedLinksCount", "number:uint32_t"),
                ("Status", "Status", "nested:ttrace::Status"),
            ]),
            "SpanEvent": dict(record="SpanEvent", new=False, fields=[
                ("Timestamp", "TimeUnixNano", "time"),
                ("Name", "Name", "string"),
                ("Attributes", "Attributes", "map"),
                ("DroppedAttributesCount", "DroppedAttributesCount", "number:uint32_t"),
            ]),
            "SpanLink": dict(record="SpanLink", new=False, fields=[
                ("TraceID", "TraceId", "id:tcommon::TraceID"),
                ("SpanID", "SpanId", "id:tcommon::SpanID"),
                ("TraceState", "TraceState", "nested:tcommon::TraceState"),
                ("Attributes", "Attributes", "map"),
                ("DroppedAttributesCount", "DroppedAttributesCount", "number:uint32_t"),
                ("Flags", "Flags", "number:uint32_t"),
            ]),
            "Status": dict(record="Status", new=False, fields=[
                ("Message", "Message", "string"),
                ("Code", "Code", "enum:ttrace::StatusCode"),
            ]),
        },
        "slices": {
            "ResourceSpansSlice": dict(element="ResourceSpans", new=False),
            "ScopeSpansSlice": dict(element="ScopeSpans", new=False),
            "SpanSlice": dict(element="Span", new=False),
            "SpanEventSlice": dict(element="SpanEvent", new=True),
            "SpanLinkSlice": dict(element="SpanLink", new=True),
        },
    },
    "tmetric": {
        "enums": {
            "MetricType": [(0, "Empty"), (1, "Gauge"), (2, "Sum"), (3, "Histogram"),
                           (4, "ExponentialHistogram"), (5, "Summary")],
            "AggregationTemporality": [(0, "Unspecified"), (1, "Delta"), (2, "Cumulative")],
            "NumberDataPointValueType": [(0, "Empty"), (1, "Int"), (2, "Double")],
            "ExemplarValueType": [(0, "Empty"), (1, "Int"), (2, "Double")],
        },
        "flags": {"DataPointFlags": dict(bit0="NoRecordedValue")},
        "records": {
            "ResourceMetrics": dict(record="ResourceMetrics", new=True, fields=[
                ("Resource", "Resource", "nested:tcommon::Resource"),
                ("ScopeMetrics", "ScopeMetrics", "slice:ScopeMetricsSlice"),
                ("SchemaUrl", "SchemaUrl", "string"),
            ]),
            "ScopeMetrics": dict(record="ScopeMetrics", new=True, fields=[
                ("Scope", "Scope", "nested:tcommon::InstrumentationScope"),
                ("Metrics", "Metrics", "slice:MetricSlice"),
                ("SchemaUrl", "SchemaUrl", "string"),
            ]),
            "Metric": dict(record="Metric", new=True, fields=[
                ("Name", "Name", "string"),
                ("Description", "Description", "string"),
                ("Unit", "Unit", "string"),
                ("Data", "Data", "oneof:tmetric::MetricType", dict(type="Type", members=[
                    ("Gauge", "Gauge", 1), ("Sum", "Sum", 2), ("Histogram", "Histogram", 3),
                    ("ExponentialHistogram", "ExponentialHistogram", 4), ("Summary", "Summary", 5)])),
                ("Metadata", "Metadata", "map"),
            ]),
            "Gauge": dict(record="Gauge", new=False, fields=[
                ("DataPoints", "DataPoints", "slice:NumberDataPointSlice"),
            ]),
            "Sum": dict(record="Sum", new=False, fields=[
                ("DataPoints", "DataPoints", "slice:NumberDataPointSlice"),
                ("AggregationTemporality", "AggregationTemporality", "enum:tmetric::AggregationTemporality"),
                ("IsMonotonic", "IsMonotonic", "number:bool"),
            ]),
            "Histogram": dict(record="Histogram", new=False, fields=[
                ("DataPoints", "DataPoints", "slice:HistogramDataPointSlice"),
                ("AggregationTemporality", "AggregationTemporality", "enum:tmetric::AggregationTemporality"),
            ]),
            "ExponentialHistogram": dict(record="ExponentialHistogram", new=False, fields=[
                ("DataPoints", "DataPoints", "slice:ExponentialHistogramDataPointSlice"),
                ("AggregationTemporality", "AggregationTemporality", "enum:tmetric::AggregationTemporality"),
            ]),
            "Summary": dict(record="Summary", new=False, fields=[
                ("DataPoints", "DataPoints", "slice:SummaryDataPointSlice"),
            ]),
            "NumberDataPoint": dict(record="NumberDataPoint", new=True, fields=[
                ("Attributes", "Attributes", "map"),
                ("StartTimestamp", "StartTimeUnixNano", "time"),
                ("Timestamp", "TimeUnixNano", "time"),
                ("Value", "Value", "oneof:tmetric::NumberDataPointValueType", dict(type="ValueType", members=[
                    ("AsInt", "IntValue", 1), ("AsDouble", "DoubleValue", 2)])),
                ("Exemplars", "Exemplars", "slice:ExemplarSlice"),
                ("Flags", "Flags", "flags:tmetric::DataPointFlags"),
            ]),
            "Exemplar": dict(record="Exemplar", new=False, inline=True, fields=[
                ("FilteredAttributes", "FilteredAttributes", "map"),
                ("Timestamp", "TimeUnixNano", "time"),
                ("Value", "Value", "oneof:tmetric::ExemplarValueType", dict(type="ValueType", members=[
                    ("AsInt", "IntValue", 1), ("AsDouble", "DoubleValue", 2)])),
                ("TraceID", "TraceId", "id:tcommon::TraceID"),
                ("SpanID", "SpanId", "id:tcommon::SpanID"),
            ]),
            "HistogramDataPoint": dict(record="HistogramDataPoint", new=True, fields=[
                ("Attributes", "Attributes", "map"),
                ("StartTimestamp", "StartTimeUnixNano", "time"),
                ("Timestamp", "TimeUnixNano", "time"),
                ("Count", "Count", "number:uint64_t"),
                ("Sum", "Sum", "optional"),
                ("BucketCounts", "BucketCounts", "nested:tcommon::UInt64Slice"),
                ("ExplicitBounds", "ExplicitBounds", "nested:tcommon::Float64Slice"),
                ("Exemplars", "Exemplars", "slice:ExemplarSlice"),
                ("Flags", "Flags", "flags:tmetric::DataPointFlags"),
                ("Min", "Min", "optional"),
                ("Max", "Max", "optional"),
            ]),
            "ExponentialHistogramDataPoint": dict(record="ExponentialHistogramDataPoint", new=True, fields=[
                ("Attributes", "Attributes", "map"),
                ("StartTimestamp", "StartTimeUnixNano", "time"),
                ("Timestamp", "TimeUnixNano", "time"),
                ("Count", "Count", "number:uint64_t"),
                ("Sum", "Sum", "optional"),
                ("Scale", "Scale", "number:int32_t"),
                ("ZeroCount", "ZeroCount", "number:uint64_t"),
                ("Positive", "Positive", "nested:tmetric::ExponentialHistogramDataPointBuckets"),
                ("Negative", "Negative", "nested:tmetric::ExponentialHistogramDataPointBuckets"),
                ("Flags", "Flags", "flags:tmetric::DataPointFlags"),
                ("Exemplars", "Exemplars", "slice:ExemplarSlice"),
                ("Min", "Min", "optional"),
                ("Max", "Max", "optional"),
                ("ZeroThreshold", "ZeroThreshold", "number:double"),
            ]),
            "ExponentialHistogramDataPointBuckets": dict(record="ExponentialHistogramDataPointBuckets", new=False,
                                                         fields=[
                ("Offset", "Offset", "number:int32_t"),
                ("BucketCounts", "BucketCounts", "nested:tcommon::UInt64Slice"),
            ]),
            "SummaryDataPoint": dict(record="SummaryDataPoint", new=False, fields=[
                ("Attributes", "Attributes", "map"),
                ("StartTimestamp", "StartTimeUnixNano", "time"),
                ("Timestamp", "TimeUnixNano", "time"),
                ("Count", "Count", "number:uint64_t"),
                ("Sum", "Sum", "number:double"),
                ("QuantileValues", "QuantileValues", "slice:SummaryDataPointValueAtQuantileSlice"),
                ("Flags", "Flags", "flags:tmetric::DataPointFlags"),
            ]),
            "SummaryDataPointValueAtQuantile": dict(record="SummaryDataPointValueAtQuantile", new=False, fields=[
                ("Quantile", "Quantile", "number:double"),
                ("Value", "Value", "number:double"),
            ]),
        },
        "slices": {
            "ResourceMetricsSlice": dict(element="ResourceMetrics", new=False),
            "ScopeMetricsSlice": dict(element="ScopeMetrics", new=False),
            "MetricSlice": dict(element="Metric", new=False),
            "NumberDataPointSlice": dict(element="NumberDataPoint", new=True),
            "ExemplarSlice": dict(element="Exemplar", new=True),
            "HistogramDataPointSlice": dict(element="HistogramDataPoint", new=True),
            "ExponentialHistogramDataPointSlice": dict(element="ExponentialHistogramDataPoint", new=True),
            "SummaryDataPointSlice": dict(element="SummaryDataPoint", new=True),
            "SummaryDataPointValueAtQuantileSlice": dict(element="SummaryDataPointValueAtQuantile", new=True),
        },
    },
    "tprofile": {
        "include": ["tdata/tprofile/profile_id.h"],
        "records": {
            "ResourceProfiles": dict(record="ResourceProfiles", new=True, fields=[
                ("Resource", "Resource", "nested:tcommon::Resource"),
                ("ScopeProfiles", "ScopeProfiles", "slice:ScopeProfilesSlice"),
                ("SchemaUrl", "SchemaUrl", "string"),
            ]),
            "ScopeProfiles": dict(record="ScopeProfiles", new=True, fields=[
                ("Scope", "Scope", "nested:tcommon::InstrumentationScope"),
                ("Profiles", "Profiles", "slice:ProfilesSlice"),
                ("SchemaUrl", "SchemaUrl", "string"),
            ]),
            "Profile": dict(record="Profile", new=True, fields=[
                ("SampleType", "SampleType", "nested:tprofile::ValueType"),
                ("Samples", "Samples", "slice:SampleSlice"),
                ("Time", "TimeUnixNano", "time"),
                ("DurationNano", "DurationNano", "number:uint64_t"),
                ("PeriodType", "PeriodType", "nested:tprofile::ValueType"),
                ("Period", "Period", "number:int64_t"),
                ("ProfileID", "ProfileId", "id:tprofile::ProfileID"),
                ("DroppedAttributesCount", "DroppedAttributesCount", "number:uint32_t"),
                ("OriginalPayloadFormat", "OriginalPayloadFormat", "string"),
                ("OriginalPayload", "OriginalPayload", "nested:tcommon::ByteSlice"),
                ("AttributeIndices", "AttributeIndices", "nested:tcommon::Int32Slice"),
            ]),
            "Sample": dict(record="Sample", new=False, fields=[
                ("StackIndex", "StackIndex", "number:int32_t"),
                ("AttributeIndices", "AttributeIndices", "nested:tcommon::Int32Slice"),
                ("LinkIndex", "LinkIndex", "number:int32_t"),
                ("Values", "Values", "nested:tcommon::Int64Slice"),
                ("TimestampsUnixNano", "TimestampsUnixNano", "nested:tcommon::UInt64Slice"),
            ]),
            "ValueType": dict(record="ValueType", new=False, fields=[
                ("TypeStrindex", "TypeStrindex", "number:int32_t"),
                ("UnitStrindex", "UnitStrindex", "number:int32_t"),
            ]),
            "Link": dict(record="Link", new=False, methods=["bool Equal(const Link& other) const;"], fields=[
                ("TraceID", "TraceId", "id:tcommon::TraceID"),
                ("SpanID", "SpanId", "id:tcommon::SpanID"),
            ]),
            "ProfilesDictionary": dict(record="ProfilesDictionary", new=True, fields=[
                ("MappingTable", "MappingTable", "slice:MappingSlice"),
                ("LocationTable", "LocationTable", "slice:LocationSlice"),
                ("FunctionTable", "FunctionTable", "slice:FunctionSlice"),
                ("LinkTable", "LinkTable", "slice:LinkSlice"),
                ("StringTable", "StringTable", "nested:tcommon::StringSlice"),
                ("AttributeTable", "AttributeTable", "slice:KeyValueAndUnitSlice"),
                ("StackTable", "StackTable", "slice:StackSlice"),
            ]),
            "Mapping": dict(record="Mapping", new=False, methods=["bool Equal(const Mapping& other) const;"], fields=[
                ("MemoryStart", "MemoryStart", "number:uint64_t"),
                ("MemoryLimit", "MemoryLimit", "number:uint64_t"),
                ("FileOffset", "FileOffset", "number:uint64_t"),
                ("FilenameStrindex", "FilenameStrindex", "number:int32_t"),
                ("AttributeIndices", "AttributeIndices", "nested:tcommon::Int32Slice"),
            ]),
            "Location": dict(record="Location", new=False, methods=["bool Equal(const Location& other) const;"],
                             fields=[
                ("MappingIndex", "MappingIndex", "number:int32_t"),
                ("Address", "Address", "number:uint64_t"),
                ("Lines", "Lines", "slice:LineSlice"),
                ("AttributeIndices", "AttributeIndices", "nested:tcommon::Int32Slice"),
            ]),
            # The getter of the line number cannot carry its record's name in
            # C++; it is Line_() like the record member, the setter SetLine.
            "Line": dict(record="Line", new=False, methods=["bool Equal(const Line& other) const;"], fields=[
                ("FunctionIndex", "FunctionIndex", "number:int32_t"),
                ("Line_", "Line_", "number:int64_t", dict(setter="SetLine")),
                ("Column", "Column", "number:int64_t"),
            ]),
            "Function": dict(record="Function", new=False, methods=["bool Equal(const Function& other) const;"],
                             fields=[
                ("NameStrindex", "NameStrindex", "number:int32_t"),
                ("SystemNameStrindex", "SystemNameStrindex", "number:int32_t"),
                ("FilenameStrindex", "FilenameStrindex", "number:int32_t"),
                ("StartLine", "StartLine", "number:int64_t"),
            ]),
            "Stack": dict(record="Stack", new=False, methods=["bool Equal(const Stack& other) const;"], fields=[
                ("LocationIndices", "LocationIndices", "nested:tcommon::Int32Slice"),
            ]),
            "KeyValueAndUnit": dict(record="KeyValueAndUnit", new=True,
                                    methods=["bool Equal(const KeyValueAndUnit& other) const;"], fields=[
                ("KeyStrindex", "KeyStrindex", "number:int32_t"),
                ("Value", "Value", "value"),
                ("UnitStrindex", "UnitStrindex", "number:int32_t"),
            ]),
        },
        "slices": {
            "ResourceProfilesSlice": dict(element="ResourceProfiles", new=False),
            "ScopeProfilesSlice": dict(element="ScopeProfiles", new=False),
            "ProfilesSlice": dict(element="Profile", new=False),
            "SampleSlice": dict(element="Sample", new=True),
            "LinkSlice": dict(element="Link", new=False),
            "MappingSlice": dict(element="Mapping", new=False),
            "LocationSlice": dict(element="Location", new=False),
            "LineSlice": dict(element="Line", new=False, methods=["bool Equal(const LineSlice& other) const;"]),
            "FunctionSlice": dict(element="Function", new=False),
            "StackSlice": dict(element="Stack", new=False),
            "KeyValueAndUnitSlice": dict(element="KeyValueAndUnit", new=False),
        },
    },
}
