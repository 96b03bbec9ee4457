# The instruments of every exporter made with the exporter helper (see internal/metadatagen/metadatagen.py).
# The bucket boundaries of the size histograms: in items, and in bytes (the
# powers of two from 128 B to 16 MiB).
COUNT_BOUNDS = [10, 25, 50, 75, 100, 250, 500, 750, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000,
                20000, 30000, 50000, 100000]
BYTE_BOUNDS = [2 ** e for e in range(7, 25)]
MEMBER = {
    "kind": "component",
    "type": "exporterhelper",
    "namespace": "quarnel::exporterhelper::metadata",
    "builder": False,
    "telemetry_groups": [
        {"title": "Exporters", "meter": "quarnel/exporterhelper",
         "about": "Every exporter, per exporter ID (the queue ones per signal, data_type, as well; sent and failed "
                  "ones per destination)."},
    ],
    "telemetry": {
        "exporter_enqueue_failed_log_records": {"name": "tessark_exporter_enqueue_failed_log_records",
            "instrument": "counter", "value": "int", "unit": "{record}", "attributes": ["exporter"],
            "description": "Number of log records failed to be added to the sending queue. [Alpha]"},
        "exporter_enqueue_failed_metric_points": {"name": "tessark_exporter_enqueue_failed_metric_points",
            "instrument": "counter", "value": "int", "unit": "{datapoint}", "attributes": ["exporter"],
            "description": "Number of metric points failed to be added to the sending queue. [Alpha]"},
        "exporter_enqueue_failed_profile_samples": {"name": "tessark_exporter_enqueue_failed_profile_samples",
            "instrument": "counter", "value": "int", "unit": "{sample}", "attributes": ["exporter"],
            "description": "Number of profile samples failed to be added to the sending queue. [Development]"},
        "exporter_enqueue_failed_spans": {"name": "tessark_exporter_enqueue_failed_spans", "instrument": "counter",
            "value": "int", "unit": "{span}", "attributes": ["exporter"],
            "description": "Number of spans failed to be added to the sending queue. [Alpha]"},
        "exporter_enqueue_size": {"name": "tessark_exporter_enqueue_size", "instrument": "histogram", "value": "int",
            "unit": "{unit}", "attributes": ["exporter"],
            "description": "Number of units in the request added to the sending queue. Only available on detailed "
                           "level. [Development]", "bounds": COUNT_BOUNDS},
        "exporter_enqueue_size_bytes": {"name": "tessark_exporter_enqueue_size_bytes", "instrument": "histogram",
            "value": "int", "unit": "By", "attributes": ["exporter"],
            "description": "Number of bytes in the request added to the sending queue. Only available on detailed "
                           "level. [Development]", "bounds": BYTE_BOUNDS},
        "exporter_in_flight_requests": {"name": "tessark_exporter_in_flight_requests", "instrument": "updown_counter",
            "value": "int", "unit": "{request}", "attributes": ["data_type", "exporter"],
            "description": "Number of export requests currently in-flight (including retry backoff). [Development]"},
        "exporter_queue_batch_partition_cache_capacity": {"name": "tessark_exporter_queue_batch_partition_cache_capacity",
            "instrument": "observable_gauge", "value": "int", "unit": "{partition}",
            "attributes": ["exporter", "data_type"],
            "description": "Maximum number of active partition batchers in the LRU cache. Only recorded when batch "
                           "partitioning is enabled. [Development]"},
        "exporter_queue_batch_partition_cache_size": {"name": "tessark_exporter_queue_batch_partition_cache_size",
            "instrument": "observable_gauge", "value": "int", "unit": "{partition}",
            "attributes": ["exporter", "data_type"],
            "description": "Current number of active partition batchers in the LRU cache. Only recorded when batch "
                           "partitioning is enabled. [Development]"},
        "exporter_queue_batch_send_size": {"name": "tessark_exporter_queue_batch_send_size", "instrument": "histogram",
            "value": "int", "unit": "{unit}", "attributes": ["exporter", "server.address", "server.port", "url.path"],
            "description": "Number of units in the batch. Only recorded when batching is enabled. Only available on "
                           "detailed level. [Development]", "bounds": COUNT_BOUNDS},
        "exporter_queue_batch_send_size_bytes": {"name": "tessark_exporter_queue_batch_send_size_bytes",
            "instrument": "histogram", "value": "int", "unit": "By",
            "attributes": ["exporter", "server.address", "server.port", "url.path"],
            "description": "Number of bytes in batch that was sent. Only recorded when batching is enabled. Only "
                           "available on detailed level. [Development]", "bounds": BYTE_BOUNDS},
        "exporter_queue_capacity": {"name": "tessark_exporter_queue_capacity", "instrument": "observable_gauge",
            "value": "int", "unit": "{batch}", "attributes": ["data_type", "exporter"],
            "description": "Fixed capacity of the retry queue (in batches). [Alpha]"},
        "exporter_queue_size": {"name": "tessark_exporter_queue_size", "instrument": "observable_gauge", "value": "int",
            "unit": "{batch}", "attributes": ["data_type", "exporter"],
            "description": "Current size of the retry queue (in batches). [Alpha]"},
        "exporter_send_failed_log_records": {"name": "tessark_exporter_send_failed_log_records",
            "instrument": "counter", "value": "int", "unit": "{record}",
            "attributes": ["exporter", "server.address", "server.port", "url.path", "error.type", "error.permanent"],
            "description": "Number of log records in failed attempts to send to destination. At detailed telemetry "
                           "level, includes attributes: error.type (semantic convention), error.permanent. [Alpha]"},
        "exporter_send_failed_metric_points": {"name": "tessark_exporter_send_failed_metric_points",
            "instrument": "counter", "value": "int", "unit": "{datapoint}",
            "attributes": ["exporter", "server.address", "server.port", "url.path", "error.type", "error.permanent"],
            "description": "Number of metric points in failed attempts to send to destination. At detailed "
                           "telemetry level, includes attributes: error.type (semantic convention), "
                           "error.permanent. [Alpha]"},
        "exporter_send_failed_profile_samples": {"name": "tessark_exporter_send_failed_profile_samples",
            "instrument": "counter", "value": "int", "unit": "{sample}",
            "attributes": ["exporter", "server.address", "server.port", "url.path", "error.type", "error.permanent"],
            "description": "Number of profile samples in failed attempts to send to destination. At detailed "
                           "telemetry level, includes attributes: error.type (semantic convention), "
                           "error.permanent. [Development]"},
        "exporter_send_failed_spans": {"name": "tessark_exporter_send_failed_spans", "instrument": "counter",
            "value": "int", "unit": "{span}",
            "attributes": ["exporter", "server.address", "server.port", "url.path", "error.type", "error.permanent"],
            "description": "Number of spans in failed attempts to send to destination. At detailed telemetry level, "
                           "includes attributes: error.type (semantic convention), error.permanent. [Alpha]"},
        "exporter_sent_log_records": {"name": "tessark_exporter_sent_log_records", "instrument": "counter",
            "value": "int", "unit": "{record}", "attributes": ["exporter", "server.address", "server.port", "url.path"],
            "description": "Number of log record successfully sent to destination. [Alpha]"},
        "exporter_sent_metric_points": {"name": "tessark_exporter_sent_metric_points", "instrument": "counter",
            "value": "int", "unit": "{datapoint}",
            "attributes": ["exporter", "server.address", "server.port", "url.path"],
            "description": "Number of metric points successfully sent to destination. [Alpha]"},
        "exporter_sent_profile_samples": {"name": "tessark_exporter_sent_profile_samples", "instrument": "counter",
            "value": "int", "unit": "{sample}", "attributes": ["exporter", "server.address", "server.port", "url.path"],
            "description": "Number of profile samples successfully sent to destination. [Development]"},
        "exporter_sent_spans": {"name": "tessark_exporter_sent_spans", "instrument": "counter", "value": "int",
            "unit": "{span}", "attributes": ["exporter", "server.address", "server.port", "url.path"],
            "description": "Number of spans successfully sent to destination. [Alpha]"},
    },
}
