# The batch processor's own telemetry (see internal/metadatagen/metadatagen.py).
# The bucket boundaries of the batch sizes: in items, and in bytes (the powers
# of two from 128 B to 16 MiB).
SEND_SIZE_BOUNDS = [10, 25, 50, 75, 100, 250, 500, 750, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000,
                    20000, 30000, 50000, 100000]
BYTE_BOUNDS = [2 ** e for e in range(7, 25)]
MEMBER = {
    "kind": "component",
    "type": "batch",
    "namespace": "quarnel::batchprocessor::metadata",
    "builder": False,
    "telemetry_groups": [
        {"title": "batch", "meter": "quarnel/batchprocessor",
         "about": "The batch processor."},
    ],
    "telemetry": {
        "processor_batch_batch_send_size": {"name": "tessark_processor_batch_batch_send_size",
            "instrument": "histogram", "value": "int", "unit": "{unit}", "attributes": ["processor"],
            "description": "Number of units in the batch [Development]", "bounds": SEND_SIZE_BOUNDS},
        "processor_batch_batch_send_size_bytes": {"name": "tessark_processor_batch_batch_send_size_bytes",
            "instrument": "histogram", "value": "int", "unit": "By", "attributes": ["processor"],
            "description": "Number of bytes in batch that was sent. Only available on detailed level. [Development]",
            "bounds": BYTE_BOUNDS},
        "processor_batch_batch_size_trigger_send": {"name": "tessark_processor_batch_batch_size_trigger_send",
            "instrument": "counter", "value": "int", "unit": "{time}", "attributes": ["processor"],
            "description": "Number of times the batch was sent due to a size trigger [Development]"},
        "processor_batch_metadata_cardinality": {"name": "tessark_processor_batch_metadata_cardinality",
            "instrument": "observable_updown_counter", "value": "int", "unit": "{combination}",
            "attributes": ["processor"],
            "description": "Number of distinct metadata value combinations being processed [Development]"},
        "processor_batch_timeout_trigger_send": {"name": "tessark_processor_batch_timeout_trigger_send",
            "instrument": "counter", "value": "int", "unit": "{time}", "attributes": ["processor"],
            "description": "Number of times the batch was sent due to a timeout trigger [Development]"},
    },
}
