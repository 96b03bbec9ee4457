# The filter processor's own telemetry (see internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "filter",
    "namespace": "quarnel::filterprocessor::metadata",
    "builder": False,
    "telemetry_groups": [
        {"title": "filter", "meter": "quarnel/processor/filterprocessor",
         "about": "The filter processor, per processor ID."},
    ],
    "telemetry": {
        "processor_filter_datapoints_filtered": {"name": "tessark_processor_filter_datapoints.filtered",
            "instrument": "counter", "value": "int", "unit": "1", "attributes": ["filter"],
            "description": "Number of metric data points dropped by the filter processor [Development]"},
        "processor_filter_logs_filtered": {"name": "tessark_processor_filter_logs.filtered", "instrument": "counter",
            "value": "int", "unit": "1", "attributes": ["filter"],
            "description": "Number of logs dropped by the filter processor [Development]"},
        "processor_filter_profiles_filtered": {"name": "tessark_processor_filter_profiles.filtered",
            "instrument": "counter", "value": "int", "unit": "1", "attributes": ["filter"],
            "description": "Number of profiles dropped by the filter processor [Development]"},
        "processor_filter_spans_filtered": {"name": "tessark_processor_filter_spans.filtered", "instrument": "counter",
            "value": "int", "unit": "1", "attributes": ["filter"],
            "description": "Number of spans dropped by the filter processor [Development]"},
    },
}
