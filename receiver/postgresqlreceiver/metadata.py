# The PostgreSQL receiver's metrics, events, resource attributes and feature gates
# (internal/metadatagen/metadatagen.py).
_REF = "https://github.com/quarnel/quarnel-agent/blob/main/docs/components/postgresql.md"
_NS = ["db.namespace"]
_TABLE = ["db.namespace", "db.collection.name"]
_INDEX = ["db.namespace", "db.collection.name", "postgresql.index.name"]
_DIST = ["postgresql.distance.function.name", "db.namespace"]
_WAL_LAG = ("Time between flushing recent WAL locally and receiving notification that the standby server has "
            "completed an operation with it.")


def _sum(description, unit, value="int", monotonic=True, attributes=None, enabled=True):
    m = {"description": description, "unit": unit, "sum": {"monotonic": monotonic}, "value": value,
         "enabled": enabled}
    if attributes:
        m["attributes"] = attributes
    return m


def _gauge(description, unit, value="int", attributes=None, enabled=True):
    m = {"description": description, "unit": unit, "gauge": True, "value": value, "enabled": enabled}
    if attributes:
        m["attributes"] = attributes
    return m


MEMBER = {
    "type": "postgresql",
    "namespace": "quarnel::postgresqlreceiver::metadata",
    "scope_name": "quarnel/receiver/postgresqlreceiver",
    "words": {"io": "Io", "id": "ID"},
    "gates": [
        {"name": "PreciseLagMetrics", "id": "postgresqlreceiver.preciselagmetrics", "stage": "beta",
         "from_version": "v0.89.0",
         "description": "Metric `postgresql.wal.lag` is replaced by more precise `postgresql.wal.delay`.",
         "reference": _REF},
        {"name": "ConnectionPool", "id": "receiver.postgresql.connectionPool", "stage": "beta",
         "from_version": "v0.96.0", "description": "Use of connection pooling", "reference": _REF},
        {"name": "SeparateSchemaAttr", "id": "receiver.postgresql.separateSchemaAttr", "stage": "alpha",
         "from_version": "v0.122.0", "description": "Moves Schema Names into dedicated Attribute",
         "reference": _REF},
        {"name": "UseOTelSemconv", "id": "receiver.postgresql.useOTelSemconv", "stage": "alpha",
         "from_version": "v0.156.0",
         "description": "When enabled, uses a single resource per server with a service.instance.id (UUID v5) "
                        "resource attribute, aligning with OpenTelemetry semantic conventions. When disabled, uses "
                        "the legacy per-entity resource model with postgresql.database.name, postgresql.table.name, "
                        "postgresql.index.name, and postgresql.schema.name resource attributes.",
         "reference": _REF},
    ],
    "attributes": {
        "db.namespace": {"type": "string", "description": "The database name, with the schema after a | where one applies."},
        "db.collection.name": {"type": "string", "description": "The table name."},
        "postgresql.index.name": {"type": "string", "description": "The index name."},
        "bg_buffer_source": {"name": "source", "type": "string", "description": "The source of a buffer write.",
                             "enum": ["backend", "backend_fsync", "checkpoints", "bgwriter"]},
        "bg_checkpoint_type": {"name": "type", "type": "string", "description": "The type of checkpoint.",
                               "enum": ["requested", "scheduled"]},
        "bg_duration_type": {"name": "type", "type": "string", "description": "The type of time spent.",
                             "enum": ["sync", "write"]},
        "operation": {"type": "string", "description": "The row operation.",
                      "enum": ["ins", "upd", "del", "hot_upd"]},
        "postgresql.conflict.type": {"type": "string", "description": "The kind of recovery conflict.",
                                     "enum": ["tablespace", "lock", "snapshot", "bufferpin", "deadlock"]},
        "postgresql.distance.function.name": {
            "type": "string", "description": "The vector distance function of the search.",
            "enum": ["cosine", "l2", "inner_product", "l1", "hamming", "jaccard"]},
        "source": {"type": "string", "description": "The block read source type.",
                   "enum": ["heap_read", "heap_hit", "idx_read", "idx_hit", "toast_read", "toast_hit", "tidx_read",
                            "tidx_hit"]},
        "state": {"type": "string", "description": "The tuple (row) state.", "enum": ["dead", "live"]},
        "wal_operation_lag": {"name": "operation", "type": "string", "description": "The operation which is responsible for the lag.",
                              "enum": ["flush", "replay", "write"]},
        "relation": {"type": "string", "description": "The relation (table) a lock is on; empty for none."},
        "mode": {"type": "string", "description": "The mode of the lock."},
        "lock_type": {"type": "string", "description": "The type of the locked object."},
        "function": {"type": "string", "description": "The name of the function."},
        "replication_client": {"type": "string", "description": "The IP address of the client connected to this backend; unix for a local socket."},
        # The attributes of the events.
        "db.system.name": {"type": "string", "enum": ["postgresql"], "description": "The database management system."},
        "db.query.text": {"type": "string", "description": "The statement text, its literals replaced."},
        "user.name": {"type": "string", "description": "The role of the session."},
        "network.peer.address": {"type": "string", "description": "The client's address."},
        "network.peer.port": {"type": "int", "description": "The client's port."},
        "postgresql.state": {"type": "string", "description": "The session's state."},
        "postgresql.pid": {"type": "int", "description": "The process id of the session's backend."},
        "postgresql.backend.connection.start": {"type": "string", "description": "When the session connected."},
        "postgresql.application_name": {"type": "string", "description": "The application name the client gave."},
        "postgresql.client_hostname": {"type": "string", "description": "The client's host name, where known."},
        "postgresql.query_start": {"type": "string", "description": "When the current or last statement began."},
        "postgresql.wait_event": {"type": "string", "description": "The event the session waits for."},
        "postgresql.wait_event_type": {"type": "string", "description": "The type of the event the session waits for."},
        "postgresql.query_id": {"type": "string", "description": "The identifier of the session's statement."},
        "postgresql.queryid": {"type": "string", "description": "The identifier of the statement."},
        "postgresql.userid": {"type": "string", "description": "The object id of the role that ran the statement."},
        "postgresql.rolname": {"type": "string", "description": "The name of the role that ran the statement."},
        "postgresql.query_plan": {"type": "string", "description": "The statement's plan, in JSON."},
        "postgresql.total_exec_time": {"type": "double", "description": "Time spent running the statement: milliseconds in a query sample, seconds in a top query."},
        "postgresql.total_plan_time": {"type": "double", "description": "Time spent planning the statement, in seconds."},
        "postgresql.blocking.pids": {"type": "string", "description": "The process ids of the sessions that block this one."},
        "postgresql.blocking.start_time": {"type": "string", "description": "When the blocking session's statement began."},
        "postgresql.blocking.wait_duration": {"type": "int", "description": "How long the session has waited for the lock, in seconds."},
        "postgresql.blocking.lock.mode": {"type": "string", "description": "The mode of the awaited lock."},
        "postgresql.blocking.lock.type": {"type": "string", "description": "The type of the awaited lock."},
        "postgresql.blocking.lock.relation": {"type": "string", "description": "The relation of the awaited lock."},
        "postgresql.blocking.transaction.start_time": {"type": "string", "description": "When the blocking session's transaction began."},
        "postgresql.calls": {"type": "int", "description": "The number of times the statement ran."},
        "postgresql.rows": {"type": "int", "description": "The rows the statement retrieved or affected."},
        "postgresql.shared_blks_dirtied": {"type": "int", "description": "Shared blocks the statement dirtied."},
        "postgresql.shared_blks_hit": {"type": "int", "description": "Shared block cache hits of the statement."},
        "postgresql.shared_blks_read": {"type": "int", "description": "Shared blocks the statement read."},
        "postgresql.shared_blks_written": {"type": "int", "description": "Shared blocks the statement wrote."},
        "postgresql.temp_blks_read": {"type": "int", "description": "Temporary blocks the statement read."},
        "postgresql.temp_blks_written": {"type": "int", "description": "Temporary blocks the statement wrote."},
    },
    "resource_attributes": {
        "db.system.version": {"type": "string", "enabled": False, "description": "The version of the database server."},
        "postgresql.database.name": {"type": "string", "enabled": True, "description": "The name of the database."},
        "postgresql.index.name": {"type": "string", "enabled": True, "description": "The name of the index on a table."},
        "postgresql.schema.name": {"type": "string", "enabled": True, "description": "The schema name."},
        "postgresql.table.name": {"type": "string", "enabled": True, "description": "The table name."},
        "server.address": {"type": "string", "enabled": True, "description": "Name of the database host."},
        "server.port": {"type": "int", "enabled": True, "description": "Server port number."},
        "service.instance.id": {"type": "string", "enabled": True, "description": "The identifier of the monitored server."},
        "service.name": {"type": "string", "enabled": False, "description": "The service name."},
        "service.namespace": {"type": "string", "enabled": False, "description": "The service namespace."},
    },
    "metrics": {
        "postgresql.backends": _sum(
            "The number of backend processes associated with each database. Counts backends across all connection "
            "states (active, idle, idle-in-transaction) and all backend types, including non-client backends such "
            "as autovacuum and parallel workers.", "1", monotonic=False, attributes=_NS),
        "postgresql.bgwriter.buffers.allocated": _sum("Number of buffers allocated.", "{buffers}"),
        "postgresql.bgwriter.buffers.writes": _sum("Number of buffers written.", "{buffers}",
                                                   attributes=["bg_buffer_source"]),
        "postgresql.bgwriter.checkpoint.count": _sum("The number of checkpoints performed.", "{checkpoints}",
                                                     attributes=["bg_checkpoint_type"]),
        "postgresql.bgwriter.duration": _sum("Total time spent writing and syncing files to disk by checkpoints.",
                                             "ms", value="double", attributes=["bg_duration_type"]),
        "postgresql.bgwriter.maxwritten": _sum(
            "Number of times the background writer stopped a cleaning scan because it had written too many buffers.",
            "1"),
        "postgresql.blks_hit": _sum("Number of times disk blocks were found already in the buffer cache.",
                                    "{blks_hit}", attributes=_NS, enabled=False),
        "postgresql.blks_read": _sum("Number of disk blocks read in this database.", "{blks_read}", attributes=_NS,
                                     enabled=False),
        "postgresql.blocks_read": _sum("The number of blocks read.", "1", attributes=["source"] + _TABLE),
        "postgresql.commits": _sum("The number of commits.", "1", attributes=_NS),
        "postgresql.connection.max": _gauge("Configured maximum number of client connections allowed",
                                            "{connections}"),
        "postgresql.database.count": _sum("Number of user databases.", "{databases}", monotonic=False),
        "postgresql.database.locks": _gauge(
            "The number of database locks, including those held by the receiver's own connections.", "{lock}",
            attributes=["relation", "mode", "lock_type", "db.namespace"], enabled=False),
        "postgresql.db_size": _sum("The database disk usage.", "By", monotonic=False, attributes=_NS),
        "postgresql.deadlocks": _sum("The number of deadlocks.", "{deadlock}", attributes=_NS, enabled=False),
        "postgresql.function.calls": _sum(
            "The number of calls made to a function. Requires `track_functions=pl|all` in Postgres config.", "{call}",
            attributes=["function", "db.namespace"], enabled=False),
        "postgresql.index.scans": _sum("The number of index scans on a table.", "{scans}", attributes=_INDEX),
        "postgresql.index.size": _gauge("The size of the index on disk.", "By", attributes=_INDEX),
        "postgresql.operations": _sum("The number of db row operations.", "1", attributes=["operation"] + _TABLE),
        "postgresql.query.conflicts": _sum(
            "Number of queries canceled due to conflicts with recovery on this database. Conflicts only occur on "
            "standby servers; this metric will be zero on primary servers.", "{query}",
            attributes=["postgresql.conflict.type", "db.namespace"], enabled=False),
        "postgresql.query.execution.time": _sum(
            "The total execution time of SQL statements currently tracked by pg_stat_statements for the database.",
            "s", value="double", attributes=_NS, enabled=False),
        "postgresql.replication.data_delay": _gauge("The amount of data delayed in replication.", "By",
                                                    attributes=["replication_client"]),
        "postgresql.rollbacks": _sum("The number of rollbacks.", "1", attributes=_NS),
        "postgresql.rows": _sum("The number of rows in the database.", "1", monotonic=False,
                                attributes=["state"] + _TABLE),
        "postgresql.sequential_scans": _sum("The number of sequential scans.", "{sequential_scan}",
                                            attributes=_TABLE, enabled=False),
        "postgresql.table.count": _sum("Number of user tables in a database.", "{table}", monotonic=False,
                                       attributes=_NS),
        "postgresql.table.size": _sum("Total disk space used by a table, including its indexes and TOAST data.",
                                      "By", monotonic=False, attributes=_TABLE),
        "postgresql.table.vacuum.count": _sum("Number of times a table has manually been vacuumed.", "{vacuum}",
                                              attributes=_TABLE),
        "postgresql.temp.io": _sum("Total amount of data written to temporary files by queries.", "By",
                                   attributes=_NS, enabled=False),
        "postgresql.temp_files": _sum("The number of temp files.", "{temp_file}", attributes=_NS, enabled=False),
        "postgresql.tup_deleted": _sum("Number of rows deleted by queries in the database.", "{tup_deleted}",
                                       attributes=_NS, enabled=False),
        "postgresql.tup_fetched": _sum("Number of rows fetched by queries in the database.", "{tup_fetched}",
                                       attributes=_NS, enabled=False),
        "postgresql.tup_inserted": _sum("Number of rows inserted by queries in the database.", "{tup_inserted}",
                                        attributes=_NS, enabled=False),
        "postgresql.tup_returned": _sum("Number of rows returned by queries in the database.", "{tup_returned}",
                                        attributes=_NS, enabled=False),
        "postgresql.tup_updated": _sum("Number of rows updated by queries in the database.", "{tup_updated}",
                                       attributes=_NS, enabled=False),
        "postgresql.vector.insert.duration": _sum(
            "The cumulative execution time of statements that insert vectors into pgvector tables.", "s",
            value="double", attributes=_NS, enabled=False),
        "postgresql.vector.insert.rows": _sum("The number of vectors inserted into pgvector tables.", "{vectors}",
                                              attributes=_NS, enabled=False),
        "postgresql.vector.search.calls": _sum(
            "The number of vector similarity search operations executed, grouped by the distance function used.",
            "{search}", attributes=_DIST, enabled=False),
        "postgresql.vector.search.duration": _sum(
            "The cumulative execution time of vector similarity searches, grouped by the distance function used.",
            "s", value="double", attributes=_DIST, enabled=False),
        "postgresql.vector.search.rows_returned": _sum(
            "The cumulative number of rows returned by vector similarity searches, grouped by the distance function "
            "used.", "{rows}", attributes=_DIST, enabled=False),
        "postgresql.wal.age": _gauge("Age of the oldest WAL file.", "s"),
        "postgresql.wal.delay": _gauge(_WAL_LAG, "s", value="double", attributes=["wal_operation_lag", "replication_client"],
                                       enabled=False),
        "postgresql.wal.lag": _gauge(_WAL_LAG, "s", attributes=["wal_operation_lag", "replication_client"]),
    },
    "events": {
        "db.server.query_plan": {
            "description": "The plan of a top query.", "enabled": False,
            "attributes": ["db.system.name", "postgresql.queryid", "db.namespace", "postgresql.userid",
                           "postgresql.rolname", "postgresql.query_plan"]},
        "db.server.query_sample": {
            "description": "A session running a statement, or that ran one recently.", "enabled": False,
            "attributes": ["db.system.name", "db.namespace", "db.query.text", "user.name", "postgresql.state",
                           "postgresql.pid", "postgresql.backend.connection.start", "postgresql.application_name",
                           "network.peer.address", "network.peer.port", "postgresql.client_hostname",
                           "postgresql.query_start", "postgresql.wait_event", "postgresql.wait_event_type",
                           "postgresql.query_id", "postgresql.total_exec_time", "postgresql.blocking.pids",
                           "postgresql.blocking.start_time", "postgresql.blocking.wait_duration",
                           "postgresql.blocking.lock.mode", "postgresql.blocking.lock.type",
                           "postgresql.blocking.lock.relation", "postgresql.blocking.transaction.start_time"]},
        "db.server.top_query": {
            "description": "A statement among those that took the most time since the last report.",
            "enabled": False,
            "attributes": ["db.system.name", "db.namespace", "db.query.text", "postgresql.calls", "postgresql.rows",
                           "postgresql.shared_blks_dirtied", "postgresql.shared_blks_hit",
                           "postgresql.shared_blks_read", "postgresql.shared_blks_written",
                           "postgresql.temp_blks_read", "postgresql.temp_blks_written", "postgresql.queryid",
                           "postgresql.userid", "postgresql.rolname", "postgresql.total_exec_time",
                           "postgresql.total_plan_time", "postgresql.query_plan"]},
    },
}
