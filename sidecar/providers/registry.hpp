// The outside services, in one table. The generic parts (the job runner's table of runs, the
// journal's check of a record, the settling of what an earlier sidecar left) look a service up here
// and never name one: a new provider is its folder and one entry in Services().
#pragma once

#include <span>
#include <string_view>

#include "sidecar/base/error.hpp"
#include "sidecar/providers/provider.hpp"
#include "sidecar/providers/task_journal.hpp"
#include "sidecar/providers/task_settle.hpp"

namespace sidecar {

struct RemoteService {
  std::string_view name;  // the protocol's "provider", and the journal's
  Result<ProviderResult> (*run)(const Job& job) = nullptr;

  // For a service whose jobs leave remote tasks at the service (null for one that answers at once):
  // whether a record's task and engine are of a form this service's jobs write; what settling a
  // recorded task does (ask the service, then cancel, recover or drop); what settling a create of
  // unknown outcome does (find its task, or log a possible orphan).
  Status (*checkRecord)(const TaskRecord& record) = nullptr;
  SettleVerdict (*settleTask)(const SettleScope& scope, const TaskRecord& record) = nullptr;
  SettleVerdict (*settleCreate)(const SettleScope& scope, const CreateRecord& create) = nullptr;
};

std::span<const RemoteService> Services();
// The service of that exact name; null when there is none.
const RemoteService* FindService(std::string_view name);

}  // namespace sidecar
