# A member with events and no resource attributes: an event without
# attributes, one with every kind of attribute, and a metric sharing one.
MEMBER = {
    "type": "eventprobe",
    "namespace": "quarnel::eventprobe::metadata",
    "scope_name": "quarnel/internal/metadatagen/testdata/events",
    "attributes": {
        "probe.kind": {"type": "string", "enum": ["cold", "warm"], "description": "An enumeration."},
        "probe.text": {"type": "string", "description": "A text."},
        "probe.count": {"type": "int", "description": "A number."},
        "probe.ratio": {"type": "double", "description": "A fraction."},
    },
    "metrics": {
        "probe.items": {"description": "Items.", "unit": "1", "gauge": True, "value": "int", "enabled": True,
                        "attributes": ["probe.kind"]},
    },
    "events": {
        "probe.tick": {"description": "No attributes.", "enabled": True, "attributes": []},
        "probe.sample": {"description": "Every kind.", "enabled": False,
                         "attributes": ["probe.ratio", "probe.kind", "probe.text", "probe.count"]},
    },
}
