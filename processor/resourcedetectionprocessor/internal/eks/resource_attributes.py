# The resource attributes of the `eks` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "eks",
    "namespace": "quarnel::resourcedetectionprocessor::eks",
    "plain_record": "off",
    "words": {"id": "ID", "k8s": "K8S"},
    "resource_attributes": {
        "cloud.account.id": {"enabled": False},
        "cloud.availability_zone": {"enabled": False},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": False},
        "host.id": {"enabled": False},
        "host.image.id": {"enabled": False},
        "host.name": {"enabled": False},
        "host.type": {"enabled": False},
        "k8s.cluster.name": {"enabled": False},
    },
}
