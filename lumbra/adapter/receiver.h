// The log receiver adapter: a logs-receiver factory made from a small
// description of a log receiver (LogReceiverType). Every receiver it makes
// runs one operator pipeline: the receiver's input operator, the configured
// `operators`, then a log emitter whose consumer converts the entries into
// a logs batch and passes it, through the blocking retry, to the next
// consumer. Operators keep their checkpoints in the storage extension named
// by `storage` (none: in memory, for the next receiver of the same ID and
// input settings that a reload builds; nothing survives the process).
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/receiver/receiver.h"
#include "extension/references.h"
#include "extension/storage/storage.h"
#include "lumbra/consumerretry/consumerretry.h"
#include "lumbra/operator/operator.h"

namespace quarnel::adapter {

// The package-identity text of the log library: the default scope name of
// entries without one.
inline constexpr std::string_view kScopeName = "quarnel/lumbra";

// The settings every log receiver's configuration holds (squashed).
struct BaseConfig {
  std::vector<operators::Config> operators{};                                  // key `operators`
  std::optional<component::ID> storage{};                                      // key `storage`
  consumerretry::Config retry_on_failure = consumerretry::NewDefaultConfig();  // key `retry_on_failure`
  size_t max_batch_size = 0;                   // no key: the batching emitter's own default when 0
  std::chrono::nanoseconds flush_interval{0};  // no key: the batching emitter's own default when 0

  static cfgmap::FieldList<BaseConfig> Fields() {
    return {cfgmap::Field("operators", &BaseConfig::operators)
                .Doc("Operators each record goes through, in order (parsers, transformers): each a section with `type` "
                     "and that type's keys, listed in [operators.md](operators.md)."),
            cfgmap::Field("storage", &BaseConfig::storage)
                .Doc("ID of a storage extension that keeps the read positions across restarts. Without one they "
                     "are kept in memory across reloads only."),
            cfgmap::Field("retry_on_failure", &BaseConfig::retry_on_failure)
                .Doc("Retries of batches the pipeline refused.")};
  }
  // `storage` names a storage extension the service runs.
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const {
    if (!storage) return {};
    return extension::CheckReference(refs, "storage", *storage, extension::Offer::Storage);
  }
};

// What a log receiver supplies.
class LogReceiverType {
 public:
  virtual ~LogReceiverType() = default;
  virtual const adapter::BaseConfig& BaseConfig(const component::Config& cfg) const = 0;
  virtual component::ConfigPtr CreateDefaultConfig() const = 0;
  virtual operators::Config InputConfig(const component::Config& cfg) const = 0;
  virtual component::Type Type() const = 0;
};

// A receiver type that names the scope of entries without a scope name.
class LogReceiverTypeWithScope : public LogReceiverType {
 public:
  virtual std::string ScopeName() const = 0;
};

// The receiver type of a log receiver whose configuration record `Rec` holds
// the adapter's settings in the member `kBase` and its input operator's in
// `kInput`, each squashed into the record's keys:
//
//   using ReceiverType = adapter::RecordReceiverType<TCPLogConfig, &TCPLogConfig::base, &TCPLogConfig::input>;
//   adapter::NewFactory(std::make_shared<ReceiverType>(type, scope_name), component::StabilityLevel::Alpha);
template <class Rec, auto kBase, auto kInput>
class RecordReceiverType final : public LogReceiverTypeWithScope {
 public:
  RecordReceiverType(component::Type type, std::string_view scope_name)
      : type_(std::move(type)), scope_name_(scope_name) {}

  const adapter::BaseConfig& BaseConfig(const component::Config& cfg) const override { return Record(cfg).*kBase; }
  component::ConfigPtr CreateDefaultConfig() const override { return component::NewConfig(Rec{}); }
  operators::Config InputConfig(const component::Config& cfg) const override {
    return operators::Config((Record(cfg).*kInput).Clone());
  }
  component::Type Type() const override { return type_; }
  std::string ScopeName() const override { return scope_name_; }

 private:
  static const Rec& Record(const component::Config& cfg) {
    const Rec* r = component::RecordOf<Rec>(cfg);
    if (r == nullptr) std::abort();  // the adapter hands over only this receiver's configuration
    return *r;
  }

  component::Type type_;
  std::string scope_name_;
};

// A logs-receiver factory. `opts` adds further settings (a deprecated type
// alias); its logs slot, when set, replaces the one made here.
std::shared_ptr<xreceiver::Factory> NewFactory(std::shared_ptr<const LogReceiverType> type,
                                               component::StabilityLevel logs_stability,
                                               const xreceiver::FactoryOptions& opts = {});

// The storage client for a component: the no-op client without a storage
// ID; "storage extension '%s' not found", "non-storage extension '%s'
// found"; else the extension's client for (receiver, the caller's type
// without underscores and name, "").
Result<std::shared_ptr<storage::Client>> GetStorageClient(const Context& ctx,
                                                          const std::shared_ptr<component::Host>& host,
                                                          const std::optional<component::ID>& storage_id,
                                                          const component::ID& component_id);

// A storage client used as an operator's persister.
class ClientPersister final : public operators::Persister {
 public:
  // `lasting`: the client is a storage extension's (Persister::Lasting).
  explicit ClientPersister(std::shared_ptr<storage::Client> client, bool lasting = false)
      : client_(std::move(client)), lasting_(lasting) {}
  Error Batch(const Context& ctx, std::vector<operators::Operation>& ops) override;
  Error Delete(const Context& ctx, std::string_view key) override { return client_->Delete(ctx, key); }
  Result<std::string> Get(const Context& ctx, std::string_view key) override { return client_->Get(ctx, key); }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return client_->Set(ctx, key, value);
  }
  bool Lasting() const override { return lasting_; }

 private:
  std::shared_ptr<storage::Client> client_;
  bool lasting_ = false;
};

}  // namespace quarnel::adapter
