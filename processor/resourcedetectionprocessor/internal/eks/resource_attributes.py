# The resource attributes of the `eks` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "eks",
    "namespace": "quarnel::resourcedetectionprocessor::eks",
    "plain_record": "off",
    "words": {"id": "ID", "k8s": "K8S"},
    "resource_attributes": {
        "cloud.account.id": {"type": "string", "enabled": False, "description": "The account ID of the cloud the host runs in."},
        "cloud.availability_zone": {"type": "string", "enabled": False, "description": "The availability zone of the host."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": False, "description": "The cloud region of the host."},
        "host.id": {"type": "string", "enabled": False, "description": "The ID of the host."},
        "host.image.id": {"type": "string", "enabled": False, "description": "The ID of the host's machine image."},
        "host.name": {"type": "string", "enabled": False, "description": "The name of the host."},
        "host.type": {"type": "string", "enabled": False, "description": "The type (size) of the host."},
        "k8s.cluster.name": {"type": "string", "enabled": False, "description": "The name of the Kubernetes cluster."},
    },
}
