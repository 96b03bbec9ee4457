# The resource attributes of the `kubeadm` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "kubeadm",
    "namespace": "quarnel::resourcedetectionprocessor::kubeadm",
    "resource_attributes": {
        "k8s.cluster.name": {"enabled": True},
        "k8s.cluster.uid": {"enabled": True},
    },
}
