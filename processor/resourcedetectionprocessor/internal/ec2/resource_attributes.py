# The resource attributes of the `ec2` detector's section, the same set as
# the `alibaba_ecs` and `tencent_cvm` sections report (see
# internal/metadatagen/metadatagen.py): each has its own records in its own
# namespace.
MEMBER = {
    "kind": "resource_attributes",
    "type": "ec2",
    "namespaces": {
        "quarnel::resourcedetectionprocessor::ec2": "off",
        "quarnel::resourcedetectionprocessor::alibabaecs": "defaults",
        "quarnel::resourcedetectionprocessor::tencentcvm": "defaults",
    },
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.account.id": {"enabled": True},
        "cloud.availability_zone": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "host.id": {"enabled": True},
        "host.image.id": {"enabled": True},
        "host.name": {"enabled": True},
        "host.type": {"enabled": True},
    },
}
