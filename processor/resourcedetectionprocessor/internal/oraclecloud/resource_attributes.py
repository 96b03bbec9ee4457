# The resource attributes of the `oraclecloud` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "oraclecloud",
    "namespace": "quarnel::resourcedetectionprocessor::oraclecloud",
    "words": {"id": "ID", "k8s": "K8S"},
    "resource_attributes": {
        "cloud.availability_zone": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "cloud.resource_id": {"enabled": False},
        "host.id": {"enabled": True},
        "host.name": {"enabled": True},
        "host.type": {"enabled": True},
        "k8s.cluster.name": {"enabled": True},
        "oracle_cloud.realm": {"type": "string", "enabled": True, "description": "The realm of the Oracle Cloud instance."},
    },
}
