# The resource attributes of the `openshift` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "openshift",
    "namespace": "quarnel::resourcedetectionprocessor::openshift",
    "resource_attributes": {
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "k8s.cluster.name": {"enabled": True},
    },
}
