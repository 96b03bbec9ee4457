/*
 * Runs statement groups on the log records of a batch. WithLogParser provides the option that adds
 * the log context to a parser collection, and the consumer it creates descends from resource to
 * scope to record. Records go through WalkItems, because statements may append to the very list
 * being walked.
 */
#include "processor/transformprocessor/internal/common/convert.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::transformprocessor::common {

namespace {

class LogStatements final : public LogsConsumer {
 public:
  explicit LogStatements(std::shared_ptr<const internal::Group<LogK>> group) : group_(std::move(group)) {}

  Error ConsumeLogs(const quarnel::Context& ctx, tlog::Logs ld, tcommon::Map* cache) const override {
    const internal::Group<LogK>& g = *group_;
    return internal::Walk(ld.ResourceLogs(), g.note, [&](tlog::ResourceLogs rl) {
      return internal::Walk(rl.ScopeLogs(), g.note, [&](tlog::ScopeLogs sl) {
        // With three statements and two records, a record appended by statement 0 is noted with
        // start 1. When the walk reaches it, first is 1, so statement 0 does not run on its own
        // copy.
        return internal::WalkItems(
            sl.LogRecords(), g.statements.Size(), [&](tlog::LogRecord lr, size_t first, auto& after) {
              auto tc = tsl::tsllog::NewTransformContext(rl, sl, lr, {tsl::tsllog::WithCache(cache)});
              return g.RunFrom(ctx, tc.get(), first, after);
            });
      });
    });
  }
  ContextID Context() const override { return {std::string(kLog)}; }

 private:
  std::shared_ptr<const internal::Group<LogK>> group_;
};

const tsl::FactoryMap<LogK>& LogConditionFunctions() {
  static const tsl::FactoryMap<LogK> m = StandardLogFuncs();
  return m;
}

}  // namespace

CollectionOption<LogsConsumerPtr> WithLogParser(tsl::FactoryMap<LogK> functions) {
  static const internal::ContextTraits<LogK> traits{
      std::string(kLog), &tsl::tsllog::NewParser, &tsl::tsllog::EnablePathContextNames,
      &filter::expr::NewBoolExprForLogWithOptions, &LogConditionFunctions};
  return internal::WithContextParser<LogK, LogsConsumerPtr>(
      traits, std::move(functions), [](auto group) { return std::make_shared<const LogStatements>(std::move(group)); });
}

}  // namespace quarnel::transformprocessor::common
