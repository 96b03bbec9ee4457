# The resource attributes of the `functions` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "functions",
    "namespace": "quarnel::resourcedetectionprocessor::functions",
    "resource_attributes": {
        "azure.resource_group.name": {"enabled": True},
        "cloud.account.id": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "cloud.resource_id": {"enabled": True},
        "deployment.environment.name": {"enabled": False},
        "faas.instance": {"enabled": True},
        "service.name": {"enabled": True},
    },
}
