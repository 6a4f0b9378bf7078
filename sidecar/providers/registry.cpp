/*
 * Holds the constant table that maps provider names to their functions, and serves it whole, by
 * name, or as the job runner's name-to-run table.
 */
#include "sidecar/providers/registry.hpp"

#include <array>

#include "sidecar/providers/freepik/freepik.hpp"
#include "sidecar/providers/gemini/gemini.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace sidecar {
namespace {

// The lambdas fit `run`'s one-argument pointer type, which RunReplicateGeneration with its
// defaulted options does not. Gemini leaves the record and settle pointers null, so test them
// before calling.
constexpr std::array kServices{
    RemoteService{.name = "freepik",
                  .run = [](const Job& job) { return RunFreepikGeneration(job); },
                  .checkRecord = CheckFreepikRecord,
                  .settleTask = SettleFreepikTask,
                  .settleCreate = SettleFreepikCreate},
    RemoteService{.name = "gemini", .run = [](const Job& job) { return RunGeminiGeneration(job); }},
    RemoteService{.name = "replicate",
                  .run = [](const Job& job) { return RunReplicateGeneration(job); },
                  .checkRecord = CheckReplicateRecord,
                  .settleTask = SettleReplicateTask,
                  .settleCreate = SettleReplicateCreate},
};

}  // namespace

std::span<const RemoteService> Services() { return kServices; }

// The pointer refers into the static table, so it stays valid and must not be freed.
const RemoteService* FindService(std::string_view name) {
  for (const RemoteService& s : kServices)
    if (s.name == name) return &s;
  return nullptr;
}

ProviderTable DefaultProviders() {
  ProviderTable table;
  for (const RemoteService& s : kServices) table.emplace(s.name, s.run);
  return table;
}

}  // namespace sidecar
