# A member of the "component" kind with every form of the table: component
# types, constants, gates of each stage with and without reference and end
# version, a gate whose id constant is named, and instruments of each kind
# (one with bucket boundaries, one with attributes) in two page groups.
MEMBER = {
    "kind": "component",
    "type": "probe",
    "namespace": "quarnel::componentprobe::metadata",
    "component_types": {"Type": "probe", "DeprecatedType": "probe_old"},
    "constants": {"kOtherGateID": "probe.other"},
    "scope_name": "quarnel/probe",
    "gates": [
        {"name": "First", "id": "probe.first", "stage": "beta", "from_version": "v0.1.0",
         "description": "Say \"hi\" \\ twice."},
        {"name": "Second", "id": "probe.second", "stage": "stable", "from_version": "v0.1.0", "to_version": "v1.0.0",
         "description": "Two.", "reference": "https://example.com/probe", "id_constant": "kSecondID"},
        {"name": "Third", "id": "probe.third", "stage": "alpha", "from_version": "v0.2.0", "description": "Three."},
    ],
    "telemetry": {
        "probe_open": {"name": "tessark_probe_open", "description": "Open [Development]", "unit": "1",
                       "instrument": "updown_counter", "value": "int"},
        "probe_items": {"description": "Items", "unit": "{item}", "instrument": "counter", "value": "int"},
        "probe_level": {"description": "Level", "unit": "1", "instrument": "gauge", "value": "double"},
        "probe_seconds": {"description": "Seconds", "unit": "s", "instrument": "histogram", "value": "double",
                          "bounds": [0.5, 1, 2.5], "attributes": ["probe", "outcome"]},
        "probe_sizes": {"description": "Sizes", "unit": "By", "instrument": "histogram", "value": "int"},
        "probe_uptime": {"description": "Uptime", "unit": "s", "instrument": "observable_counter", "value": "double",
                         "group": "Process"},
        "probe_queue": {"description": "Queue", "unit": "{batch}", "instrument": "observable_gauge", "value": "int",
                        "group": "Process"},
        "probe_cardinality": {"description": "Cardinality", "unit": "1", "instrument": "observable_updown_counter",
                              "value": "int", "group": "Process"},
    },
    "telemetry_groups": [{"title": "Probe", "meter": "quarnel/probe", "about": "The probe, per probe ID."},
                         {"title": "Process", "meter": "quarnel/probe", "about": "The probe's \"process\"."}],
}
