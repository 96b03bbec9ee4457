# The resource attributes of the `kubeadm` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "kubeadm",
    "namespace": "quarnel::resourcedetectionprocessor::kubeadm",
    "resource_attributes": {
        "k8s.cluster.name": {"type": "string", "enabled": True, "description": "The name of the Kubernetes cluster."},
        "k8s.cluster.uid": {"type": "string", "enabled": True, "description": "The UID of the Kubernetes cluster."},
    },
}
