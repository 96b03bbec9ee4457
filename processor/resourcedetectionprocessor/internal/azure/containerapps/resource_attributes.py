# The resource attributes of the `containerapps` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "containerapps",
    "namespace": "quarnel::resourcedetectionprocessor::containerapps",
    "resource_attributes": {
        "azure.container_app.instance.id": {"type": "string", "enabled": True, "description": "The ID of the Container Apps replica."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "service.name": {"type": "string", "enabled": True, "description": "The name of the service."},
    },
}
