#include "receiver/sqlserverreceiver/queries.h"

#include <initializer_list>
#include <map>

#include "receiver/sqlserverreceiver/topquery.h"

namespace quarnel::sqlserverreceiver {

namespace {

#include "receiver/sqlserverreceiver/waittypes.inc"

using Table = std::map<std::string, std::string_view, std::less<>>;

const Table& WaitTable() {
  static const Table table = [] {
    Table t;
    for (const WaitGroup& g : kWaitGroups) {
      for (std::string_view type : g.types) {
        if (type.front() == '*') {
          for (std::string_view mode : kLatchModes)
            t.emplace(std::string(type.substr(1)) + std::string(mode), g.category);
        } else if (type == "LCK_M_*") {
          for (std::string_view mode : kLockModes) {
            for (std::string_view end : {"", "_ABORT_BLOCKERS", "_LOW_PRIORITY"}) {
              t.emplace("LCK_M_" + std::string(mode) + std::string(end), g.category);
            }
          }
        } else {
          t.emplace(std::string(type), g.category);
        }
      }
    }
    return t;
  }();
  return table;
}

std::string Quoted(std::string_view s) {
  std::string out = "N'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The edition gate: the statement raises the error of severity 11 on any
// other engine edition.
std::string Gate(std::string_view editions, std::string_view sentence) {
  return "IF SERVERPROPERTY('EngineEdition') NOT IN (" + std::string(editions) +
         ")\nBEGIN\n"
         "  DECLARE @ErrorMessage AS nvarchar(500) = 'Connection string Server:' + @@SERVERNAME + ',Database:' + "
         "DB_NAME() + '" +
         std::string(sentence) +
         "';\n"
         "  RAISERROR (@ErrorMessage, 11, 1);\n  RETURN;\nEND;\n";
}

constexpr std::string_view kAllEditions =
    " is not a SQL Server Standard, Enterprise, Express, Azure SQL Database or Azure SQL Managed Instance. This query "
    "is only supported on these editions.";
constexpr std::string_view kServerEditions =
    " is not a SQL Server Standard, Enterprise, Express or Azure SQL Managed Instance. This query is only supported on "
    "these editions.";
constexpr std::string_view kHostEditions =
    " is not a SQL Server Standard, Enterprise, Express, or Azure SQL Managed Instance. This query is only supported "
    "on these editions.";

constexpr std::string_view kInstance =
    "REPLACE(@@SERVERNAME, '\\', ':') AS [sql_instance], HOST_NAME() AS [computer_name]";

std::string Common() { return "SET DEADLOCK_PRIORITY -10;\n"; }

}  // namespace

std::string_view WaitCategory(std::string_view wait_type) {
  const Table& t = WaitTable();
  auto it = t.find(wait_type);
  return it == t.end() ? std::string_view("OTHER") : it->second;
}

size_t WaitTypeCount() { return WaitTable().size(); }

const std::string& AvailabilityReplicaQuery() {
  static const std::string q =
      Common() +
      "IF SERVERPROPERTY('IsHadrEnabled') = 1\nBEGIN\n"
      "DECLARE @major int = CAST(PARSENAME(CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), 4) AS int);\n"
      "DECLARE @sql nvarchar(max) = N'SELECT ag.name AS availability_group_name, DB_NAME(drs.database_id) AS "
      "database_name, ar.replica_server_name AS replica_name, drs.log_send_queue_size, drs.log_send_rate, "
      "drs.redo_queue_size, drs.redo_rate, ' + CASE WHEN @major >= 13 THEN N'drs.secondary_lag_seconds' ELSE N'NULL' "
      "END + N' AS secondary_lag, " +
      std::string(kInstance) +
      " FROM sys.dm_hadr_database_replica_states AS drs WITH (NOLOCK) "
      "JOIN sys.availability_replicas AS ar WITH (NOLOCK) ON drs.replica_id = ar.replica_id "
      "JOIN sys.availability_groups AS ag WITH (NOLOCK) ON ar.group_id = ag.group_id "
      "WHERE drs.is_primary_replica = 0 ORDER BY ag.name, ar.replica_server_name, DB_NAME(drs.database_id)';\n"
      "EXEC sp_executesql @sql;\nEND;\n";
  return q;
}

const std::string& DatabaseFileIOQuery() {
  static const std::string q =
      Common() + Gate("2,3,4,5,8", kAllEditions) +
      "DECLARE @ver int = CAST(PARSENAME(CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), 4) AS int) * 100 "
      "+ CAST(PARSENAME(CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), 3) AS int);\n"
      "DECLARE @sql nvarchar(max) = N'SELECT ''sqlserver_database_io'' AS [measurement], " +
      std::string(kInstance) +
      ", DB_NAME(vfs.database_id) AS [database_name], COALESCE(mf.physical_name, ''RBPEX'') AS [physical_filename], "
      "COALESCE(mf.name, ''RBPEX'') AS [logical_filename], mf.type_desc AS [file_type], "
      "vfs.io_stall_read_ms AS [read_latency_ms], vfs.num_of_reads AS [reads], vfs.num_of_bytes_read AS "
      "[read_bytes], vfs.io_stall_write_ms AS [write_latency_ms], vfs.num_of_writes AS [writes], "
      "vfs.num_of_bytes_written AS [write_bytes]' + CASE WHEN @ver > 1100 THEN N', vfs.io_stall_queued_read_ms AS "
      "[rg_read_stall_ms], vfs.io_stall_queued_write_ms AS [rg_write_stall_ms]' ELSE N'' END + N' FROM "
      "sys.dm_io_virtual_file_stats(NULL, NULL) AS vfs ' + CASE WHEN SERVERPROPERTY('EngineEdition') = 5 THEN "
      "N'LEFT JOIN sys.database_files AS mf WITH (NOLOCK) ON vfs.database_id = DB_ID() AND vfs.file_id = "
      "mf.file_id WHERE vfs.database_id = DB_ID()' ELSE N'LEFT JOIN sys.master_files AS mf WITH (NOLOCK) ON "
      "vfs.database_id = mf.database_id AND vfs.file_id = mf.file_id' END;\nEXEC sp_executesql @sql;\n";
  return q;
}

const std::string& PerfCounterQuery() {
  static const std::string q = [] {
    static constexpr std::string_view kNames[] = {
        "Active cursors", "Active Temp Tables", "Auto-Param Attempts/sec", "Average Latch Wait Time (ms)",
        "Backup/Restore Throughput/sec", "Batch Requests/sec", "Buffer cache hit ratio",
        "Bytes Received from Replica/sec", "Bytes Sent to Replica/sec", "Cache Object Counts", "Cache Objects in use",
        "Cache Pages", "Cached Cursor Counts", "CLR Execution", "Connection Memory (KB)", "Connection Reset/sec",
        "Cursor memory usage", "Cursor Requests/sec", "Database Pages", "Disk Read IO Throttled/sec",
        "Disk Read IO/sec", "Disk Write IO Throttled/sec", "Disk Write IO/sec", "Execution Errors",
        "Extent Deallocations/sec", "Extents Allocated/sec", "Failed Auto-Params/sec", "Forced Parameterizations/sec",
        "Free list stalls/sec", "Free Pages", "Free Space in tempdb (KB)", "FreeSpace Scans/sec", "Full Scans/sec",
        "Granted Workspace Memory (KB)", "Guided plan executions/sec", "Index Searches/sec", "Lazy writes/sec",
        "Lock Blocks", "Lock Blocks Allocated", "Lock Memory (KB)", "Lock Owner Blocks", "Lock Owner Blocks Allocated",
        "Log Growths", "Logins/sec", "Logouts/sec", "Maximum Workspace Memory (KB)", "Memory Grants Pending",
        "Mirrored Write Transactions/sec", "Misguided plan executions/sec", "Mixed page allocations/sec",
        "Number of active cursor plans", "Number of SuperLatches", "Optimizer Memory (KB)",
        "Page Compression Attempts/sec", "Page Deallocations/sec", "Page life expectancy", "Page lookups/sec",
        "Page reads/sec", "Page writes/sec", "Pages Allocated/sec", "Pages Compressed/sec", "Probe Scans/sec",
        "Processes blocked", "Range Scans/sec", "Readahead pages/sec", "Reserved Pages", "Safe Auto-Params/sec",
        "Scan Point Revalidations/sec", "Skipped Ghosted Records/sec", "SQL Attention rate", "SQL Cache Memory (KB)",
        "SQL Compilations/sec", "SQL Re-Compilations/sec", "Stolen Pages", "Stored Procedures Invoked/sec",
        "SuperLatch Demotions/sec", "SuperLatch Promotions/sec", "Table Lock Escalations/sec", "Target Pages",
        "Target Server Memory (KB)", "Task Limit Reached", "Tasks Aborted/sec", "Tasks Running", "Tasks Started/sec",
        "Total Latch Wait Time (ms)", "Total Pages", "Total Server Memory (KB)", "Transaction Delay",
        "Transactions/sec", "Unsafe Auto-Params/sec", "Used memory (KB)", "User Connections", "Version Store Size (KB)",
        "Worktables From Cache Ratio",
        // Read by the server's base rows or kept for other readers.
        "Active memory grant amount (KB)", "Active Transactions", "Background Writer pages/sec", "Blocked tasks",
        "Buffer cache hit ratio base", "Bytes Sent to Transport/sec", "Checkpoint pages/sec", "CPU usage %",
        "CPU usage % base", "Data File(s) Size (KB)", "Disk Read Bytes/sec", "Disk Write Bytes/sec",
        "Distributed Query", "DTC calls", "Flow Control Time (ms/sec)", "Flow Control/sec", "Forwarded Records/sec",
        "Group Commit Time", "Group Commits/Sec", "Log Apply Pending Queue", "Log Apply Ready Queue",
        "Log Bytes Flushed/sec", "Log Bytes Received/sec", "Log File(s) Size (KB)", "Log File(s) Used Size (KB)",
        "Log Flush Wait Time", "Log Flushes/sec", "Log Send Queue", "Log Send Queue KB", "Logical Connections",
        "Memory broker clerk size", "Memory Grants Outstanding", "Page Splits/sec", "Percent Log Used",
        "Query Store CPU usage", "Query Store logical reads", "Query Store logical writes",
        "Query Store physical reads", "Queued requests", "Receives from Replica/sec", "Recovery Queue", "Redo Queue KB",
        "Redone Bytes/sec", "Requests completed/sec", "Resent Messages/sec", "Sends to Replica/sec",
        "Sends to Transport/sec", "Temp Tables Creation Rate", "Temp Tables For Destruction", "Workfiles Created/sec",
        "Worktables Created/sec", "Worktables From Cache Base", "Write Transactions/sec", "XTP Memory Used (KB)"};
    std::string list;
    for (std::string_view n : kNames) list += (list.empty() ? "" : ",\n  ") + Quoted(n);
    return Common() + Gate("2,3,4,5,8", kAllEditions) +
           "DECLARE @PCounters TABLE (object_name nvarchar(128), counter_name nvarchar(128), instance_name "
           "nvarchar(128), cntr_value bigint, cntr_type int, PRIMARY KEY (object_name, counter_name, "
           "instance_name));\n"
           "INSERT INTO @PCounters SELECT DISTINCT RTRIM(spi.object_name), RTRIM(spi.counter_name), "
           "RTRIM(spi.instance_name), CAST(spi.cntr_value AS bigint), spi.cntr_type FROM "
           "sys.dm_os_performance_counters AS spi WHERE spi.counter_name IN (\n  " +
           list +
           ")\n OR RTRIM(spi.object_name) LIKE '%User Settable' OR RTRIM(spi.object_name) LIKE '%SQL Errors' OR "
           "RTRIM(spi.object_name) LIKE '%Batch Resp Statistics'\n OR (spi.instance_name = '_Total' AND "
           "spi.counter_name IN (N'Lock Timeouts/sec', N'Lock Timeouts (timeout > 0)/sec', N'Number of "
           "Deadlocks/sec', N'Lock Waits/sec', N'Latch Waits/sec', N'Lock Requests/sec', N'Lock Wait Time (ms)', "
           "N'Average Wait Time (ms)', N'Average Wait Time Base'));\n"
           "INSERT INTO @PCounters SELECT 'SQLServer:Workload Group Stats', v.counter, wg.name, v.value, 1 FROM "
           "sys.dm_resource_governor_workload_groups AS wg JOIN sys.dm_resource_governor_resource_pools AS rp ON "
           "rp.pool_id = wg.pool_id CROSS APPLY (VALUES (N'Request Count', wg.total_request_count), (N'Queued "
           "Request Count', wg.total_queued_request_count), (N'CPU Limit Violation Count', "
           "wg.total_cpu_limit_violation_count), (N'CPU Usage Time', wg.total_cpu_usage_ms), (N'Lock Wait Count', "
           "wg.total_lock_wait_count), (N'Lock Wait Time', wg.total_lock_wait_time_ms), (N'Reduced Memory Grant "
           "Count', wg.total_reduced_memgrant_count)) AS v(counter, value);\n"
           "SELECT 'sqlserver_performance' AS [measurement], " +
           std::string(kInstance) +
           ", pc.object_name AS [object], pc.counter_name AS [counter], CASE pc.instance_name WHEN '_Total' THEN "
           "'Total' ELSE ISNULL(pc.instance_name, '') END AS [instance], ISNULL(pc.instance_name, '') AS "
           "[instance_raw], CAST(CASE WHEN pc.cntr_type = 537003264 AND pc1.cntr_value > 0 THEN (pc.cntr_value * "
           "1.0) / (pc1.cntr_value * 1.0) * 100 ELSE pc.cntr_value END AS float(10)) AS [value], "
           "CAST(pc.cntr_value AS bigint) AS [raw_value], CAST(pc.cntr_type AS varchar(25)) AS [counter_type]\n"
           "FROM @PCounters AS pc LEFT OUTER JOIN @PCounters AS pc1 ON (pc.counter_name = REPLACE(pc1.counter_name, "
           "' base', '') OR pc.counter_name = REPLACE(pc1.counter_name, ' base', ' (ms)') OR pc.counter_name = "
           "REPLACE(pc1.counter_name, ' base', ' Ratio')) AND pc.object_name = pc1.object_name AND pc.instance_name "
           "= pc1.instance_name AND pc1.counter_name LIKE '%base'\nWHERE pc.counter_name NOT LIKE '% base' OR "
           "pc.counter_name = 'Average Wait Time Base'\nOPTION (RECOMPILE);\n";
  }();
  return q;
}

const std::string& ServerPropertiesQuery() {
  static const std::string q =
      Common() + Gate("2,3,4,8", kServerEditions) +
      "DECLARE @ForceEncryption int, @DynamicportNo nvarchar(50), @StaticportNo nvarchar(50);\n"
      "IF SERVERPROPERTY('EngineEdition') <> 8\nBEGIN\n"
      "  EXEC xp_instance_regread @rootkey = 'HKEY_LOCAL_MACHINE', @key = "
      "'SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQLServer\\SuperSocketNetLib', @value_name = 'ForceEncryption', "
      "@value = @ForceEncryption OUTPUT;\n"
      "  EXEC xp_instance_regread @rootkey = 'HKEY_LOCAL_MACHINE', @key = "
      "'Software\\Microsoft\\Microsoft SQL Server\\MSSQLServer\\SuperSocketNetLib\\Tcp\\IpAll', @value_name = "
      "'TcpDynamicPorts', @value = @DynamicportNo OUTPUT;\n"
      "  EXEC xp_instance_regread @rootkey = 'HKEY_LOCAL_MACHINE', @key = "
      "'Software\\Microsoft\\Microsoft SQL Server\\MSSQLServer\\SuperSocketNetLib\\Tcp\\IpAll', @value_name = "
      "'TcpPort', @value = @StaticportNo OUTPUT;\nEND;\n"
      "SELECT 'sqlserver_server_properties' AS [measurement], " +
      std::string(kInstance) +
      ", si.cpu_count AS [cpu_count], sm.total_physical_memory_kb AS [server_memory], "
      "sm.available_physical_memory_kb AS [available_server_memory], SERVERPROPERTY('Edition') AS [sku], "
      "SERVERPROPERTY('EngineEdition') AS [engine_edition], DATEDIFF(MINUTE, si.sqlserver_start_time, GETDATE()) AS "
      "[uptime], SERVERPROPERTY('ProductVersion') AS [sql_version], SERVERPROPERTY('IsHadrEnabled') AS "
      "[is_hadr_enabled], LEFT(@@VERSION, CHARINDEX(' - ', @@VERSION)) AS [sql_version_desc], "
      "dbs.db_online, dbs.db_restoring, dbs.db_recovering, dbs.db_recoveryPending, dbs.db_suspect, dbs.db_offline, "
      "si.ms_ticks / 1000 AS [computer_uptime], @@SERVICENAME AS [service_name], SERVERPROPERTY('IsClustered') AS "
      "[instance_type], @ForceEncryption AS [ForceEncryption], COALESCE(@DynamicportNo, @StaticportNo) AS [Port], "
      "CASE WHEN @DynamicportNo IS NULL THEN 'Static' ELSE 'Dynamic' END AS [PortType]\n"
      "FROM sys.dm_os_sys_info AS si CROSS APPLY sys.dm_os_sys_memory AS sm CROSS APPLY (SELECT "
      "SUM(CASE WHEN state = 0 THEN 1 ELSE 0 END) AS db_online, SUM(CASE WHEN state = 1 THEN 1 ELSE 0 END) AS "
      "db_restoring, SUM(CASE WHEN state = 2 THEN 1 ELSE 0 END) AS db_recovering, SUM(CASE WHEN state = 3 THEN 1 "
      "ELSE 0 END) AS db_recoveryPending, SUM(CASE WHEN state = 4 THEN 1 ELSE 0 END) AS db_suspect, SUM(CASE WHEN "
      "state IN (6, 10) THEN 1 ELSE 0 END) AS db_offline FROM sys.databases) AS dbs;\n";
  return q;
}

const std::string& WaitStatsQuery() {
  static const std::string q = [] {
    std::string categories;
    for (const auto& [type, category] : WaitTable()) {
      categories += (categories.empty() ? "" : ",\n  ") + std::string("(") + Quoted(type) + ", " + Quoted(category) +
                    ")";
    }
    std::string benign;
    for (std::string_view b : kBenignWaits) benign += (benign.empty() ? "" : ", ") + Quoted(b);
    return Common() +
           "IF SERVERPROPERTY('EngineEdition') <> 5\nBEGIN\n"
           "SELECT 'sqlserver_waitstats' AS [measurement], REPLACE(@@SERVERNAME, '\\', ':') AS [sql_instance], "
           "DB_NAME() AS [database_name], ws.wait_type, ws.wait_time_ms, ws.wait_time_ms - ws.signal_wait_time_ms AS "
           "[resource_wait_ms], ws.signal_wait_time_ms, ws.max_wait_time_ms, ws.waiting_tasks_count, "
           "ISNULL(wc.wait_category, 'OTHER') AS [wait_category]\nFROM sys.dm_os_wait_stats AS ws WITH (NOLOCK) LEFT "
           "JOIN (VALUES\n  " +
           categories +
           ") AS wc(wait_type, wait_category) ON ws.wait_type = wc.wait_type\nWHERE ws.waiting_tasks_count > 0 AND "
           "ws.wait_time_ms > 100 AND ws.wait_type NOT IN (" +
           benign +
           ");\nEND\nELSE\nBEGIN\n"
           "SELECT 'sqlserver_azuredb_waitstats' AS [measurement], REPLACE(@@SERVERNAME, '\\', ':') AS "
           "[sql_instance], DB_NAME() AS [database_name], ws.wait_type, ws.wait_time_ms, ws.wait_time_ms - "
           "ws.signal_wait_time_ms AS [resource_wait_ms], ws.signal_wait_time_ms, ws.max_wait_time_ms, "
           "ws.waiting_tasks_count FROM sys.dm_db_wait_stats AS ws WITH (NOLOCK) WHERE ws.waiting_tasks_count > 0 AND "
           "ws.wait_time_ms > 100 AND ws.wait_type NOT IN (" +
           benign + ");\nEND;\n";
  }();
  return q;
}

const std::string& WorkerThreadsQuery() {
  static const std::string q =
      Common() + Gate("2,3,4,5,8", kAllEditions) + "SELECT 'sqlserver_worker_threads' AS [measurement], " +
      std::string(kInstance) +
      ", info.max_workers_count AS [total_threads], SUM(s.active_workers_count) AS [active_threads], "
      "info.max_workers_count - SUM(s.active_workers_count) AS [available_threads], SUM(s.runnable_tasks_count) AS "
      "[waiting_for_cpu_threads], SUM(s.work_queue_count) AS [requests_waiting_for_threads]\nFROM "
      "sys.dm_os_schedulers AS s CROSS JOIN sys.dm_os_sys_info AS info WHERE s.status = 'VISIBLE ONLINE' GROUP BY "
      "info.max_workers_count\nOPTION (RECOMPILE);\n";
  return q;
}

const std::string& IndexStatsQuery() {
  static const std::string q =
      Common() + Gate("2,3,4,5,8", kAllEditions) +
      "DECLARE @stats TABLE (database_name sysname, schema_name sysname, object_name sysname, index_id int, "
      "avg_fragmentation_in_percent float, page_count bigint, avg_page_space_used_in_percent float, record_count "
      "bigint);\n"
      "DECLARE @body nvarchar(max) = N'SELECT DB_NAME(ps.database_id), s.name, o.name, ps.index_id, "
      "AVG(ps.avg_fragmentation_in_percent), SUM(ps.page_count), AVG(ps.avg_page_space_used_in_percent), "
      "SUM(ps.record_count) FROM sys.dm_db_index_physical_stats(DB_ID(@db), NULL, NULL, NULL, ''SAMPLED'') AS ps "
      "JOIN #DB#.sys.indexes AS i ON i.object_id = ps.object_id AND i.index_id = ps.index_id JOIN #DB#.sys.objects "
      "AS o ON o.object_id = ps.object_id JOIN #DB#.sys.schemas AS s ON s.schema_id = o.schema_id WHERE ps.index_id "
      "> 0 AND o.type IN (''U'', ''V'') AND o.is_ms_shipped = 0 GROUP BY ps.database_id, o.name, s.name, "
      "ps.index_id';\n"
      "IF SERVERPROPERTY('EngineEdition') = 5\nBEGIN\n"
      "  DECLARE @one nvarchar(max) = REPLACE(@body, N'#DB#', QUOTENAME(DB_NAME()));\n"
      "  INSERT INTO @stats EXEC sp_executesql @one, N'@db sysname', @db = DB_NAME();\nEND\nELSE\nBEGIN\n"
      "  DECLARE @name sysname;\n"
      "  DECLARE dbs CURSOR LOCAL FAST_FORWARD FOR SELECT name FROM sys.databases WHERE state = 0 AND database_id > "
      "4;\n  BEGIN TRY\n  OPEN dbs;\n  FETCH NEXT FROM dbs INTO @name;\n  WHILE @@FETCH_STATUS = 0\n  BEGIN\n"
      "    BEGIN TRY\n      DECLARE @each nvarchar(max) = REPLACE(@body, N'#DB#', QUOTENAME(@name));\n"
      "      INSERT INTO @stats EXEC sp_executesql @each, N'@db sysname', @db = @name;\n"
      "    END TRY\n    BEGIN CATCH\n    END CATCH;\n    FETCH NEXT FROM dbs INTO @name;\n  END;\n"
      "  END TRY\n  BEGIN CATCH\n  END CATCH;\nEND;\n"
      "SELECT database_name, schema_name, object_name, index_id, avg_fragmentation_in_percent, page_count, "
      "avg_page_space_used_in_percent, record_count FROM @stats;\n";
  return q;
}

const std::string& CPUMemoryQuery() {
  static const std::string q =
      Common() + Gate("2,3,4,8", kHostEditions) +
      "DECLARE @idle float = (SELECT TOP (1) record.value('(./Record/SchedulerMonitorEvent/SystemHealth/"
      "SystemIdle)[1]', 'int') FROM (SELECT CONVERT(xml, record) AS record, timestamp FROM sys.dm_os_ring_buffers "
      "WHERE ring_buffer_type = N'RING_BUFFER_SCHEDULER_MONITOR' AND record LIKE N'%<SystemHealth>%') AS rb ORDER "
      "BY timestamp DESC);\n"
      "SELECT 'sqlserver_cpu_memory' AS [measurement], " +
      std::string(kInstance) +
      ", (100 - @idle) / 100.0 AS [cpu_utilization], sm.total_physical_memory_kb * 1024 AS [memory_limit_bytes], "
      "(sm.total_physical_memory_kb - sm.available_physical_memory_kb) * 1024 AS [memory_used_bytes], "
      "sm.available_physical_memory_kb * 1024 AS [memory_free_bytes] FROM sys.dm_os_sys_memory AS sm\n"
      "OPTION (RECOMPILE);\n";
  return q;
}

const std::string& DiskDriveIOQuery() {
  static const std::string q =
      Common() + Gate("2,3,4,5,8", kAllEditions) +
      "DECLARE @sql nvarchar(max) = N'SELECT ''sqlserver_disk_io'' AS [measurement], " + std::string(kInstance) +
      ", d.disk_drive, SUM(vfs.num_of_reads) AS [read_ops], SUM(vfs.num_of_writes) AS [write_ops], "
      "SUM(vfs.num_of_bytes_read) AS [read_bytes], SUM(vfs.num_of_bytes_written) AS [write_bytes] FROM "
      "sys.dm_io_virtual_file_stats(NULL, NULL) AS vfs ' + CASE WHEN SERVERPROPERTY('EngineEdition') = 5 THEN "
      "N'JOIN sys.database_files AS mf WITH (NOLOCK) ON vfs.database_id = DB_ID() AND vfs.file_id = mf.file_id' "
      "ELSE N'JOIN sys.master_files AS mf WITH (NOLOCK) ON vfs.database_id = mf.database_id AND vfs.file_id = "
      "mf.file_id' END + N' CROSS APPLY (SELECT CASE WHEN mf.physical_name LIKE ''[A-Za-z]:\\%'' THEN "
      "LEFT(mf.physical_name, 3) WHEN mf.physical_name LIKE ''\\\\%\\%\\%'' THEN LEFT(mf.physical_name, "
      "CHARINDEX(''\\'', mf.physical_name, CHARINDEX(''\\'', mf.physical_name, 3) + 1) - 1) ELSE ''/'' END AS "
      "disk_drive) AS d GROUP BY d.disk_drive OPTION (RECOMPILE)';\nEXEC sp_executesql @sql;\n";
  return q;
}

const std::string& QuerySamplesQuery() {
  static const std::string q =
      "/* tessark */\nSELECT TOP (@top) REPLACE(@@SERVERNAME, '\\', ':') AS [sql_instance], HOST_NAME() AS "
      "[computer_name], DB_NAME(r.database_id) AS [db_name], ISNULL(c.client_net_address, '') AS [client_address], "
      "ISNULL(CAST(c.client_tcp_port AS nvarchar(10)), '') AS [client_port], CONVERT(nvarchar(33), "
      "TODATETIMEOFFSET(r.start_time, DATEPART(TZOFFSET, SYSDATETIMEOFFSET())), 126) AS [query_start], s.session_id, "
      "s.status AS [session_status], r.status AS [request_status], ISNULL(s.host_name, '') AS [host_name], "
      "r.command, COALESCE(SUBSTRING(t.text, (r.statement_start_offset / 2) + 1, ((CASE r.statement_end_offset WHEN "
      "-1 THEN DATALENGTH(t.text) ELSE r.statement_end_offset END - r.statement_start_offset) / 2) + 1), "
      "ib.event_info, '') AS [statement_text], r.blocking_session_id, CASE WHEN r.blocking_session_id > 0 AND "
      "r.wait_time > 0 THEN CONVERT(nvarchar(33), TODATETIMEOFFSET(DATEADD(ms, -r.wait_time, SYSDATETIME()), "
      "DATEPART(TZOFFSET, SYSDATETIMEOFFSET())), 126) ELSE '' END AS [blocking_start_time], ISNULL(r.wait_type, '') "
      "AS [wait_type], r.wait_time, r.wait_resource, r.open_transaction_count, r.transaction_id, "
      "r.percent_complete, r.estimated_completion_time, r.cpu_time, r.total_elapsed_time, r.reads, r.writes, "
      "r.logical_reads, r.transaction_isolation_level, r.lock_timeout, r.deadlock_priority, r.row_count, "
      "ISNULL(r.query_hash, 0x) AS [query_hash], ISNULL(r.query_plan_hash, 0x) AS [query_plan_hash], "
      "ISNULL(r.context_info, 0x) AS [context_info], s.login_name AS [username], ISNULL(s.program_name, '') AS "
      "[client_app_name], CONVERT(nvarchar(33), TODATETIMEOFFSET(s.login_time, DATEPART(TZOFFSET, "
      "SYSDATETIMEOFFSET())), 126) AS [session_start_time], CASE WHEN s.login_time < DATEADD(YEAR, -60, GETDATE()) "
      "THEN 0 ELSE DATEDIFF(SECOND, s.login_time, GETDATE()) END AS [session_duration], CASE WHEN t.objectid IS "
      "NULL THEN '' ELSE CAST(t.objectid AS nvarchar(20)) END AS [procedure_id], CASE WHEN t.objectid IS NULL THEN "
      "'' ELSE QUOTENAME(OBJECT_SCHEMA_NAME(t.objectid, t.dbid)) + '.' + QUOTENAME(OBJECT_NAME(t.objectid, t.dbid)) "
      "END AS [procedure_name]\nFROM sys.dm_exec_requests AS r JOIN sys.dm_exec_sessions AS s ON s.session_id = "
      "r.session_id LEFT JOIN sys.dm_exec_connections AS c ON c.session_id = r.session_id OUTER APPLY "
      "sys.dm_exec_sql_text(r.plan_handle) AS t OUTER APPLY sys.dm_exec_input_buffer(r.session_id, r.request_id) AS "
      "ib\nWHERE r.session_id <> @@SPID AND ISNULL(t.text, '') NOT LIKE '/* tessark */%' AND ISNULL(ib.event_info, "
      "'') NOT LIKE '/* tessark */%';\n";
  return q;
}

std::string IdleBlockersQuery(const std::set<int64_t>& ids) {
  static constexpr std::string_view kHead =
      "/* tessark */\nSELECT TOP (@top) REPLACE(@@SERVERNAME, '\\', ':') AS [sql_instance], HOST_NAME() AS "
      "[computer_name], DB_NAME(s.database_id) AS [db_name], ISNULL(c.client_net_address, '') AS [client_address], "
      "ISNULL(CAST(c.client_tcp_port AS nvarchar(10)), '') AS [client_port], CONVERT(nvarchar(33), "
      "TODATETIMEOFFSET(s.last_request_start_time, DATEPART(TZOFFSET, SYSDATETIMEOFFSET())), 126) AS [query_start], "
      "s.session_id, s.status AS [session_status], '' AS [request_status], ISNULL(s.host_name, '') AS [host_name], "
      "'IDLE_BLOCKER' AS [command], COALESCE(t.text, ib.event_info, '') AS [statement_text], 0 AS "
      "[blocking_session_id], '' AS [blocking_start_time], '' AS [wait_type], 0 AS [wait_time], '' AS "
      "[wait_resource], s.open_transaction_count, ISNULL(tr.transaction_id, 0) AS [transaction_id], 0 AS "
      "[percent_complete], 0 AS [estimated_completion_time], s.cpu_time, s.total_elapsed_time, s.reads, s.writes, "
      "s.logical_reads, s.transaction_isolation_level, s.lock_timeout, s.deadlock_priority, s.row_count, 0x AS "
      "[query_hash], 0x AS [query_plan_hash], ISNULL(s.context_info, 0x) AS [context_info], s.login_name AS "
      "[username], ISNULL(s.program_name, '') AS [client_app_name], CONVERT(nvarchar(33), "
      "TODATETIMEOFFSET(s.login_time, DATEPART(TZOFFSET, SYSDATETIMEOFFSET())), 126) AS [session_start_time], CASE "
      "WHEN s.login_time < DATEADD(YEAR, -60, GETDATE()) THEN 0 ELSE DATEDIFF(SECOND, s.login_time, GETDATE()) END "
      "AS [session_duration], '' AS [procedure_id], '' AS [procedure_name]\nFROM sys.dm_exec_sessions AS s OUTER "
      "APPLY (SELECT TOP (1) x.client_net_address, x.client_tcp_port, x.most_recent_sql_handle FROM "
      "sys.dm_exec_connections AS x WHERE x.session_id = s.session_id) AS c OUTER APPLY "
      "sys.dm_exec_sql_text(c.most_recent_sql_handle) AS t OUTER APPLY sys.dm_exec_input_buffer(s.session_id, NULL) "
      "AS ib OUTER APPLY (SELECT TOP (1) st.transaction_id FROM sys.dm_tran_session_transactions AS st WHERE "
      "st.session_id = s.session_id) AS tr\nWHERE s.session_id IN (";
  static constexpr std::string_view kTail =
      ") AND NOT EXISTS (SELECT 1 FROM sys.dm_exec_requests AS r WHERE r.session_id = s.session_id);\n";
  return std::string(kHead) + FormatSessionIDsParam(ids) + std::string(kTail);
}

const std::string& TopQueriesQuery() {
  static const std::string q =
      "WITH qs AS (SELECT TOP (@maxSampleCount) REPLACE(@@SERVERNAME, '\\', ':') AS [sql_instance], HOST_NAME() AS "
      "[computer_name], ISNULL(st.objectid, 0) AS [object_id], MAX(s.plan_handle) AS [query_plan_handle], "
      "MAX(s.last_elapsed_time) AS [last_elapsed_time], CONVERT(nvarchar(33), "
      "TODATETIMEOFFSET(MAX(s.last_execution_time), DATEPART(TZOFFSET, SYSDATETIMEOFFSET())), 126) AS "
      "[last_execution_time], CONVERT(nvarchar(33), TODATETIMEOFFSET(MAX(s.creation_time), DATEPART(TZOFFSET, "
      "SYSDATETIMEOFFSET())), 126) AS [plan_creation_time], SUM(s.execution_count) AS [execution_count], "
      "SUM(s.total_elapsed_time) AS [total_elapsed_time], SUM(s.total_worker_time) AS [total_worker_time], "
      "SUM(s.total_logical_reads) AS [total_logical_reads], SUM(s.total_physical_reads) AS [total_physical_reads], "
      "SUM(s.total_logical_writes) AS [total_logical_writes], SUM(s.total_rows) AS [total_rows], "
      "SUM(s.total_grant_kb) AS [total_grant_kb], s.query_hash, s.query_plan_hash FROM sys.dm_exec_query_stats AS s "
      "CROSS APPLY sys.dm_exec_sql_text(s.plan_handle) AS st WHERE DATEADD(ms, s.last_elapsed_time / 1000, "
      "s.last_execution_time) > DATEADD(SECOND, @lookbackTime, GETDATE()) GROUP BY ISNULL(st.objectid, 0), "
      "s.query_hash, s.query_plan_hash)\n"
      "SELECT qs.*, ISNULL(SUBSTRING(st.text, (stat.statement_start_offset / 2) + 1, ((CASE "
      "stat.statement_end_offset WHEN -1 THEN DATALENGTH(st.text) ELSE stat.statement_end_offset END - "
      "stat.statement_start_offset) / 2) + 1), '') AS [query_text], ISNULL(DB_NAME(st.dbid), '') AS "
      "[database_name], ISNULL(CAST(qp.query_plan AS nvarchar(max)), '') AS [query_plan], CASE WHEN qs.object_id = "
      "0 THEN '' ELSE CAST(qs.object_id AS nvarchar(20)) END AS [procedure_id], CASE WHEN qs.object_id = 0 THEN '' "
      "ELSE QUOTENAME(OBJECT_SCHEMA_NAME(qs.object_id, st.dbid)) + '.' + QUOTENAME(OBJECT_NAME(qs.object_id, "
      "st.dbid)) END AS [procedure_name], ISNULL(ps.execution_count, 0) AS [procedure_execution_count]\n"
      "FROM qs CROSS APPLY (SELECT TOP (1) * FROM sys.dm_exec_query_stats AS x WHERE x.plan_handle = "
      "qs.query_plan_handle AND x.query_hash = qs.query_hash AND x.query_plan_hash = qs.query_plan_hash) AS stat "
      "OUTER APPLY sys.dm_exec_query_plan(qs.query_plan_handle) AS qp CROSS APPLY "
      "sys.dm_exec_sql_text(qs.query_plan_handle) AS st LEFT JOIN (SELECT object_id, database_id, "
      "SUM(execution_count) AS execution_count FROM sys.dm_exec_procedure_stats GROUP BY object_id, database_id) AS "
      "ps ON ps.object_id = qs.object_id AND ps.database_id = st.dbid WHERE st.text IS NOT NULL;\n";
  return q;
}

const std::string& TopProceduresQuery() {
  static const std::string q =
      Gate("2,3,4,5,8", kAllEditions) +
      "IF COL_LENGTH('sys.dm_exec_procedure_stats', 'total_spills') IS NULL\nBEGIN\n"
      "  RAISERROR ('sys.dm_exec_procedure_stats.total_spills is not available on this build. db.server.top_procedure "
      "requires SQL Server 2017 CU3 or later.', 11, 1);\n  RETURN;\nEND;\n"
      "EXEC sp_executesql N'SELECT TOP (@maxSampleCount) DB_NAME(ps.database_id) AS [database_name], "
      "OBJECT_SCHEMA_NAME(ps.object_id, ps.database_id) AS [schema_name], "
      "QUOTENAME(OBJECT_SCHEMA_NAME(ps.object_id, ps.database_id)) + ''.'' + QUOTENAME(OBJECT_NAME(ps.object_id, "
      "ps.database_id)) AS [procedure_name], CAST(ps.object_id AS nvarchar(20)) AS [procedure_id], ps.database_id, "
      "ps.execution_count, ps.total_worker_time, ps.total_elapsed_time, ps.total_physical_reads, "
      "ps.total_logical_reads, ps.total_logical_writes, ps.total_spills, ps.min_elapsed_time, ps.max_elapsed_time, "
      "CONVERT(nvarchar(33), TODATETIMEOFFSET(ps.last_execution_time, DATEPART(TZOFFSET, SYSDATETIMEOFFSET())), 126) "
      "AS [last_execution_time] FROM sys.dm_exec_procedure_stats AS ps WHERE ps.database_id > 4 AND "
      "ps.execution_count > 0 AND DB_NAME(ps.database_id) IS NOT NULL AND OBJECT_SCHEMA_NAME(ps.object_id, "
      "ps.database_id) IS NOT NULL AND OBJECT_NAME(ps.object_id, ps.database_id) IS NOT NULL AND DATEADD(ms, "
      "ps.last_elapsed_time / 1000, ps.last_execution_time) > DATEADD(SECOND, @lookbackTime, GETDATE()) ORDER BY "
      "ps.last_execution_time DESC', N'@maxSampleCount int, @lookbackTime int', @maxSampleCount = @maxSampleCount, "
      "@lookbackTime = @lookbackTime;\n";
  return q;
}

}  // namespace quarnel::sqlserverreceiver
