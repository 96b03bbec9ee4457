# The resource attributes of the `appservice` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "appservice",
    "namespace": "quarnel::resourcedetectionprocessor::appservice",
    "resource_attributes": {
        "azure.app_service.instance.id": {"type": "string", "enabled": True, "description": "The ID of the App Service instance."},
        "azure.resource_group.name": {"enabled": True},
        "cloud.account.id": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "cloud.resource_id": {"enabled": True},
        "deployment.environment.name": {"enabled": True},
        "service.name": {"enabled": True},
    },
}
