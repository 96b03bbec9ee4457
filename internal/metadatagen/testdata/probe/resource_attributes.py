# A resource-attributes-only member (as a resource detector's section) with
# every attribute type; a plain record holds the defaults.
MEMBER = {
    "kind": "resource_attributes",
    "type": "probe",
    "namespace": "quarnel::testprobe",
    "words": {"id": "ID"},
    "resource_attributes": {
        "host.id": {"type": "string", "enabled": False, "description": "Off by default."},
        "host.ip": {"type": "strings", "enabled": True, "description": "A list of texts."},
        "host.name": {"type": "string", "enabled": True, "description": "A text."},
        "probe.core_count": {"type": "int", "enabled": True, "description": "A number."},
        "probe.virtual": {"type": "bool", "enabled": True, "description": "A flag."},
    },
}
