# The resource attributes of the `lambda` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "lambda",
    "namespace": "quarnel::resourcedetectionprocessor::lambda",
    "plain_record": "off",
    "words": {"faas": "FaaS"},
    "resource_attributes": {
        "aws.log.group.names": {"enabled": True},
        "aws.log.stream.names": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "faas.instance": {"enabled": True},
        "faas.max_memory": {"type": "string", "enabled": True, "description": "The memory available to the function, in MiB."},
        "faas.name": {"enabled": True},
        "faas.version": {"enabled": True},
    },
}
