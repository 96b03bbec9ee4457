# The MySQL receiver's metrics and resource attributes
# (internal/metadatagen/metadatagen.py).


def _sum(description, unit, monotonic=True, attributes=None, enabled=False, value="int", text=False):
    m = {"description": description, "unit": unit, "sum": {"monotonic": monotonic}, "value": value,
         "enabled": enabled}
    if attributes:
        m["attributes"] = attributes
    if text:
        m["input"] = "text"
    return m


def _gauge(description, unit, attributes=None, enabled=False, value="int", text=False):
    m = {"description": description, "unit": unit, "gauge": True, "value": value, "enabled": enabled}
    if attributes:
        m["attributes"] = attributes
    if text:
        m["input"] = "text"
    return m


def _text_sum(description, unit, monotonic=True, attributes=None, enabled=False):
    return _sum(description, unit, monotonic=monotonic, attributes=attributes, enabled=enabled, text=True)


def _enum(name, description, values):
    return {"name": name, "type": "string", "description": description, "enum": values}


_IO = ["io_waits_operations", "table", "schema"]
_DIGEST = ["schema", "digest", "digest_text"]

MEMBER = {
    "type": "mysql",
    "namespace": "quarnel::mysqlreceiver::metadata",
    "scope_name": "quarnel/receiver/mysqlreceiver",
    "capitals": ["sql", "id"],
    "words": {"io": "Io"},
    "attributes": {
        "buffer_pool_data": _enum("status", "The status of buffer pool data.", ["dirty", "clean"]),
        "buffer_pool_operations": _enum(
            "operation", "The buffer pool operations types.",
            ["read_ahead_rnd", "read_ahead", "read_ahead_evicted", "read_requests", "reads", "wait_free",
             "write_requests"]),
        "buffer_pool_pages": _enum("kind", "The buffer pool pages types.", ["data", "free", "misc", "total"]),
        "cache_status": _enum("status", "The status of cache access.", ["hit", "miss", "overflow"]),
        "command": _enum("command", "The command types.",
                         ["alter_table", "create_index", "create_table", "delete", "delete_multi", "insert",
                          "optimize", "select", "update", "update_multi"]),
        "connection_error": _enum("error", "The connection error type.",
                                  ["accept", "internal", "max_connections", "peer_address", "select", "tcpwrap",
                                   "aborted", "aborted_clients", "locked"]),
        "connection_status": _enum("status", "The connection status.", ["accepted", "closed", "rejected"]),
        "direction": _enum("kind", "The name of the transmission direction.", ["received", "sent"]),
        "disk.io.direction": _enum("disk.io.direction", "The direction of the disk I/O.", ["read", "write"]),
        "double_writes": _enum("kind", "The doublewrite types.", ["pages_written", "writes"]),
        "event_state": _enum("kind", "Possible event states.",
                             ["errors", "warnings", "rows_affected", "rows_sent", "rows_examined",
                              "created_tmp_disk_tables", "created_tmp_tables", "sort_merge_passes", "sort_rows",
                              "no_index_used"]),
        "handler": _enum("kind", "The handler types.",
                         ["commit", "delete", "discover", "external_lock", "mrr_init", "prepare", "read_first",
                          "read_key", "read_last", "read_next", "read_prev", "read_rnd", "read_rnd_next", "rollback",
                          "savepoint", "savepoint_rollback", "update", "write"]),
        "io_waits_operations": _enum("operation", "The io_waits operation type.",
                                     ["delete", "fetch", "insert", "update"]),
        "join_kind": _enum("kind", "The kind of join.", ["full", "full_range", "range", "range_check", "scan"]),
        "locks": _enum("kind", "The table locks type.", ["immediate", "waited"]),
        "log_operations": _enum("operation", "The log operation types.", ["waits", "write_requests", "writes", "fsyncs"]),
        "mysql.myisam.key_cache.operation.type": _enum("operation", "The MyISAM key cache operation type.",
                                                       ["read", "write"]),
        "mysql.replica.thread.type": _enum("mysql.replica.thread.type", "The replica thread type.", ["io", "sql"]),
        "mysqlx_threads": _enum("kind", "The worker thread count kind.", ["available", "active"]),
        "opened_resources": _enum("kind", "The kind of the resource.", ["file", "table_definition", "table"]),
        "operations": _enum("operation", "The operation types.", ["fsyncs", "reads", "writes"]),
        "page_operations": _enum("operation", "The page operation types.", ["created", "read", "written"]),
        "prepared_statements_command": _enum("command", "The prepare statement command types.",
                                             ["execute", "close", "fetch", "prepare", "reset", "send_long_data"]),
        "read_lock_type": _enum("kind", "Read operation types.",
                                ["normal", "with_shared_locks", "high_priority", "no_insert", "external"]),
        "row_locks": _enum("kind", "The row lock type.", ["waits", "time"]),
        "row_operations": _enum("operation", "The row operation type.", ["deleted", "inserted", "read", "updated"]),
        "sorts": _enum("kind", "The sort count type.", ["merge_passes", "range", "rows", "scan"]),
        "table_size_type": _enum("kind", "The table size types.", ["data", "index"]),
        "threads": _enum("kind", "The thread count type.", ["cached", "connected", "created", "running"]),
        "tmp_resource": _enum("resource", "The kind of temporary resources.", ["disk_tables", "files", "tables"]),
        "write_lock_type": _enum("kind", "Write operation types.",
                                 ["allow_write", "concurrent_insert", "low_priority", "normal", "external"]),
        "schema": {"type": "string", "description": "The schema of the object."},
        "table": {"name": "table", "type": "string", "description": "The name of the table."},
        "index": {"type": "string", "description": "The name of the index."},
        "digest": {"type": "string", "description": "Digest."},
        "digest_text": {"type": "string", "description": "Text before digestion."},
        "mysql.replica.channel.name": {"type": "string", "description": "The replication channel name."},
        # Attributes of the query events.
        "db.system.name": _enum("db.system.name", "The database management system of the event.", ["mysql"]),
        "db.namespace": {"type": "string", "description": "The schema of the statement."},
        "db.query.text": {"type": "string", "description": "The statement's text, obfuscated."},
        "mysql.query_plan": {"type": "string", "description": "The statement's execution plan (JSON), obfuscated."},
        "mysql.query_plan.hash": {"type": "string", "description": "The key of the plan: the digest, or a hash of "
                                  "the digest text where the server keeps no digest sample."},
        "mysql.query_plan.source": _enum("mysql.query_plan.source", "The event the plan was found for.",
                                         ["db.server.top_query", "db.server.query_sample"]),
        "mysql.events_statements_summary_by_digest.digest": {"type": "string", "description": "The digest."},
        "mysql.events_statements_summary_by_digest.count_star": {
            "type": "int", "description": "Executions of the digest since the last collection."},
        "mysql.events_statements_summary_by_digest.sum_timer_wait": {
            "type": "double", "description": "Time spent executing the digest since the last collection, in seconds."},
        "mysql.events_statements_summary_by_digest.examined_rows": {
            "type": "int", "description": "Rows examined by the digest since the last collection."},
        "mysql.events_statements_summary_by_digest.returned_rows": {
            "type": "int", "description": "Rows returned by the digest since the last collection."},
        "mysql.threads.thread_id": {"type": "int", "description": "The server's thread id of the session."},
        "user.name": {"type": "string", "description": "The session's user."},
        "mysql.threads.processlist_command": {"type": "string", "description": "The command the session runs."},
        "mysql.threads.processlist_state": {"type": "string", "description": "The state of the session."},
        "mysql.events_statements_current.digest": {"type": "string", "description": "The running statement's digest."},
        "mysql.event_id": {"type": "int", "description": "The running statement's event id."},
        "mysql.wait_type": {"type": "string", "description": "What the session waits for."},
        "mysql.session.status": {"type": "string", "description": "The session's status."},
        "mysql.session.id": {"type": "int", "description": "The session's process list id."},
        "mysql.events_statements_current.timer_wait": {
            "type": "double", "description": "Time the running statement has taken so far, in seconds."},
        "mysql.events_waits_current.timer_wait": {
            "type": "double", "description": "Time of the session's current wait, in seconds."},
        "client.address": {"type": "string", "description": "The client's host."},
        "client.port": {"type": "int", "description": "The client's port."},
        "network.peer.address": {"type": "string", "description": "The peer's address."},
        "network.peer.port": {"type": "int", "description": "The peer's port."},
    },
    "resource_attributes": {
        "db.system.name": {"type": "string", "enabled": False,
                           "description": "The database management system product: mysql or mariadb."},
        "db.system.version": {"type": "string", "enabled": False, "description": "The version of the server."},
        "mysql.instance.endpoint": {"type": "string", "enabled": True,
                                    "description": "Endpoint of the MySQL instance."},
        "server.address": {"type": "string", "enabled": True, "description": "Name of the database host."},
        "server.port": {"type": "int", "enabled": True, "description": "Server port number."},
        "service.instance.id": {"type": "string", "enabled": True,
                                "description": "A name-based UUID of the server endpoint."},
        "service.name": {"type": "string", "enabled": False, "description": "The service name."},
        "service.namespace": {"type": "string", "enabled": False, "description": "The service namespace."},
    },
    "events": {
        "db.server.query_plan": {
            "description": "The execution plan of a reported statement, once per plan cache lifetime.",
            "enabled": False,
            "attributes": ["db.system.name", "mysql.query_plan.hash", "db.namespace", "mysql.query_plan.source",
                           "mysql.query_plan"]},
        "db.server.query_sample": {
            "description": "A statement running at the collection.", "enabled": False,
            "attributes": ["db.system.name", "mysql.threads.thread_id", "user.name", "db.namespace",
                           "mysql.threads.processlist_command", "mysql.threads.processlist_state", "db.query.text",
                           "mysql.events_statements_current.digest", "mysql.query_plan", "mysql.query_plan.hash",
                           "mysql.event_id", "mysql.wait_type", "mysql.session.status", "mysql.session.id",
                           "mysql.events_statements_current.timer_wait", "mysql.events_waits_current.timer_wait",
                           "client.address", "client.port", "network.peer.address", "network.peer.port"]},
        "db.server.top_query": {
            "description": "A statement that cost the most server time since the last collection.",
            "enabled": False,
            "attributes": ["db.system.name", "db.namespace", "db.query.text", "mysql.query_plan",
                           "mysql.query_plan.hash", "mysql.events_statements_summary_by_digest.digest",
                           "mysql.events_statements_summary_by_digest.count_star",
                           "mysql.events_statements_summary_by_digest.sum_timer_wait",
                           "mysql.events_statements_summary_by_digest.examined_rows",
                           "mysql.events_statements_summary_by_digest.returned_rows"]},
    },
    "metrics": {
        # InnoDB, buffer pool and key cache.
        "mysql.buffer_pool.data_pages": _sum("The number of data pages in the InnoDB buffer pool.", "1",
                                             monotonic=False, attributes=["buffer_pool_data"], enabled=True),
        "mysql.buffer_pool.limit": _text_sum("The configured size of the InnoDB buffer pool.", "By",
                                             monotonic=False, enabled=True),
        "mysql.buffer_pool.operations": _text_sum("The number of operations on the InnoDB buffer pool.", "1",
                                                  attributes=["buffer_pool_operations"], enabled=True),
        "mysql.buffer_pool.page_flushes": _text_sum(
            "The number of requests to flush pages from the InnoDB buffer pool.", "1", enabled=True),
        "mysql.buffer_pool.pages": _text_sum("The number of pages in the InnoDB buffer pool.", "1", monotonic=False,
                                             attributes=["buffer_pool_pages"], enabled=True),
        "mysql.buffer_pool.usage": _sum("The number of bytes in the InnoDB buffer pool.", "By", monotonic=False,
                                        attributes=["buffer_pool_data"], enabled=True),
        "mysql.double_writes": _text_sum("The number of writes to the InnoDB doublewrite buffer.", "1",
                                         attributes=["double_writes"], enabled=True),
        "mysql.innodb.data_file.io": _text_sum("The total bytes read from and written to InnoDB data files.", "By",
                                               attributes=["disk.io.direction"]),
        "mysql.innodb.operation.pending": _text_sum("The number of pending InnoDB data file operations.", "1",
                                                    monotonic=False, attributes=["operations"]),
        "mysql.innodb.row_lock.wait.count": _gauge("The number of InnoDB row lock waits currently pending.",
                                                   "{wait}", text=True),
        "mysql.innodb.row_lock.wait.duration.avg": _gauge(
            "The average InnoDB row lock wait duration since server startup or last status reset.", "s",
            value="double"),
        "mysql.innodb.row_lock.wait.duration.max": _gauge(
            "The maximum InnoDB row lock wait duration since server startup or last status reset.", "s",
            value="double"),
        "mysql.log_operations": _text_sum("The number of InnoDB log operations.", "1", attributes=["log_operations"],
                                          enabled=True),
        "mysql.myisam.key_cache.block.unused": _gauge("The number of unused MyISAM key cache blocks.", "{block}",
                                                      text=True),
        "mysql.myisam.key_cache.block.used.max": _gauge(
            "The maximum number of MyISAM key cache blocks simultaneously in use since the server started or "
            "status counters were reset.", "{block}", text=True),
        "mysql.myisam.key_cache.disk.operation": _text_sum(
            "The number of physical MyISAM key cache disk operations.", "{operation}",
            attributes=["mysql.myisam.key_cache.operation.type"]),
        "mysql.myisam.key_cache.request": _text_sum("The number of logical MyISAM key cache requests.", "{request}",
                                                    attributes=["mysql.myisam.key_cache.operation.type"]),
        "mysql.operations": _text_sum("The number of InnoDB operations.", "1", attributes=["operations"],
                                      enabled=True),
        "mysql.page_operations": _text_sum("The number of InnoDB page operations.", "1",
                                           attributes=["page_operations"], enabled=True),
        "mysql.page_size": _text_sum("InnoDB page size.", "By", monotonic=False),
        "mysql.row_locks": _text_sum("The number of InnoDB row locks.", "1", attributes=["row_locks"], enabled=True),
        "mysql.row_operations": _text_sum("The number of InnoDB row operations.", "1",
                                          attributes=["row_operations"], enabled=True),
        # Connections, commands, handlers and threads.
        "mysql.client.network.io": _text_sum("The number of transmitted bytes between server and clients.", "By",
                                             attributes=["direction"]),
        "mysql.commands": _text_sum("The number of times each type of command has been executed.", "1",
                                    attributes=["command"]),
        "mysql.connection.count": _text_sum(
            "The number of connection attempts (successful or not) to the MySQL server.", "1"),
        "mysql.connection.errors": _text_sum("Errors that occur during the client connection process.", "1",
                                             attributes=["connection_error"]),
        "mysql.file.open": _gauge("The number of currently open files.", "1", text=True),
        "mysql.handlers": _text_sum("The number of requests to various MySQL handlers.", "1", attributes=["handler"],
                                    enabled=True),
        "mysql.joins": _text_sum("The number of joins that perform table scans.", "1", attributes=["join_kind"]),
        "mysql.locks": _text_sum("The number of MySQL locks.", "1", attributes=["locks"], enabled=True),
        "mysql.max_used_connections": _text_sum(
            "Maximum number of connections used simultaneously since the server started.", "1", monotonic=False),
        "mysql.mysqlx_connections": _text_sum("The number of mysqlx connections.", "1",
                                              attributes=["connection_status"], enabled=True),
        "mysql.mysqlx_worker_threads": _text_sum("The number of worker threads available.", "1", monotonic=False,
                                                 attributes=["mysqlx_threads"]),
        "mysql.opened_resources": _text_sum("The number of opened resources.", "1", attributes=["opened_resources"],
                                            enabled=True),
        "mysql.prepared_statements": _text_sum(
            "The number of times each type of prepared statement command has been issued.", "1",
            attributes=["prepared_statements_command"], enabled=True),
        "mysql.query.client.count": _text_sum(
            "The number of statements executed by the server. This includes only statements sent to the server by "
            "clients.", "1"),
        "mysql.query.count": _text_sum("The number of statements executed by the server.", "1"),
        "mysql.query.slow.count": _text_sum("The number of slow queries.", "1"),
        "mysql.sorts": _text_sum("The number of MySQL sorts.", "1", attributes=["sorts"], enabled=True),
        "mysql.table.open": _gauge("The number of currently open tables.", "1", text=True),
        "mysql.table_open_cache": _text_sum(
            "The number of hits, misses or overflows for open tables cache lookups.", "1",
            attributes=["cache_status"]),
        "mysql.thread.slow_launch": _text_sum(
            "The number of threads that have taken more than slow_launch_time seconds to create.", "1"),
        "mysql.threads": _text_sum("The state of MySQL threads.", "1", monotonic=False, attributes=["threads"],
                                   enabled=True),
        "mysql.tmp_resources": _text_sum("The number of created temporary resources.", "1",
                                         attributes=["tmp_resource"], enabled=True),
        "mysql.uptime": _text_sum("The number of seconds that the server has been up.", "s", enabled=True),
        # Tables, statements, replica and InnoDB details.
        "mysql.index.io.wait.count": _sum("The total count of I/O wait events for an index.", "1",
                                          attributes=_IO + ["index"], enabled=True),
        "mysql.index.io.wait.time": _sum("The total time of I/O wait events for an index.", "ns",
                                         attributes=_IO + ["index"], enabled=True),
        "mysql.innodb.history_list.length": _gauge("The length of the InnoDB history list.", "{transactions}"),
        "mysql.innodb.redo_log.checkpoint.age": _gauge(
            "The difference, in bytes, between the current InnoDB redo log sequence number and the most recent "
            "checkpoint log sequence number.", "By"),
        "mysql.innodb.redo_log.lsn.checkpoint": _gauge(
            "The InnoDB redo log sequence number of the most recent checkpoint.", "By"),
        "mysql.innodb.redo_log.lsn.current": _gauge("The current InnoDB redo log sequence number.", "By"),
        "mysql.innodb.transaction.active.count": _gauge("The number of active InnoDB transactions.",
                                                        "{transaction}"),
        "mysql.innodb.transaction.active.duration.max": _gauge(
            "The duration of the longest running active InnoDB transaction.", "s"),
        "mysql.query.execution.time": _sum("The total execution time of SQL statements tracked by the server.", "s",
                                           value="double"),
        "mysql.replica.sql_delay": _sum("The number of seconds that the replica must lag the source.", "s",
                                        monotonic=False),
        "mysql.replica.temp_table.open": _gauge(
            "The number of temporary tables currently open by the replica while applying replicated events.",
            "{table}"),
        "mysql.replica.thread.running": _gauge(
            "Whether the replica IO and SQL threads report a running status. A value of 1 means the thread reports "
            "Yes; 0 means any other status, including No or Connecting.", "1",
            attributes=["mysql.replica.thread.type", "mysql.replica.channel.name"]),
        "mysql.replica.time_behind_source": _sum("This field is an indication of how \u201clate\u201d the replica is.",
                                                 "s", monotonic=False),
        "mysql.server.healthy": _gauge("The health status of the MySQL server.", "1"),
        "mysql.session.active.count": _gauge("The number of active MySQL sessions with query text and state.",
                                             "{session}"),
        "mysql.statement_event.count": _sum("Summary of current and recent statement events.", "1", monotonic=False,
                                            attributes=_DIGEST + ["event_state"]),
        "mysql.statement_event.wait.time": _sum("The total wait time of the summarized timed events.", "ns",
                                                monotonic=False, attributes=_DIGEST),
        "mysql.table.average_row_length": _sum("The average row length in bytes for a given table.", "By",
                                               monotonic=False, attributes=["table", "schema"]),
        "mysql.table.io.wait.count": _sum("The total count of I/O wait events for a table.", "1", attributes=_IO,
                                          enabled=True),
        "mysql.table.io.wait.time": _sum("The total time of I/O wait events for a table.", "ns", attributes=_IO,
                                         enabled=True),
        "mysql.table.lock_wait.read.count": _sum("The total table lock wait read events.", "1", monotonic=False,
                                                 attributes=["schema", "table", "read_lock_type"]),
        "mysql.table.lock_wait.read.time": _sum("The total table lock wait read events times.", "ns",
                                                monotonic=False, attributes=["schema", "table", "read_lock_type"]),
        "mysql.table.lock_wait.write.count": _sum("The total table lock wait write events.", "1", monotonic=False,
                                                  attributes=["schema", "table", "write_lock_type"]),
        "mysql.table.lock_wait.write.time": _sum("The total table lock wait write events times.", "ns",
                                                 monotonic=False, attributes=["schema", "table", "write_lock_type"]),
        "mysql.table.rows": _sum("The number of rows for a given table.", "1", monotonic=False,
                                 attributes=["table", "schema"]),
        "mysql.table.size": _sum("The table size in bytes for a given table.", "By", monotonic=False,
                                 attributes=["table", "schema", "table_size_type"]),
    },
}
