# The instruments of every processor made with the processor helper (see internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "processorhelper",
    "namespace": "quarnel::processorhelper::metadata",
    "builder": False,
    "telemetry_groups": [
        {"title": "Processors", "meter": "quarnel/processorhelper",
         "about": "Every processor made with the processor helper, per processor ID and signal."},
    ],
    "telemetry": {
        "processor_incoming_items": {"name": "tessark_processor_incoming_items", "instrument": "counter",
            "value": "int", "unit": "{item}", "attributes": ["otel.signal", "processor"],
            "description": "Number of items passed to the processor. [Alpha]"},
        "processor_internal_duration": {"name": "tessark_processor_internal_duration", "instrument": "histogram",
            "value": "double", "unit": "s", "attributes": ["otel.signal", "processor"],
            "description": "Duration of time taken to process a batch of telemetry data through the processor. "
                           "[Alpha]"},
        "processor_outgoing_items": {"name": "tessark_processor_outgoing_items", "instrument": "counter",
            "value": "int", "unit": "{item}", "attributes": ["otel.signal", "processor"],
            "description": "Number of items emitted from the processor. [Alpha]"},
    },
}
