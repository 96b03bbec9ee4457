# The resource attributes of the `openshift` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "openshift",
    "namespace": "quarnel::resourcedetectionprocessor::openshift",
    "resource_attributes": {
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "k8s.cluster.name": {"type": "string", "enabled": True, "description": "The name of the Kubernetes cluster."},
    },
}
