# The resource attributes of the `elasticbeanstalk` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "elasticbeanstalk",
    "namespace": "quarnel::resourcedetectionprocessor::elasticbeanstalk",
    "plain_record": "off",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "deployment.environment": {"type": "string", "enabled": True, "description": "The name of the deployment environment (deprecated name)."},
        "deployment.environment.name": {"type": "string", "enabled": True, "description": "The name of the deployment environment."},
        "deployment.id": {"type": "string", "enabled": True, "description": "The ID of the deployment."},
        "service.instance.id": {"type": "string", "enabled": True, "description": "The ID of the service instance."},
        "service.version": {"type": "string", "enabled": True, "description": "The version of the service."},
    },
}
