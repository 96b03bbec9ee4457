# The Kafka metrics receiver's metrics, resource attributes and its client
# gate (internal/metadatagen/metadatagen.py).
REFERENCE = "https://github.com/quarnel/quarnel-agent/blob/main/docs/components/feature-gates.md"
MEMBER = {
    "type": "kafka_metrics",
    "namespace": "quarnel::kafkametricsreceiver::metadata",
    "scope_name": "quarnel/receiver/kafkametricsreceiver",
    "words": {"id": "ID", "insync": "Insync"},
    "attributes": {
        "broker": {"type": "string", "description": "Broker ID."},
        "group": {"type": "string", "description": "The ID (string) of a consumer group."},
        "topic": {"type": "string", "description": "The ID (integer) of a topic."},
        "partition": {"type": "int", "description": "The number (integer) of the partition."},
    },
    "resource_attributes": {
        "kafka.cluster.alias": {"type": "string", "enabled": False,
                                "description": "The alias of the cluster (the receiver's cluster_alias)."},
        "kafka.cluster.id": {"type": "string", "enabled": False, "description": "The ID of the cluster."},
    },
    "metrics": {
        "kafka.broker.log_retention_period": {
            "description": "log retention time (s) of a broker.",
            "unit": "s", "gauge": True, "value": "int", "attributes": ["broker"], "enabled": False},
        "kafka.brokers": {
            "description": "Number of brokers in the cluster.",
            "unit": "{brokers}", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "kafka.consumer_group.lag": {
            "description": "Current approximate lag of consumer group at partition of topic",
            "unit": "1", "gauge": True, "value": "int", "attributes": ["group", "topic", "partition"],
            "enabled": True},
        "kafka.consumer_group.lag_sum": {
            "description": "Current approximate sum of consumer group lag across all partitions of topic",
            "unit": "1", "gauge": True, "value": "int", "attributes": ["group", "topic"], "enabled": True},
        "kafka.consumer_group.members": {
            "description": "Count of members in the consumer group",
            "unit": "{members}", "sum": {"monotonic": False}, "value": "int", "attributes": ["group"],
            "enabled": True},
        "kafka.consumer_group.offset": {
            "description": "Current offset of the consumer group at partition of topic",
            "unit": "1", "gauge": True, "value": "int", "attributes": ["group", "topic", "partition"],
            "enabled": True},
        "kafka.consumer_group.offset_sum": {
            "description": "Sum of consumer group offset across partitions of topic",
            "unit": "1", "gauge": True, "value": "int", "attributes": ["group", "topic"], "enabled": True},
        "kafka.partition.current_offset": {
            "description": "Current offset of partition of topic.",
            "unit": "1", "gauge": True, "value": "int", "attributes": ["topic", "partition"], "enabled": True},
        "kafka.partition.oldest_offset": {
            "description": "Oldest offset of partition of topic",
            "unit": "1", "gauge": True, "value": "int", "attributes": ["topic", "partition"], "enabled": True},
        "kafka.partition.replicas": {
            "description": "Number of replicas for partition of topic",
            "unit": "{replicas}", "sum": {"monotonic": False}, "value": "int", "attributes": ["topic", "partition"],
            "enabled": True},
        "kafka.partition.replicas_in_sync": {
            "description": "Number of synchronized replicas of partition",
            "unit": "{replicas}", "sum": {"monotonic": False}, "value": "int", "attributes": ["topic", "partition"],
            "enabled": True},
        "kafka.topic.log_retention_period": {
            "description": "log retention period of a topic (s).",
            "unit": "s", "gauge": True, "value": "int", "attributes": ["topic"], "enabled": False},
        "kafka.topic.log_retention_size": {
            "description": "log retention size of a topic in Bytes, The value (-1) indicates infinite size.",
            "unit": "By", "gauge": True, "value": "int", "attributes": ["topic"], "enabled": False},
        "kafka.topic.min_insync_replicas": {
            "description": "minimum in-sync replicas of a topic.",
            "unit": "{replicas}", "gauge": True, "value": "int", "attributes": ["topic"], "enabled": False},
        "kafka.topic.partitions": {
            "description": "Number of partitions in topic.",
            "unit": "{partitions}", "sum": {"monotonic": False}, "value": "int", "attributes": ["topic"],
            "enabled": True},
        "kafka.topic.replication_factor": {
            "description": "replication factor of a topic.",
            "unit": "1", "gauge": True, "value": "int", "attributes": ["topic"], "enabled": False},
    },
    "gates": [
        {"name": "UseNewKafkaClient", "id": "receiver.kafkametricsreceiver.UseNewKafkaClient", "stage": "stable",
         "from_version": "v0.137.0", "to_version": "v0.154.0", "reference": REFERENCE,
         "description": "The Kafka Metrics receiver now uses the librdkafka client to connect to Kafka."},
    ],
}
