// The `journald_input` operator: runs `journalctl` in follow mode with JSON
// output, turns each line into an entry and stores the journal cursor of
// the last entry read, so that a restart resumes after it.
//
// A bare program name is looked up on PATH when the input starts; entries
// of PATH that are not absolute are skipped, and the path found is logged.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumbra/operator/helper/operator.h"

namespace quarnel::input::journald {

inline constexpr std::string_view kOperatorType = "journald_input";
inline constexpr std::string_view kCursorKey = "lastReadCursor";

struct Config final : helper::InputRecord<Config> {
  helper::InputConfig input = helper::NewInputConfig(std::string(kOperatorType), std::string(kOperatorType));
  std::string root_path{};                                  // key `root_path`
  std::string journalctl_path{"journalctl"};                // key `journalctl_path`
  std::optional<std::string> directory{};                   // key `directory`
  std::vector<std::string> files{};                         // key `files`
  std::string start_at{"end"};                              // key `start_at`
  std::vector<std::string> units{};                         // key `units`
  std::string priority{"info"};                             // key `priority`
  std::vector<std::map<std::string, std::string>> matches;  // key `matches`
  std::vector<std::string> identifiers{};                   // key `identifiers`
  std::string grep{};                                       // key `grep`
  bool dmesg = false;                                       // key `dmesg`
  bool all = false;                                         // key `all`
  std::string journal_namespace{};                          // key `namespace`
  bool convert_message_bytes = false;                       // key `convert_message_bytes`
  bool merge = false;                                       // key `merge`
  bool include_log_record_original = false;                 // key `include_log_record_original`
  bool convert_to_semantic_conventions = false;             // key `convert_to_semantic_conventions`

  static cfgmap::FieldList<Config> Fields();

  // The checks of the settings, in order.
  Error Validate() const;
  // The arguments after the program name ("'%s' is not a valid Systemd
  // field name" for a bad match field).
  Result<std::vector<std::string>> BuildArgs() const;

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

// A bare name searched in `path_list` (PATH): the first executable found
// through an absolute entry; relative entries are never used. A name with
// a "/" is returned as given.
Result<std::string> LookPath(const std::string& name, std::string_view path_list);

class Input final : public helper::InputOperator {
 public:
  ~Input() override;
  // Starts the run task; fails with "journalctl command failed: %w" when
  // the first child cannot start within a second.
  Error Start(operators::Persister* persister) override;
  // Kills the running child and waits for the run task.
  Error Stop() override;

  // One line of journalctl's output as an entry, and its cursor.
  Result<std::pair<entry::EntryPtr, std::string>> ParseJournalEntry(std::string_view line) const;

 private:
  friend struct Config;
  struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
  };

  void Run();
  Result<Child> StartChild();
  // Reads the child's entries; the wait before the journal is read again
  // from the cursor when the pipeline refused entries for now (the child
  // was ended and they let go of), else zero.
  std::chrono::nanoseconds ReadStdout(int fd);
  void ReadStderr(int fd);
  void MapFields(entry::Entry& e, entry::Map fields) const;
  // Sleeps up to d; false when stopping.
  bool Pause(std::chrono::nanoseconds d);

  std::string program_;
  std::string root_path_;
  std::vector<std::string> args_;
  bool convert_message_bytes_ = false;
  bool convert_to_semantic_conventions_ = false;
  bool include_log_record_original_ = false;

  operators::Persister* persister_ = nullptr;
  // Ends a hand-over that waits for the pipeline when Stop is called.
  Context write_ctx_ = Context::Background();
  Context::CancelFunc cancel_write_;
  std::thread run_task_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  pid_t running_pid_ = -1;
  // The first start's outcome, handed to Start.
  bool first_done_ = false;
  Error first_err_;
  bool start_waiting_ = false;
};

// Adds "journald_input" to the process-wide operator registry.
void Register();

}  // namespace quarnel::input::journald
