# A resource-attributes-only member shared by two namespaces: the plain
# record of the first has every attribute off (only
# DefaultResourceAttributesConfig() holds the defaults), the second's holds
# the defaults.
MEMBER = {
    "kind": "resource_attributes",
    "type": "probeoff",
    "namespaces": {"quarnel::testprobeoff": "off", "quarnel::testprobeshared": "defaults"},
    "resource_attributes": {
        "cloud.provider": {"type": "string", "enabled": True, "description": "On by default."},
        "cloud.region": {"type": "string", "enabled": False, "description": "Off by default."},
    },
}
