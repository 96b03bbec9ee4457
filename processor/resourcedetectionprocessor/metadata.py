# The resource_detection processor's own telemetry (see internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "resource_detection",
    "namespace": "quarnel::resourcedetectionprocessor::metadata",
    "builder": False,
    "telemetry_groups": [
        {"title": "resource_detection", "meter": "quarnel/processor/resourcedetectionprocessor",
         "about": "The resource_detection processor."},
    ],
    "telemetry": {
        "resourcedetection_attributes_detected": {"name": "tessark.resourcedetection.attributes.detected",
            "instrument": "observable_updown_counter", "value": "int", "unit": "{attribute}",
            "description": "Number of resource attributes in the currently detected resource. [Development]"},
        "resourcedetection_detector_duration": {"name": "tessark.resourcedetection.detector.duration",
            "instrument": "histogram", "value": "double", "unit": "s", "attributes": ["detector", "outcome"],
            "description": "Time taken by an individual detector to run, including backoff between retries. "
                           "[Development]",
            "bounds": [0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10, 30]},
        "resourcedetection_detector_results": {"name": "tessark.resourcedetection.detector.results",
            "instrument": "counter", "value": "int", "unit": "{detection}", "attributes": ["detector", "outcome"],
            "description": "Number of resource detection results, by detector and outcome. On failure, error.type "
                           "carries the error class. [Development]"},
    },
}
