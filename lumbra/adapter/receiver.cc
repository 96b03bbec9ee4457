#include "lumbra/adapter/receiver.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "cfgmap/codec.h"

#include "internal/base/loss_log.h"
#include "lumbra/adapter/converter.h"
#include "lumbra/consumerretry/consumerretry.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/helper/emitter.h"
#include "lumbra/pipeline/pipeline.h"
#include "receiver/receiverhelper/obsreport.h"

namespace quarnel::adapter {

namespace {

// Without a storage extension, what a receiver's operators keep (the file
// consumer's read positions and the rest of its checkpoint, the journald
// cursor) lives in memory for the life of the process, one store per
// receiver ID: a reload that stops a receiver and builds it again with the
// same input settings hands the new one what the old one left at its stop,
// so no line written around the reload is lost or read twice. The input
// settings are the receiver's configuration less `operators`, `storage` and
// `retry_on_failure`, which do not decide where reading stands; a receiver
// whose input settings changed starts afresh, as at the process's start.
class Handoff {
 public:
  static Handoff& Get() {
    static Handoff* h = new Handoff();  // outlives every receiver
    return *h;
  }

  std::shared_ptr<storage::Client> ClientFor(const component::ID& id, const Plain& input) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[id.String()];
    if (!e.client || !(e.input == input)) e = Entry{.input = input, .client = storage::NewMemoryClient()};
    return e.client;
  }

 private:
  struct Entry {
    Plain input;
    std::shared_ptr<storage::Client> client;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The input settings of a receiver's configuration (Handoff), or nothing
// when they cannot be encoded.
std::optional<Plain> InputSettings(const component::Config& cfg) {
  cfgmap::Conf conf = cfgmap::Conf::New();
  if (Error err = conf.Marshal(cfg, {.opaque_unredacted = true})) return std::nullopt;
  for (const char* key : {"operators", "storage", "retry_on_failure"}) conf.Delete(key);
  return conf.ToStringMap();
}

Result<std::shared_ptr<component::Component>> CreateLogsReceiver(const LogReceiverType& type, const Context& ctx,
                                                                 const component::CreateSettings& params,
                                                                 const component::ConfigPtr& cfg,
                                                                 consumer::ConsumerPtr<tlog::Logs> next);

class Receiver final : public component::Component {
 public:
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    set_.logger.Info("Starting lumbra receiver");
    if (!storage_id_ && input_settings_) {
      storage_client_ = Handoff::Get().ClientFor(id_, *input_settings_);
    } else {
      auto client = GetStorageClient(ctx, host, storage_id_, id_);
      if (!client.ok()) return Errorf("storage client: {}", client.error());
      storage_client_ = std::move(client).value();
    }
    persister_ = std::make_unique<ClientPersister>(storage_client_, storage_id_.has_value());
    for (const operators::OperatorPtr& op : pipe_->Operators()) {
      if (auto* hs = dynamic_cast<operators::HostSetter*>(op.get())) hs->SetHost(host);
    }
    if (Error err = pipe_->Start(persister_.get())) return Errorf("start lumbra: {}", err);
    return {};
  }

  Error Shutdown(const Context& ctx) override {
    set_.logger.Info("Stopping lumbra receiver");
    if (cancel_waits_) cancel_waits_();  // a refused batch is no longer waited for
    Error pipe_err;
    if (pipe_ && !stopped_) {
      stopped_ = true;
      pipe_err = pipe_->Stop();
    }
    Error close_err;
    if (storage_client_) {
      close_err = storage_client_->Close(ctx);
      storage_client_.reset();
    }
    losses_->Flush();
    return Join({pipe_err, close_err}, kErrorListSeparator);
  }

  Error ConsumeEntries(const Context& ctx, std::vector<entry::EntryPtr> entries) {
    Context op = obsrecv_->StartLogsOp(ctx);
    tlog::Logs ld = ConvertEntries(entries, ScopeName(), build_info_.version);
    entry::PutAll(entries);
    return Deliver(ctx, op, ld);
  }

  Error ConsumePlain(const Context& ctx, const helper::PlainBatch& batch) {
    Context op = obsrecv_->StartLogsOp(ctx);
    return Deliver(ctx, op, ConvertPlain(batch, ScopeName(), build_info_.version));
  }

 private:
  std::string_view ScopeName() const { return scope_name_.empty() ? kScopeName : std::string_view(scope_name_); }

  // When the input reads the records again, a refusal it let go of (the
  // retry's NotTakenFor, with the wait before the next reading) and a
  // refusal whose wait the stop (or the caller's context) ended are kept:
  // it answers ErrNotTaken and keeps its position before them. Any other
  // refusal drops the records, counted in the log: as dropped_items where
  // the stop ended the wait, as refused_items after the retry's own drop
  // record.
  Error Deliver(const Context& ctx, const Context& op, const tlog::Logs& ld) {
    int64_t count = ld.LogRecordCount();
    const bool reads_again = helper::Rereads(ctx);
    Error err = consumer_->ConsumeLogs(reads_again ? consumerretry::ReadsAgain(ctx) : ctx, ld);
    Error kept;
    if (err && reads_again && Is(err, lumbraerrors::ErrNotTaken())) {
      kept = err;
    } else if (err && consumerretry::WaitEnded(err) && reads_again) {
      kept = lumbraerrors::ErrNotTaken();
      if (!kept_noted_.exchange(true)) {
        set_.logger.Info("ConsumeLogs() refused while stopping. The records are read again at the next start.",
                         {ErrorField(err), {"refused_items", count}});
      }
    } else if (err && consumerretry::WaitEnded(err)) {
      // The stop ended the wait of an input that cannot read the records
      // again: this record is the only one of their loss.
      losses_->Record(Level::Error, "ConsumeLogs() failed", "dropped", count, {ErrorField(err)});
    } else if (err) {
      // The retry's own record ("Dropping data.") counted them as lost.
      losses_->Record(Level::Error, "ConsumeLogs() failed", "refused", count, {ErrorField(err)});
    }
    obsrecv_->EndLogsOp(op, "lumbra", count, err);
    return kept;
  }

  friend Result<std::shared_ptr<component::Component>> CreateLogsReceiver(const LogReceiverType&, const Context&,
                                                                          const component::CreateSettings&,
                                                                          const component::ConfigPtr&,
                                                                          consumer::ConsumerPtr<tlog::Logs>);
  component::TelemetrySettings set_;
  // The records of refused calls, bounded in rate.
  std::shared_ptr<LossLog> losses_;
  component::ID id_;
  std::unique_ptr<lumbra::pipeline::DirectedPipeline> pipe_;
  operators::OperatorPtr emitter_;
  consumer::ConsumerPtr<tlog::Logs> consumer_;
  Context::CancelFunc cancel_waits_;
  std::shared_ptr<receiverhelper::ObsReport> obsrecv_;
  std::string scope_name_;
  component::BuildInfo build_info_;
  std::optional<component::ID> storage_id_;
  std::optional<Plain> input_settings_;  // what keys the in-memory handoff without storage
  std::shared_ptr<storage::Client> storage_client_;
  std::unique_ptr<ClientPersister> persister_;
  bool stopped_ = false;
  std::atomic<bool> kept_noted_{false};  // a kept refusal was logged: once per receiver
};

Result<std::shared_ptr<component::Component>> CreateLogsReceiver(const LogReceiverType& type, const Context& ctx,
                                                                 const component::CreateSettings& params,
                                                                 const component::ConfigPtr& cfg,
                                                                 consumer::ConsumerPtr<tlog::Logs> next) {
  if (!cfg) return Error::New("no configuration");
  operators::Config input = type.InputConfig(*cfg);
  const BaseConfig& base = type.BaseConfig(*cfg);
  std::vector<operators::BuilderPtr> ops;
  ops.reserve(base.operators.size() + 1);
  if (!input.IsEmpty()) ops.push_back(input.CloneBuilder());
  for (const operators::Config& c : base.operators) {
    if (!c.IsEmpty()) ops.push_back(c.CloneBuilder());
  }

  auto obs = receiverhelper::ObsReport::New({.receiver_id = params.id, .transport = "", .receiver_settings = params});
  if (!obs.ok()) return obs.error();

  auto rcv = std::make_shared<Receiver>();
  rcv->obsrecv_ = std::move(obs).value();
  auto [waits, cancel_waits] = Context::Background().WithCancel();
  rcv->cancel_waits_ = cancel_waits;
  rcv->consumer_ = consumerretry::NewLogs(base.retry_on_failure, params.telemetry.logger, std::move(next),
                                          {.stop = waits});
  rcv->set_ = params.telemetry;
  rcv->losses_ = LossLog::New(params.telemetry.logger);
  rcv->id_ = params.id;
  rcv->build_info_ = params.build_info;
  rcv->storage_id_ = base.storage;
  if (!base.storage) rcv->input_settings_ = InputSettings(*cfg);
  if (const auto* scoped = dynamic_cast<const LogReceiverTypeWithScope*>(&type)) rcv->scope_name_ = scoped->ScopeName();

  // The emitter calls back into the receiver, which owns the emitter
  // through the pipeline, so a plain pointer does.
  Receiver* self = rcv.get();
  helper::ConsumerFunc consume = [self](const Context& ctx, std::vector<entry::EntryPtr> entries) {
    return self->ConsumeEntries(ctx, std::move(entries));
  };
  helper::PlainConsumerFunc consume_plain = [self](const Context& ctx, const helper::PlainBatch& batch) {
    return self->ConsumePlain(ctx, batch);
  };
  if (lumbra::metadata::SynchronousLogEmitterGate().IsEnabled()) {
    rcv->emitter_ = std::make_shared<helper::SynchronousLogEmitter>(params.telemetry, consume, consume_plain);
  } else {
    helper::BatchingOptions bopts;
    if (base.max_batch_size != 0) bopts.max_batch_size = base.max_batch_size;
    if (base.flush_interval.count() > 0) bopts.flush_interval = base.flush_interval;
    rcv->emitter_ = std::make_shared<helper::BatchingLogEmitter>(params.telemetry, consume, bopts, consume_plain);
  }

  const size_t configured_from = input.IsEmpty() ? 0 : 1;
  lumbra::pipeline::Config pcfg{
      .default_output = rcv->emitter_, .operators = std::move(ops), .configured_from = configured_from};
  // An input's lookup of the address it listens on ends with the context.
  auto pipe = lumbra::pipeline::Build(pcfg, params.telemetry, ctx);
  if (!pipe.ok()) return pipe.error();
  rcv->pipe_ = std::move(pipe).value();
  return std::shared_ptr<component::Component>(rcv);
}

}  // namespace

Error ClientPersister::Batch(const Context& ctx, std::vector<operators::Operation>& ops) {
  std::vector<storage::Operation> sops;
  sops.reserve(ops.size());
  for (const operators::Operation& op : ops) {
    sops.push_back({op.key, op.value, static_cast<storage::OpType>(static_cast<int>(op.kind))});
  }
  Error err = client_->Batch(ctx, sops);
  for (size_t i = 0; i < ops.size(); ++i) ops[i].value = std::move(sops[i].value);
  return err;
}

Result<std::shared_ptr<storage::Client>> GetStorageClient(const Context& ctx,
                                                          const std::shared_ptr<component::Host>& host,
                                                          const std::optional<component::ID>& storage_id,
                                                          const component::ID& component_id) {
  if (!storage_id) return storage::NewNopClient();
  component::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  auto it = extensions.find(*storage_id);
  if (it == extensions.end()) return Errorf("storage extension '{}' not found", storage_id->String());
  auto* ext = dynamic_cast<storage::Extension*>(it->second.get());
  if (ext == nullptr) return Errorf("non-storage extension '{}' found", storage_id->String());
  std::string type = component_id.Type().String();
  type.erase(std::remove(type.begin(), type.end(), '_'), type.end());
  component::ID client_id(component::MustNewType(type), component_id.Name());
  return ext->GetClient(ctx, component::Kind::Receiver(), client_id, "");
}

std::shared_ptr<xreceiver::Factory> NewFactory(std::shared_ptr<const LogReceiverType> type,
                                               component::StabilityLevel logs_stability,
                                               const xreceiver::FactoryOptions& opts) {
  xreceiver::FactoryOptions all = opts;
  if (!all.logs.fn) {
    all.logs = {[type](const Context& ctx, const component::CreateSettings& set, component::ConfigPtr cfg,
                       consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<component::Component>> {
                  return CreateLogsReceiver(*type, ctx, set, cfg, std::move(next));
                },
                logs_stability};
  }
  return xreceiver::NewFactory(type->Type(), {[type] { return type->CreateDefaultConfig(); }}, all);
}

}  // namespace quarnel::adapter
