# The memory_limiter processor's own telemetry (see internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "memory_limiter",
    "namespace": "quarnel::memorylimiterprocessor::metadata",
    "builder": False,
    "telemetry_groups": [
        {"title": "memory_limiter", "meter": "quarnel/memorylimiterprocessor",
         "about": "The memory_limiter processor."},
    ],
    "telemetry": {
        "processor_memory_limiter_accepted_log_records": {"name": "tessark_processor_memory_limiter_accepted_log_records",
            "instrument": "counter", "value": "int", "unit": "{record}", "attributes": ["processor"],
            "description": "Number of log records successfully pushed into the next component in the pipeline. "
                           "[Alpha]"},
        "processor_memory_limiter_accepted_metric_points": {"name": "tessark_processor_memory_limiter_accepted_metric_points",
            "instrument": "counter", "value": "int", "unit": "{datapoint}", "attributes": ["processor"],
            "description": "Number of metric points successfully pushed into the next component in the pipeline. "
                           "[Alpha]"},
        "processor_memory_limiter_accepted_spans": {"name": "tessark_processor_memory_limiter_accepted_spans",
            "instrument": "counter", "value": "int", "unit": "{span}", "attributes": ["processor"],
            "description": "Number of spans successfully pushed into the next component in the pipeline. [Alpha]"},
        "processor_memory_limiter_refused_log_records": {"name": "tessark_processor_memory_limiter_refused_log_records",
            "instrument": "counter", "value": "int", "unit": "{record}", "attributes": ["processor"],
            "description": "Number of log records that were rejected by the next component in the pipeline. [Alpha]"},
        "processor_memory_limiter_refused_metric_points": {"name": "tessark_processor_memory_limiter_refused_metric_points",
            "instrument": "counter", "value": "int", "unit": "{datapoint}", "attributes": ["processor"],
            "description": "Number of metric points that were rejected by the next component in the pipeline. [Alpha]"},
        "processor_memory_limiter_refused_spans": {"name": "tessark_processor_memory_limiter_refused_spans",
            "instrument": "counter", "value": "int", "unit": "{span}", "attributes": ["processor"],
            "description": "Number of spans that were rejected by the next component in the pipeline. [Alpha]"},
    },
}
