/*
 * Ties each provider name to the function that runs its generation.
 */
#include "sidecar/provider.hpp"

#include "sidecar/freepik.hpp"
#include "sidecar/gemini.hpp"
#include "sidecar/replicate.hpp"

namespace sidecar {

// Every call builds a fresh table, which the caller owns.
ProviderTable DefaultProviders() {
  ProviderTable table;
  table.emplace("freepik", runFreepikGeneration);
  table.emplace("gemini", runGeminiGeneration);
  table.emplace("replicate", runReplicateGeneration);
  return table;
}

}  // namespace sidecar
