# A member that uses what the host scrapers' tables do not: resource
# attributes, text input, integer attributes, deprecations and a rule.
MEMBER = {
    "type": "testmember",
    "namespace": "quarnel::testmember::metadata",
    "scope_name": "quarnel/internal/metadatagen/testdata",
    "attributes": {
        "slot": {"type": "int", "description": "A number."},
        "direction": {"type": "string", "enum": ["udp", "tcp"], "description": "Defined out of alphabetical order."},
    },
    "metrics": {
        "test.legacy": {"description": "The old form.", "unit": "1", "sum": {"monotonic": True}, "value": "int",
                        "attributes": ["slot", "direction"], "enabled": True, "kept": ["direction"]},
        "test.twin": {"description": "The new form.", "unit": "1", "sum": {"monotonic": True}, "value": "int",
                      "enabled": False},
        "test.uptime": {"description": "Seconds as text.", "unit": "s", "gauge": True, "value": "double",
                        "input": "text", "enabled": True, "deprecated": "This metric is going away"},
    },
    "resource_attributes": {
        "host.name": {"type": "string", "enabled": True, "description": "The host."},
        "partition": {"type": "string", "enabled": False, "description": "Old.",
                      "deprecated": "This resource_attribute is deprecated and will be removed soon"},
        "process.pid": {"type": "int", "enabled": True, "description": "The process."},
    },
    "hooks": {"new_builder": "EnableTwinWithLegacy"},
}
