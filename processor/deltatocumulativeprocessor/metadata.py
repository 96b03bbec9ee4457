# The delta-to-cumulative processor's own telemetry (see internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "deltatocumulative",
    "namespace": "quarnel::deltatocumulativeprocessor::metadata",
    "builder": False,
    "telemetry_groups": [
        {"title": "delta_to_cumulative", "meter": "quarnel/deltatocumulativeprocessor",
         "about": "The delta_to_cumulative processor (not in the agent's factory table yet)."},
    ],
    "telemetry": {
        "deltatocumulative_datapoints": {"name": "tessark_deltatocumulative_datapoints", "instrument": "counter",
            "value": "int", "unit": "{datapoint}", "attributes": ["error"],
            "description": "total number of datapoints processed. may have 'error' attribute, if processing failed "
                           "[Development]"},
        "deltatocumulative_streams_limit": {"name": "tessark_deltatocumulative_streams_limit", "instrument": "gauge",
            "value": "int", "unit": "{stream}", "description": "upper limit of tracked streams [Development]"},
        "deltatocumulative_streams_max_stale": {"name": "tessark_deltatocumulative_streams_max_stale",
            "instrument": "gauge", "value": "int", "unit": "s",
            "description": "duration after which streams inactive streams are dropped [Development]"},
        "deltatocumulative_streams_tracked": {"name": "tessark_deltatocumulative_streams_tracked",
            "instrument": "observable_updown_counter", "value": "int", "unit": "{dps}",
            "description": "number of streams tracked [Development]"},
    },
}
