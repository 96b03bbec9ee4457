// The receiver's catalogue of SQL texts. Each is one fixed text for the
// life of the process: a scraper is told by comparing its text with these.
// The texts have not been run against a server here (see README.md).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace quarnel::sqlserverreceiver {

const std::string& AvailabilityReplicaQuery();
const std::string& DatabaseFileIOQuery();
const std::string& PerfCounterQuery();
const std::string& ServerPropertiesQuery();
const std::string& WaitStatsQuery();
const std::string& WorkerThreadsQuery();
const std::string& IndexStatsQuery();
const std::string& CPUMemoryQuery();
const std::string& DiskDriveIOQuery();
const std::string& QuerySamplesQuery();
// The sessions among ids that run no request: the columns of
// QuerySamplesQuery, with the command "IDLE_BLOCKER". Named parameter "top".
// The ids are written into the text as decimal numbers (they are numbers,
// so nothing else can reach it).
std::string IdleBlockersQuery(const std::set<int64_t>& ids);
const std::string& TopQueriesQuery();
const std::string& TopProceduresQuery();

// The category of a wait type in the wait statement's table; "OTHER" for one
// it does not list.
std::string_view WaitCategory(std::string_view wait_type);
// The number of wait types the table lists.
size_t WaitTypeCount();

}  // namespace quarnel::sqlserverreceiver
