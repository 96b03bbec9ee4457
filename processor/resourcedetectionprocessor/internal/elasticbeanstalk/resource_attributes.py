# The resource attributes of the `elasticbeanstalk` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "elasticbeanstalk",
    "namespace": "quarnel::resourcedetectionprocessor::elasticbeanstalk",
    "plain_record": "off",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "deployment.environment": {"type": "string", "enabled": True, "description": "The name of the deployment environment (deprecated name)."},
        "deployment.environment.name": {"enabled": True},
        "deployment.id": {"type": "string", "enabled": True, "description": "The ID of the deployment."},
        "service.instance.id": {"enabled": True},
        "service.version": {"enabled": True},
    },
}
