# The resource attributes of the `ecs` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "ecs",
    "namespace": "quarnel::resourcedetectionprocessor::ecs",
    "plain_record": "off",
    "words": {"id": "ID"},
    "resource_attributes": {
        "aws.ecs.cluster.arn": {"type": "string", "enabled": True, "description": "The ARN of the ECS cluster the task runs in."},
        "aws.ecs.launchtype": {"type": "string", "enabled": True, "description": "The launch type of the ECS task (ec2 or fargate)."},
        "aws.ecs.task.arn": {"type": "string", "enabled": True, "description": "The ARN of the ECS task."},
        "aws.ecs.task.family": {"type": "string", "enabled": True, "description": "The family of the ECS task definition."},
        "aws.ecs.task.id": {"type": "string", "enabled": True, "description": "The ID of the ECS task."},
        "aws.ecs.task.revision": {"type": "string", "enabled": True, "description": "The revision of the ECS task definition."},
        "aws.log.group.arns": {"type": "strings", "enabled": True, "description": "The ARNs of the CloudWatch log groups of the containers."},
        "aws.log.group.names": {"enabled": True},
        "aws.log.stream.arns": {"type": "strings", "enabled": True, "description": "The ARNs of the CloudWatch log streams of the containers."},
        "aws.log.stream.names": {"enabled": True},
        "cloud.account.id": {"enabled": True},
        "cloud.availability_zone": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
    },
}
