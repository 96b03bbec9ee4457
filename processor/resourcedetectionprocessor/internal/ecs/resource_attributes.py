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
        "aws.log.group.names": {"type": "strings", "enabled": True, "description": "The names of the CloudWatch log groups."},
        "aws.log.stream.arns": {"type": "strings", "enabled": True, "description": "The ARNs of the CloudWatch log streams of the containers."},
        "aws.log.stream.names": {"type": "strings", "enabled": True, "description": "The names of the CloudWatch log streams."},
        "cloud.account.id": {"type": "string", "enabled": True, "description": "The account ID of the cloud the host runs in."},
        "cloud.availability_zone": {"type": "string", "enabled": True, "description": "The availability zone of the host."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
    },
}
