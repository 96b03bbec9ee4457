# The RabbitMQ receiver's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "rabbitmq",
    "namespace": "quarnel::rabbitmqreceiver::metadata",
    "scope_name": "quarnel/receiver/rabbitmqreceiver",
    "attributes": {
        "message.state": {"name": "state", "type": "string", "description": "The state of messages in a queue.",
                          "enum": ["ready", "unacknowledged"]},
    },
    "resource_attributes": {
        "rabbitmq.cluster.name": {"type": "string", "enabled": False,
                                  "description": "The name of the RabbitMQ cluster."},
        "rabbitmq.exchange.name": {"type": "string", "enabled": True,
                                   "description": "The name of the RabbitMQ exchange."},
        "rabbitmq.exchange.type": {"type": "string", "enabled": True,
                                   "description": "The type of the RabbitMQ exchange."},
        "rabbitmq.node.name": {"type": "string", "enabled": True, "description": "The name of the RabbitMQ node."},
        "rabbitmq.queue.name": {"type": "string", "enabled": True, "description": "The name of the RabbitMQ queue."},
        "rabbitmq.vhost.name": {"type": "string", "enabled": True,
                                "description": "The name of the RabbitMQ vHost."},
    },
    "metrics": {
        "rabbitmq.consumer.count": {
            "description": "The number of consumers currently reading from the queue.",
            "unit": "{consumers}", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "rabbitmq.exchange.messages.published_in": {
            "description": "The total number of messages published into an exchange from channels.",
            "unit": "{messages}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "rabbitmq.exchange.messages.published_out": {
            "description": "The total number of messages published out of an exchange to bound queues.",
            "unit": "{messages}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "rabbitmq.message.acknowledged": {
            "description": "The number of messages acknowledged by consumers.",
            "unit": "{messages}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "rabbitmq.message.current": {
            "description": "The total number of messages currently in the queue.",
            "unit": "{messages}", "sum": {"monotonic": False}, "value": "int", "attributes": ["message.state"], "enabled": True},
        "rabbitmq.message.delivered": {
            "description": "The number of messages delivered to consumers.",
            "unit": "{messages}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "rabbitmq.message.dropped": {
            "description": "The number of messages dropped as unroutable.",
            "unit": "{messages}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "rabbitmq.message.published": {
            "description": "The number of messages published to a queue.",
            "unit": "{messages}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "rabbitmq.node.channel_closed": {
            "description": "Number of channels closed.",
            "unit": "{channels}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.channel_closed_details.rate": {
            "description": "Rate of channels closed.",
            "unit": "{channels}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.channel_created": {
            "description": "Number of channels created.",
            "unit": "{channels}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.channel_created_details.rate": {
            "description": "Rate of channels created.",
            "unit": "{channels}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.connection_closed": {
            "description": "Number of connections closed.",
            "unit": "{connections}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.connection_closed_details.rate": {
            "description": "Rate of connections closed.",
            "unit": "{connections}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.connection_created": {
            "description": "Number of connections created.",
            "unit": "{connections}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.connection_created_details.rate": {
            "description": "Rate of connections created.",
            "unit": "{connections}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.context_switches": {
            "description": "Total number of context switches.",
            "unit": "{switches}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.context_switches_details.rate": {
            "description": "Rate of context switches.",
            "unit": "{switches}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.disk_free": {
            "description": "Free disk space on the node.",
            "unit": "{bytes}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.disk_free_alarm": {
            "description": "Whether disk usage has triggered an alarm.",
            "unit": "{status}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.disk_free_details.rate": {
            "description": "Rate of disk usage change.",
            "unit": "{bytes}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.disk_free_limit": {
            "description": "Minimum required free disk space before alarm.",
            "unit": "{bytes}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.fd_total": {
            "description": "Maximum number of file descriptors available.",
            "unit": "{fd}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.fd_used": {
            "description": "Number of file descriptors used.",
            "unit": "{fd}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.fd_used_details.rate": {
            "description": "Rate of file descriptor usage.",
            "unit": "{fd}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.gc_bytes_reclaimed": {
            "description": "Bytes reclaimed by garbage collection.",
            "unit": "{bytes}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.gc_bytes_reclaimed_details.rate": {
            "description": "Rate of bytes reclaimed by GC.",
            "unit": "{bytes}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.gc_num": {
            "description": "Number of garbage collections.",
            "unit": "{collections}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.gc_num_details.rate": {
            "description": "Rate of garbage collections.",
            "unit": "{collections}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_read_avg_time": {
            "description": "Average read time in microseconds.",
            "unit": "{microseconds}", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_read_avg_time_details.rate": {
            "description": "Rate of change of average read time.",
            "unit": "{microseconds}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_read_bytes": {
            "description": "Total bytes read.",
            "unit": "{bytes}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.io_read_bytes_details.rate": {
            "description": "Rate of bytes read.",
            "unit": "{bytes}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_read_count": {
            "description": "Number of read operations.",
            "unit": "{ops}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.io_read_count_details.rate": {
            "description": "Rate of read operations.",
            "unit": "{ops}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_reopen_count": {
            "description": "Number of file reopen operations.",
            "unit": "{ops}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.io_reopen_count_details.rate": {
            "description": "Rate of file reopen operations.",
            "unit": "{ops}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_seek_avg_time": {
            "description": "Average seek time in microseconds.",
            "unit": "{microseconds}", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_seek_avg_time_details.rate": {
            "description": "Rate of change of average seek time.",
            "unit": "{microseconds}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_seek_count": {
            "description": "Number of seek operations.",
            "unit": "{ops}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.io_seek_count_details.rate": {
            "description": "Rate of seek operations.",
            "unit": "{ops}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_sync_avg_time": {
            "description": "Average sync time in microseconds.",
            "unit": "{microseconds}", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_sync_avg_time_details.rate": {
            "description": "Rate of change of average sync time.",
            "unit": "{microseconds}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_sync_count": {
            "description": "Number of sync operations.",
            "unit": "{ops}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.io_sync_count_details.rate": {
            "description": "Rate of sync operations.",
            "unit": "{ops}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_write_avg_time": {
            "description": "Average write time in microseconds.",
            "unit": "{microseconds}", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_write_avg_time_details.rate": {
            "description": "Rate of change of average write time.",
            "unit": "{microseconds}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_write_bytes": {
            "description": "Total bytes written.",
            "unit": "{bytes}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.io_write_bytes_details.rate": {
            "description": "Rate of bytes written.",
            "unit": "{bytes}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.io_write_count": {
            "description": "Number of write operations.",
            "unit": "{ops}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.io_write_count_details.rate": {
            "description": "Rate of write operations.",
            "unit": "{ops}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.mem_alarm": {
            "description": "Whether memory alarm is triggered.",
            "unit": "{status}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.mem_limit": {
            "description": "The memory limit on the node.",
            "unit": "{bytes}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.mem_used": {
            "description": "The memory used on the node.",
            "unit": "{bytes}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.mem_used_details.rate": {
            "description": "Rate of memory usage change.",
            "unit": "{bytes}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.mnesia_disk_tx_count": {
            "description": "Number of disk transactions in Mnesia.",
            "unit": "{tx}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.mnesia_disk_tx_count_details.rate": {
            "description": "Rate of disk transactions in Mnesia.",
            "unit": "{tx}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.mnesia_ram_tx_count": {
            "description": "Number of RAM transactions in Mnesia.",
            "unit": "{tx}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.mnesia_ram_tx_count_details.rate": {
            "description": "Rate of RAM transactions in Mnesia.",
            "unit": "{tx}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.msg_store_read_count": {
            "description": "Number of message store reads.",
            "unit": "{ops}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.msg_store_read_count_details.rate": {
            "description": "Rate of message store reads.",
            "unit": "{ops}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.msg_store_write_count": {
            "description": "Number of message store writes.",
            "unit": "{ops}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.msg_store_write_count_details.rate": {
            "description": "Rate of message store writes.",
            "unit": "{ops}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.proc_total": {
            "description": "Maximum allowed Erlang processes.",
            "unit": "{processes}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.proc_used": {
            "description": "Number of Erlang processes in use.",
            "unit": "{processes}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.proc_used_details.rate": {
            "description": "Rate of process usage.",
            "unit": "{processes}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.processors": {
            "description": "Number of processors available to the node.",
            "unit": "{processors}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.queue_created": {
            "description": "Number of queues created.",
            "unit": "{queues}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.queue_created_details.rate": {
            "description": "Rate of queues created.",
            "unit": "{queues}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.queue_declared": {
            "description": "Number of queues declared.",
            "unit": "{queues}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.queue_declared_details.rate": {
            "description": "Rate of queues declared.",
            "unit": "{queues}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.queue_deleted": {
            "description": "Number of queues deleted.",
            "unit": "{queues}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.queue_deleted_details.rate": {
            "description": "Rate of queues deleted.",
            "unit": "{queues}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.queue_index_read_count": {
            "description": "Number of queue index reads.",
            "unit": "{ops}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.queue_index_read_count_details.rate": {
            "description": "Rate of queue index reads.",
            "unit": "{ops}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.queue_index_write_count": {
            "description": "Number of queue index writes.",
            "unit": "{ops}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.queue_index_write_count_details.rate": {
            "description": "Rate of queue index writes.",
            "unit": "{ops}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.run_queue": {
            "description": "Run queue length of the Erlang scheduler.",
            "unit": "{threads}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.sockets_total": {
            "description": "Maximum allowed sockets.",
            "unit": "{sockets}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.sockets_used": {
            "description": "Number of sockets in use.",
            "unit": "{sockets}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "rabbitmq.node.sockets_used_details.rate": {
            "description": "Rate of socket usage.",
            "unit": "{sockets}/s", "sum": {"monotonic": False}, "value": "double", "enabled": False},
        "rabbitmq.node.uptime": {
            "description": "Uptime of the node.",
            "unit": "ms", "sum": {"monotonic": False}, "value": "int", "enabled": False},
    },
}
