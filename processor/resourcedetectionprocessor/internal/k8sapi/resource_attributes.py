# The resource attributes of the `k8sapi` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "k8sapi",
    "namespace": "quarnel::resourcedetectionprocessor::k8sapi",
    "resource_attributes": {
        "k8s.cluster.uid": {"enabled": True},
        "k8s.node.name": {"type": "string", "enabled": True, "description": "The name of the Kubernetes node."},
        "k8s.node.uid": {"type": "string", "enabled": True, "description": "The UID of the Kubernetes node."},
    },
}
