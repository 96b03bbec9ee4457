# The resource attributes of the `aks` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "aks",
    "namespace": "quarnel::resourcedetectionprocessor::aks",
    "resource_attributes": {
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "k8s.cluster.name": {"type": "string", "enabled": False, "description": "The name of the Kubernetes cluster."},
    },
}
