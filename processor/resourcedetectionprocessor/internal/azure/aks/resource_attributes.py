# The resource attributes of the `aks` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "aks",
    "namespace": "quarnel::resourcedetectionprocessor::aks",
    "resource_attributes": {
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "k8s.cluster.name": {"enabled": False},
    },
}
