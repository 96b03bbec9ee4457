# The Redis receiver's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "redis",
    "namespace": "quarnel::redisreceiver::metadata",
    "scope_name": "quarnel/receiver/redisreceiver",
    "words": {"ttl": "TTL"},
    "attributes": {
        "cluster_state": {"type": "string", "description": "State of the cluster.", "enum": ["ok", "fail"]},
        "cmd": {"type": "string", "description": "Redis command name."},
        "db": {"type": "string", "description": "Redis database identifier."},
        "mode": {"type": "string", "description": "Redis server mode.", "enum": ["cluster", "sentinel", "standalone"]},
        "percentile": {"type": "string", "description": "Percentile.", "enum": ["p50", "p99", "p99.9"]},
        "redis.pubsub.channel.state": {"type": "string", "description": "Kind of pub/sub channel.",
                                       "enum": ["active", "shard"]},
        "redis.pubsub.pattern.state": {"type": "string", "description": "State of pub/sub patterns.",
                                       "enum": ["active"]},
        "role": {"type": "string", "description": "Redis node's role.", "enum": ["replica", "primary"]},
        "state": {"type": "string", "description": "Redis CPU usage state.",
                  "enum": ["sys", "sys_children", "sys_main_thread", "user", "user_children", "user_main_thread"]},
    },
    "resource_attributes": {
        "redis.version": {"type": "string", "enabled": True, "description": "Redis server's version."},
        "server.address": {"type": "string", "enabled": False, "description": "Redis server's address."},
        "server.port": {"type": "string", "enabled": False, "description": "Redis server's port."},
    },
    "metrics": {
        "redis.clients.blocked": {
            "description": "Number of clients pending on a blocking call",
            "unit": "{client}", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "redis.clients.connected": {
            "description": "Number of client connections (excluding connections from replicas)",
            "unit": "{client}", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "redis.clients.max_input_buffer": {
            "description": "Biggest input buffer among current client connections",
            "unit": "By", "gauge": True, "value": "int", "enabled": True},
        "redis.clients.max_output_buffer": {
            "description": "Longest output list among current client connections",
            "unit": "By", "gauge": True, "value": "int", "enabled": True},
        "redis.cluster.cluster_enabled": {
            "description": "Indicate Redis cluster is enabled",
            "unit": "1", "gauge": True, "value": "int", "enabled": False},
        "redis.cluster.known_nodes": {
            "description": "Number of known nodes in the cluster",
            "unit": "{node}", "gauge": True, "value": "int", "enabled": False},
        "redis.cluster.links_buffer_limit_exceeded.count": {
            "description": "Total number of times the cluster links buffer limit was exceeded",
            "unit": "{count}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "redis.cluster.node.count": {
            "description": "Number of master nodes in the cluster",
            "unit": "{node}", "gauge": True, "value": "int", "enabled": False},
        "redis.cluster.node.uptime": {
            "description": "The node's current epoch",
            "unit": "s", "gauge": True, "value": "int", "enabled": False},
        "redis.cluster.slots_assigned": {
            "description": "Number of slots assigned in the cluster",
            "unit": "{slot}", "gauge": True, "value": "int", "enabled": False},
        "redis.cluster.slots_fail": {
            "description": "Number of slots in the cluster that are in a failing state",
            "unit": "{slot}", "gauge": True, "value": "int", "enabled": False},
        "redis.cluster.slots_ok": {
            "description": "Number of slots in the cluster that are ok",
            "unit": "{slot}", "gauge": True, "value": "int", "enabled": False},
        "redis.cluster.slots_pfail": {
            "description": "Number of slots in the cluster that are in a 'potentially failing' state",
            "unit": "{slot}", "gauge": True, "value": "int", "enabled": False},
        "redis.cluster.state": {
            "description": "State of the cluster",
            "unit": "{state}", "gauge": True, "value": "int", "attributes": ["cluster_state"], "enabled": False},
        "redis.cluster.stats_messages_received": {
            "description": "Total number of messages received by the cluster",
            "unit": "{message}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "redis.cluster.stats_messages_sent": {
            "description": "Total number of messages sent by the cluster",
            "unit": "{message}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "redis.cluster.uptime": {
            "description": "Current epoch of the cluster",
            "unit": "s", "gauge": True, "value": "int", "enabled": False},
        "redis.cmd.calls": {
            "description": "Total number of calls for a command",
            "unit": "{call}", "sum": {"monotonic": True}, "value": "int", "attributes": ["cmd"], "enabled": False},
        "redis.cmd.latency": {
            "description": "Command execution latency",
            "unit": "s", "gauge": True, "value": "double", "attributes": ["cmd", "percentile"], "enabled": False},
        "redis.cmd.usec": {
            "description": "Total time for all executions of this command",
            "unit": "us", "sum": {"monotonic": True}, "value": "int", "attributes": ["cmd"], "enabled": False},
        "redis.commands": {
            "description": "Number of commands processed per second",
            "unit": "{ops}/s", "gauge": True, "value": "int", "enabled": True},
        "redis.commands.processed": {
            "description": "Total number of commands processed by the server",
            "unit": "{command}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "redis.connections.received": {
            "description": "Total number of connections accepted by the server",
            "unit": "{connection}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "redis.connections.rejected": {
            "description": "Number of connections rejected because of maxclients limit",
            "unit": "{connection}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "redis.cpu.time": {
            "description": "System CPU consumed by the Redis server in seconds since server start",
            "unit": "s", "sum": {"monotonic": True}, "value": "double", "attributes": ["state"], "enabled": True},
        "redis.db.avg_ttl": {
            "description": "Average keyspace keys TTL",
            "unit": "ms", "gauge": True, "value": "int", "attributes": ["db"], "enabled": True},
        "redis.db.expires": {
            "description": "Number of keyspace keys with an expiration",
            "unit": "{key}", "gauge": True, "value": "int", "attributes": ["db"], "enabled": True},
        "redis.db.keys": {
            "description": "Number of keyspace keys",
            "unit": "{key}", "gauge": True, "value": "int", "attributes": ["db"], "enabled": True},
        "redis.keys.evicted": {
            "description": "Number of evicted keys due to maxmemory limit",
            "unit": "{key}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "redis.keys.expired": {
            "description": "Total number of key expiration events",
            "unit": "{event}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "redis.keyspace.hits": {
            "description": "Number of successful lookup of keys in the main dictionary",
            "unit": "{hit}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "redis.keyspace.misses": {
            "description": "Number of failed lookup of keys in the main dictionary",
            "unit": "{miss}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "redis.latest_fork": {
            "description": "Duration of the latest fork operation in microseconds",
            "unit": "us", "gauge": True, "value": "int", "enabled": True},
        "redis.maxmemory": {
            "description": "The value of the maxmemory configuration directive",
            "unit": "By", "gauge": True, "value": "int", "enabled": False},
        "redis.memory.fragmentation_ratio": {
            "description": "Ratio between used_memory_rss and used_memory",
            "unit": "1", "gauge": True, "value": "double", "enabled": True},
        "redis.memory.lua": {
            "description": "Number of bytes used by the Lua engine",
            "unit": "By", "gauge": True, "value": "int", "enabled": True},
        "redis.memory.peak": {
            "description": "Peak memory consumed by Redis (in bytes)",
            "unit": "By", "gauge": True, "value": "int", "enabled": True},
        "redis.memory.rss": {
            "description": "Number of bytes that Redis allocated as seen by the operating system",
            "unit": "By", "gauge": True, "value": "int", "enabled": True},
        "redis.memory.used": {
            "description": "Total number of bytes allocated by Redis using its allocator",
            "unit": "By", "gauge": True, "value": "int", "enabled": True},
        "redis.memory.used_memory_overhead": {
            "description": "The sum in bytes of all overheads that the server allocated for managing its internal data structures",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "redis.memory.used_memory_startup": {
            "description": "Initial amount of memory consumed by Redis at startup in bytes",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "redis.mode": {
            "description": "Redis server mode",
            "unit": "{mode}", "gauge": True, "value": "int", "attributes": ["mode"], "enabled": False},
        "redis.net.input": {
            "description": "The total number of bytes read from the network",
            "unit": "By", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "redis.net.output": {
            "description": "The total number of bytes written to the network",
            "unit": "By", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "redis.pubsub.channel.status": {
            "description": "Number of pub/sub channels",
            "unit": "{channel}", "sum": {"monotonic": False}, "value": "int", "attributes": ["redis.pubsub.channel.state"], "enabled": False},
        "redis.pubsub.connection.count": {
            "description": "Number of clients subscribed to pub/sub channels or patterns (available in Redis 7.2+)",
            "unit": "{client}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "redis.pubsub.pattern.status": {
            "description": "Number of pub/sub patterns",
            "unit": "{pattern}", "sum": {"monotonic": False}, "value": "int", "attributes": ["redis.pubsub.pattern.state"], "enabled": False},
        "redis.rdb.changes_since_last_save": {
            "description": "Number of changes since the last dump",
            "unit": "{change}", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "redis.replication.backlog_first_byte_offset": {
            "description": "The master offset of the replication backlog buffer",
            "unit": "By", "gauge": True, "value": "int", "enabled": True},
        "redis.replication.offset": {
            "description": "The server's current replication offset",
            "unit": "By", "gauge": True, "value": "int", "enabled": True},
        "redis.replication.replica_offset": {
            "description": "Offset for redis replica",
            "unit": "By", "gauge": True, "value": "int", "enabled": False},
        "redis.role": {
            "description": "Redis node's role",
            "unit": "{role}", "sum": {"monotonic": False}, "value": "int", "attributes": ["role"], "enabled": False},
        "redis.sentinel.masters": {
            "description": "Number of masters monitored by Sentinel.",
            "unit": "{master}", "gauge": True, "value": "int", "enabled": False},
        "redis.sentinel.running_scripts": {
            "description": "Number of running Sentinel scripts.",
            "unit": "{script}", "gauge": True, "value": "int", "enabled": False},
        "redis.sentinel.scripts_queue_length": {
            "description": "Length of Sentinel scripts queue.",
            "unit": "{script}", "gauge": True, "value": "int", "enabled": False},
        "redis.sentinel.simulate_failure_flags": {
            "description": "Simulated failure flags bitmask.",
            "unit": "{flag}", "gauge": True, "value": "int", "enabled": False},
        "redis.sentinel.tilt_since_seconds": {
            "description": "Duration in seconds of current TILT, or -1 if not in TILT mode.",
            "unit": "s", "gauge": True, "value": "int", "enabled": False},
        "redis.sentinel.total_tilt": {
            "description": "Total TILT occurrences since start.",
            "unit": "{event}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "redis.slaves.connected": {
            "description": "Number of connected replicas",
            "unit": "{replica}", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "redis.tracking_total_keys": {
            "description": "Number of keys being tracked by the server",
            "unit": "{key}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "redis.uptime": {
            "description": "Number of seconds since Redis server start",
            "unit": "s", "sum": {"monotonic": True}, "value": "int", "enabled": True},
    },
}
