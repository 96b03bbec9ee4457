# The resource attributes of the `lambda` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "lambda",
    "namespace": "quarnel::resourcedetectionprocessor::lambda",
    "plain_record": "off",
    "words": {"faas": "FaaS"},
    "resource_attributes": {
        "aws.log.group.names": {"type": "strings", "enabled": True, "description": "The names of the CloudWatch log groups."},
        "aws.log.stream.names": {"type": "strings", "enabled": True, "description": "The names of the CloudWatch log streams."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "faas.instance": {"type": "string", "enabled": True, "description": "The execution environment ID of the function."},
        "faas.max_memory": {"type": "string", "enabled": True, "description": "The memory available to the function, in MiB."},
        "faas.name": {"type": "string", "enabled": True, "description": "The name of the function."},
        "faas.version": {"type": "string", "enabled": True, "description": "The version of the function."},
    },
}
