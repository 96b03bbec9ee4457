# The resource attributes of the `appservice` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "appservice",
    "namespace": "quarnel::resourcedetectionprocessor::appservice",
    "resource_attributes": {
        "azure.app_service.instance.id": {"type": "string", "enabled": True, "description": "The ID of the App Service instance."},
        "azure.resource_group.name": {"type": "string", "enabled": True, "description": "The name of the resource group the resource belongs to."},
        "cloud.account.id": {"type": "string", "enabled": True, "description": "The account ID of the cloud the host runs in."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "cloud.resource_id": {"type": "string", "enabled": True, "description": "The provider's ID of the cloud resource."},
        "deployment.environment.name": {"type": "string", "enabled": True, "description": "The name of the deployment environment."},
        "service.name": {"type": "string", "enabled": True, "description": "The name of the service."},
    },
}
