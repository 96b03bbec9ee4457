# The resource attributes of the `functions` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "functions",
    "namespace": "quarnel::resourcedetectionprocessor::functions",
    "resource_attributes": {
        "azure.resource_group.name": {"type": "string", "enabled": True, "description": "The name of the resource group the resource belongs to."},
        "cloud.account.id": {"type": "string", "enabled": True, "description": "The account ID of the cloud the host runs in."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "cloud.resource_id": {"type": "string", "enabled": True, "description": "The provider's ID of the cloud resource."},
        "deployment.environment.name": {"type": "string", "enabled": False, "description": "The name of the deployment environment."},
        "faas.instance": {"type": "string", "enabled": True, "description": "The execution environment ID of the function."},
        "service.name": {"type": "string", "enabled": True, "description": "The name of the service."},
    },
}
