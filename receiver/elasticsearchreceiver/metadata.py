# The Elasticsearch receiver's metrics (internal/metadatagen/metadatagen.py).


def gauge(description, unit, attributes=(), enabled=True, value="int"):
    return {"description": description, "unit": unit, "gauge": True, "value": value,
            "attributes": list(attributes), "enabled": enabled}


def total(description, unit, attributes=(), enabled=True):
    """A monotonic cumulative sum."""
    return {"description": description, "unit": unit, "sum": {"monotonic": True}, "value": "int",
            "attributes": list(attributes), "enabled": enabled}


def level(description, unit, attributes=(), enabled=True):
    """A cumulative sum that is not monotonic."""
    return {"description": description, "unit": unit, "sum": {"monotonic": False}, "value": "int",
            "attributes": list(attributes), "enabled": enabled}


def state(description, values):
    return {"name": "state", "type": "string", "description": description, "enum": values}


MEMBER = {
    "type": "elasticsearch",
    "namespace": "quarnel::elasticsearchreceiver::metadata",
    "scope_name": "quarnel/receiver/elasticsearchreceiver",
    "capitals": ["cpu", "http", "ram", "uuid"],
    "attributes": {
        "name": {"type": "string", "description": "The name of the breaker, pipeline, collector or memory pool."},
        "cache_name": {"type": "string", "description": "The name of cache.", "enum": ["fielddata", "query"]},
        "cluster_published_difference_state": state("State of the published differences.",
                                                    ["incompatible", "compatible"]),
        "cluster_state_queue_state": state("State of the published cluster state.", ["pending", "committed"]),
        "cluster_state_update_state": {"name": "state", "type": "string",
                                       "description": "The state of the cluster state update."},
        "cluster_state_update_type": {"name": "type", "type": "string", "description": "Type of cluster state update.",
                                      "enum": ["computation", "context_construction", "commit", "completion",
                                               "master_apply", "notification"]},
        "direction": {"type": "string", "description": "The direction of network data.",
                      "enum": ["received", "sent"]},
        "document_state": state("The state of the document.", ["active", "deleted"]),
        "get_result": {"name": "result", "type": "string", "description": "Result of the get operation.",
                       "enum": ["hit", "miss"]},
        "health_status": {"name": "status", "type": "string", "description": "The health status of the cluster.",
                          "enum": ["green", "yellow", "red"]},
        "index_aggregation_type": {"name": "aggregation", "type": "string",
                                   "description": "Type of shard aggregation for index statistics.",
                                   "enum": ["primary_shards", "total"]},
        "indexing_pressure_stage": {"name": "stage", "type": "string", "description": "Stage of the indexing pressure.",
                                    "enum": ["coordinating", "primary", "replica"]},
        "memory_state": state("State of the memory.", ["free", "used"]),
        "operation": {"type": "string", "description": "The type of operation.",
                      "enum": ["index", "delete", "get", "query", "fetch", "scroll", "suggest", "merge", "refresh",
                               "flush", "warmer"]},
        "query_cache_count_type": {"name": "type", "type": "string", "description": "Type of query cache count.",
                                   "enum": ["hit", "miss"]},
        "segments_memory_object_type": {"name": "object", "type": "string",
                                        "description": "Type of object in segment.",
                                        "enum": ["term", "doc_value", "index_writer", "fixed_bit_set"]},
        "shard_state": state("The state of the shard.", ["active", "active_primary", "relocating", "initializing",
                                                         "unassigned", "unassigned_delayed"]),
        "task_state": state("The state of the task.", ["rejected", "completed"]),
        "thread_pool_name": {"type": "string", "description": "The name of the thread pool."},
        "thread_state": state("The state of the thread.", ["active", "idle"]),
    },
    "resource_attributes": {
        "elasticsearch.cluster.name": {"type": "string", "enabled": True,
                                       "description": "The name of the elasticsearch cluster."},
        "elasticsearch.cluster.uuid": {"type": "string", "enabled": False,
                                       "description": "The unique identifier of the elasticsearch cluster."},
        "elasticsearch.index.name": {"type": "string", "enabled": True,
                                     "description": "The name of the elasticsearch index."},
        "elasticsearch.node.name": {"type": "string", "enabled": True,
                                    "description": "The name of the elasticsearch node."},
        "elasticsearch.node.version": {"type": "string", "enabled": True,
                                       "description": "The version of the elasticsearch node."},
    },
    "metrics": {
        # Breakers, cluster, indexing pressure and memory.
        "elasticsearch.breaker.memory.estimated": gauge("Estimated memory used for the operation.", "By", ["name"]),
        "elasticsearch.breaker.memory.limit": level("Memory limit for the circuit breaker.", "By", ["name"]),
        "elasticsearch.breaker.tripped": total(
            "Total number of times the circuit breaker has been triggered and prevented an out of memory error.", "1",
            ["name"]),
        "elasticsearch.cluster.data_nodes": level("The number of data nodes in the cluster.", "{nodes}"),
        "elasticsearch.cluster.health": level("The health status of the cluster.", "{status}", ["health_status"]),
        "elasticsearch.cluster.in_flight_fetch": level("The number of unfinished fetches.", "{fetches}"),
        "elasticsearch.cluster.indices.cache.evictions": total(
            "The number of evictions from the cache for indices in cluster.", "{evictions}", ["cache_name"],
            enabled=False),
        "elasticsearch.cluster.nodes": level("The total number of nodes in the cluster.", "{nodes}"),
        "elasticsearch.cluster.pending_tasks": level(
            "The number of cluster-level changes that have not yet been executed.", "{tasks}"),
        "elasticsearch.cluster.published_states.differences": level(
            "Number of differences between published cluster states.", "1", ["cluster_published_difference_state"]),
        "elasticsearch.cluster.published_states.full": level("Number of published cluster states.", "1"),
        "elasticsearch.cluster.shards": level("The number of shards in the cluster.", "{shards}", ["shard_state"]),
        "elasticsearch.cluster.state_queue": level("Number of cluster states in queue.", "1",
                                                   ["cluster_state_queue_state"]),
        "elasticsearch.cluster.state_update.count": total(
            "The number of cluster state update attempts that changed the cluster state since the node started.",
            "1", ["cluster_state_update_state"]),
        "elasticsearch.cluster.state_update.time": total(
            "The cumulative amount of time updating the cluster state since the node started.", "ms",
            ["cluster_state_update_state", "cluster_state_update_type"]),
        "elasticsearch.indexing_pressure.memory.limit": gauge(
            "Configured memory limit, in bytes, for the indexing requests.", "By"),
        "elasticsearch.indexing_pressure.memory.total.primary_rejections": total(
            "Cumulative number of indexing requests rejected in the primary stage.", "1"),
        "elasticsearch.indexing_pressure.memory.total.replica_rejections": total(
            "Number of indexing requests rejected in the replica stage.", "1"),
        "elasticsearch.memory.indexing_pressure": level(
            "Memory consumed, in bytes, by indexing requests in the specified stage.", "By",
            ["indexing_pressure_stage"]),
        # Indices.
        "elasticsearch.index.cache.evictions": total(
            "The number of evictions from the cache for an index.", "{evictions}",
            ["cache_name", "index_aggregation_type"], enabled=False),
        "elasticsearch.index.cache.memory.usage": level(
            "The size in bytes of the cache for an index.", "By", ["cache_name", "index_aggregation_type"],
            enabled=False),
        "elasticsearch.index.cache.size": level("The number of elements of the query cache for an index.", "1",
                                                ["index_aggregation_type"], enabled=False),
        "elasticsearch.index.documents": level("The number of documents for an index.", "{documents}",
                                               ["document_state", "index_aggregation_type"]),
        "elasticsearch.index.operations.completed": total(
            "The number of operations completed for an index.", "{operations}",
            ["operation", "index_aggregation_type"]),
        "elasticsearch.index.operations.merge.current": gauge(
            "The number of currently active segment merges", "{merges}", ["index_aggregation_type"]),
        "elasticsearch.index.operations.merge.docs_count": total(
            "The total number of documents in merge operations for an index.", "{documents}",
            ["index_aggregation_type"], enabled=False),
        "elasticsearch.index.operations.merge.size": total(
            "The total size of merged segments for an index.", "By", ["index_aggregation_type"], enabled=False),
        "elasticsearch.index.operations.time": total("Time spent on operations for an index.", "ms",
                                                     ["operation", "index_aggregation_type"]),
        "elasticsearch.index.segments.count": level("Number of segments of an index.", "{segments}",
                                                    ["index_aggregation_type"]),
        "elasticsearch.index.segments.memory": level(
            "Size of memory for segment object of an index.", "By",
            ["index_aggregation_type", "segments_memory_object_type"], enabled=False),
        "elasticsearch.index.segments.size": level("Size of segments of an index.", "By", ["index_aggregation_type"],
                                                   enabled=False),
        "elasticsearch.index.shards.size": level("The size of the shards assigned to this index.", "By",
                                                 ["index_aggregation_type"]),
        "elasticsearch.index.translog.operations": total(
            "Number of transaction log operations for an index.", "{operations}", ["index_aggregation_type"],
            enabled=False),
        "elasticsearch.index.translog.size": level("Size of the transaction log for an index.", "By",
                                                   ["index_aggregation_type"], enabled=False),
        # Node caches to operations.
        "elasticsearch.node.cache.count": level(
            "Total count of query cache misses across all shards assigned to selected nodes.", "{count}",
            ["query_cache_count_type"]),
        "elasticsearch.node.cache.evictions": total("The number of evictions from the cache on a node.",
                                                    "{evictions}", ["cache_name"]),
        "elasticsearch.node.cache.memory.usage": level("The size in bytes of the cache on a node.", "By",
                                                       ["cache_name"]),
        "elasticsearch.node.cache.size": level(
            "Total amount of memory used for the query cache across all shards assigned to the node.", "By",
            enabled=False),
        "elasticsearch.node.cluster.connections": level(
            "The number of open tcp connections for internal cluster communication.", "{connections}"),
        "elasticsearch.node.cluster.io": total(
            "The number of bytes sent and received on the network for internal cluster communication.", "By",
            ["direction"]),
        "elasticsearch.node.disk.io.read": level(
            "The total number of kilobytes read across all file stores for this node.", "KiBy"),
        "elasticsearch.node.disk.io.write": level(
            "The total number of kilobytes written across all file stores for this node.", "KiBy"),
        "elasticsearch.node.documents": level("The number of documents on the node.", "{documents}",
                                              ["document_state"]),
        "elasticsearch.node.fs.disk.available": level(
            "The amount of disk space available to the JVM across all file stores for this node. Depending on OS or "
            "process level restrictions, this might appear less than free. This is the actual amount of free disk "
            "space the Elasticsearch node can utilise.", "By"),
        "elasticsearch.node.fs.disk.free": level(
            "The amount of unallocated disk space across all file stores for this node.", "By"),
        "elasticsearch.node.fs.disk.total": level("The amount of disk space across all file stores for this node.",
                                                  "By"),
        "elasticsearch.node.http.connections": level("The number of HTTP connections to the node.", "{connections}"),
        "elasticsearch.node.ingest.documents": total(
            "Total number of documents ingested during the lifetime of this node.", "{documents}"),
        "elasticsearch.node.ingest.documents.current": level("Total number of documents currently being ingested.",
                                                             "{documents}"),
        "elasticsearch.node.ingest.operations.failed": total(
            "Total number of failed ingest operations during the lifetime of this node.", "{operation}"),
        "elasticsearch.node.open_files": level("The number of open file descriptors held by the node.", "{files}"),
        "elasticsearch.node.operations.completed": total("The number of operations completed by a node.",
                                                         "{operations}", ["operation"]),
        "elasticsearch.node.operations.current": gauge("Number of query operations currently running.",
                                                       "{operations}", ["operation"], enabled=False),
        "elasticsearch.node.operations.get.completed": total(
            "The number of hits and misses resulting from GET operations.", "{operations}", ["get_result"],
            enabled=False),
        "elasticsearch.node.operations.get.time": total(
            "The time spent on hits and misses resulting from GET operations.", "ms", ["get_result"], enabled=False),
        "elasticsearch.node.operations.time": total("Time spent on operations by a node.", "ms", ["operation"]),
        # Node pipelines to translog.
        "elasticsearch.node.pipeline.ingest.documents.current": level(
            "Total number of documents currently being ingested by a pipeline.", "{documents}", ["name"]),
        "elasticsearch.node.pipeline.ingest.documents.preprocessed": level(
            "Number of documents preprocessed by the ingest pipeline.", "{documents}", ["name"]),
        "elasticsearch.node.pipeline.ingest.operations.failed": total(
            "Total number of failed operations for the ingest pipeline.", "{operation}", ["name"]),
        "elasticsearch.node.script.cache_evictions": total(
            "Total number of times the script cache has evicted old data.", "1"),
        "elasticsearch.node.script.compilation_limit_triggered": total(
            "Total number of times the script compilation circuit breaker has limited inline script compilations.",
            "1"),
        "elasticsearch.node.script.compilations": level(
            "Total number of inline script compilations performed by the node.", "{compilations}"),
        "elasticsearch.node.segments.memory": level("Size of memory for segment object of a node.", "By",
                                                    ["segments_memory_object_type"], enabled=False),
        "elasticsearch.node.shards.data_set.size": level(
            "Total data set size of all shards assigned to the node. This includes the size of shards not stored "
            "fully on the node, such as the cache for partially mounted indices.", "By"),
        "elasticsearch.node.shards.reserved.size": level(
            "A prediction of how much larger the shard stores on this node will eventually grow due to ongoing peer "
            "recoveries, restoring snapshots, and similar activities. A value of -1 indicates that this is not "
            "available.", "By"),
        "elasticsearch.node.shards.size": level("The size of the shards assigned to this node.", "By"),
        "elasticsearch.node.thread_pool.tasks.finished": total("The number of tasks finished by the thread pool.",
                                                               "{tasks}", ["thread_pool_name", "task_state"]),
        "elasticsearch.node.thread_pool.tasks.queued": level("The number of queued tasks in the thread pool.",
                                                             "{tasks}", ["thread_pool_name"]),
        "elasticsearch.node.thread_pool.threads": level("The number of threads in the thread pool.", "{threads}",
                                                        ["thread_pool_name", "thread_state"]),
        "elasticsearch.node.translog.operations": total("Number of transaction log operations.", "{operations}"),
        "elasticsearch.node.translog.size": level("Size of the transaction log.", "By"),
        "elasticsearch.node.translog.uncommitted.size": level("Size of uncommitted transaction log operations.",
                                                              "By"),
        # OS and process.
        "elasticsearch.os.cpu.load_avg.15m": gauge(
            "Fifteen-minute load average on the system (field is not present if fifteen-minute load average is not "
            "available).", "1", value="double"),
        "elasticsearch.os.cpu.load_avg.1m": gauge(
            "One-minute load average on the system (field is not present if one-minute load average is not "
            "available).", "1", value="double"),
        "elasticsearch.os.cpu.load_avg.5m": gauge(
            "Five-minute load average on the system (field is not present if five-minute load average is not "
            "available).", "1", value="double"),
        "elasticsearch.os.cpu.usage": gauge("Recent CPU usage for the whole system, or -1 if not supported.", "%"),
        "elasticsearch.os.memory": gauge("Amount of physical memory.", "By", ["memory_state"]),
        "elasticsearch.process.cpu.time": total(
            "CPU time used by the process on which the Java virtual machine is running.", "ms", enabled=False),
        "elasticsearch.process.cpu.usage": gauge("CPU usage in percent.", "1", enabled=False, value="double"),
        "elasticsearch.process.memory.virtual": level(
            "Size of virtual memory that is guaranteed to be available to the running process.", "By", enabled=False),
        # JVM.
        "jvm.classes.loaded": gauge("The number of loaded classes", "1"),
        "jvm.gc.collections.count": total("The total number of garbage collections that have occurred", "1",
                                          ["name"]),
        "jvm.gc.collections.elapsed": total("The approximate accumulated collection elapsed time", "ms", ["name"]),
        "jvm.memory.heap.committed": gauge("The amount of memory that is guaranteed to be available for the heap",
                                           "By"),
        "jvm.memory.heap.max": gauge("The maximum amount of memory can be used for the heap", "By"),
        "jvm.memory.heap.used": gauge("The current heap memory usage", "By"),
        "jvm.memory.heap.utilization": gauge("Fraction of heap memory usage", "1", enabled=False, value="double"),
        "jvm.memory.nonheap.committed": gauge(
            "The amount of memory that is guaranteed to be available for non-heap purposes", "By"),
        "jvm.memory.nonheap.used": gauge("The current non-heap memory usage", "By"),
        "jvm.memory.pool.max": gauge("The maximum amount of memory can be used for the memory pool", "By", ["name"]),
        "jvm.memory.pool.used": gauge("The current memory pool memory usage", "By", ["name"]),
        "jvm.threads.count": gauge("The current number of threads", "1"),
    },
}
