// The operator contract of the log pipeline framework, the process-wide
// registry of operator types and the scoped persister.
//
// An operator accepts entries (`Process`, `ProcessBatch`) and/or passes
// them on to its outputs. Entries are handed over by unique pointer: the
// receiver owns them from the call on. The pipeline owns every operator;
// outputs are referred to by plain pointers into it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "lumbra/entry/entry.h"

namespace quarnel::operators {

// One storage operation of Batch; a get's value is filled in.
struct Operation {
  enum class Kind : int { Get = 0, Set = 1, Delete = 2 };
  std::string key;
  std::string value;
  Kind kind = Kind::Get;
};

// Key-value persistence for one operator.
class Persister {
 public:
  virtual ~Persister() = default;
  virtual Error Batch(const Context& ctx, std::vector<Operation>& ops) = 0;
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Error Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
};

class Operator;
using OperatorPtr = std::shared_ptr<Operator>;

class Operator {
 public:
  virtual ~Operator() = default;
  virtual bool CanOutput() const = 0;
  virtual bool CanProcess() const = 0;
  virtual std::vector<std::string> GetOutputIDs() const = 0;
  virtual std::string ID() const = 0;
  virtual const quarnel::Logger& Logger() const = 0;
  virtual std::vector<Operator*> Outputs() const = 0;
  virtual Error Process(const Context& ctx, entry::EntryPtr e) = 0;
  virtual Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) = 0;
  virtual void SetOutputIDs(std::vector<std::string> ids) = 0;
  // Resolves the output ids against every operator of the pipeline.
  virtual Error SetOutputs(const std::vector<OperatorPtr>& all) = 0;
  virtual Error Start(Persister* persister) = 0;
  virtual Error Stop() = 0;
  virtual std::string Type() const = 0;
};

// An operator configuration.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual Result<OperatorPtr> Build(const component::TelemetrySettings& settings) const = 0;
  virtual std::string ID() const = 0;
  virtual void SetID(std::string id) = 0;
  virtual std::string Type() const = 0;
};

using BuilderPtr = std::unique_ptr<Builder>;
using Constructor = std::function<BuilderPtr()>;

class Registry {
 public:
  // Stores the constructor under the type name, replacing an earlier one.
  void Register(std::string type, Constructor ctor);
  // The constructor of the type, or nullptr.
  const Constructor* Lookup(std::string_view type) const;

 private:
  std::map<std::string, Constructor, std::less<>> types_;
};

// The process-wide registry, filled during start-up and only read later.
Registry& DefaultRegistry();
void Register(std::string type, Constructor ctor);

// A persister whose keys are "<scope>.<key>" in the wrapped one.
class ScopedPersister final : public Persister {
 public:
  ScopedPersister(std::string scope, Persister* inner) : scope_(std::move(scope)), inner_(inner) {}
  Error Batch(const Context& ctx, std::vector<Operation>& ops) override;
  Error Delete(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;

 private:
  std::string Key(std::string_view key) const;
  std::string scope_;
  Persister* inner_;
};

std::unique_ptr<Persister> NewScopedPersister(std::string scope, Persister* inner);

}  // namespace quarnel::operators
