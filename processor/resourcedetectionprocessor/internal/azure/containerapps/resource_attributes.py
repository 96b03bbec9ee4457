# The resource attributes of the `containerapps` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "containerapps",
    "namespace": "quarnel::resourcedetectionprocessor::containerapps",
    "resource_attributes": {
        "azure.container_app.instance.id": {"type": "string", "enabled": True, "description": "The ID of the Container Apps replica."},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "service.name": {"enabled": True},
    },
}
