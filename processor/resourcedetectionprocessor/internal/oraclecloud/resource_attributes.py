# The resource attributes of the `oraclecloud` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "oraclecloud",
    "namespace": "quarnel::resourcedetectionprocessor::oraclecloud",
    "words": {"id": "ID", "k8s": "K8S"},
    "resource_attributes": {
        "cloud.availability_zone": {"type": "string", "enabled": True, "description": "The availability zone of the host."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "cloud.resource_id": {"type": "string", "enabled": False, "description": "The provider's ID of the cloud resource."},
        "host.id": {"type": "string", "enabled": True, "description": "The ID of the host."},
        "host.name": {"type": "string", "enabled": True, "description": "The name of the host."},
        "host.type": {"type": "string", "enabled": True, "description": "The type (size) of the host."},
        "k8s.cluster.name": {"type": "string", "enabled": True, "description": "The name of the Kubernetes cluster."},
        "oracle_cloud.realm": {"type": "string", "enabled": True, "description": "The realm of the Oracle Cloud instance."},
    },
}
