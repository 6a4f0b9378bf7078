#include "sidecar/providers/provider.hpp"

#include "sidecar/providers/freepik/freepik.hpp"
#include "sidecar/providers/gemini/gemini.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace sidecar {

ProviderTable DefaultProviders() {
  ProviderTable table;
  table.emplace("freepik", runFreepikGeneration);
  table.emplace("gemini", runGeminiGeneration);
  table.emplace("replicate", runReplicateGeneration);
  return table;
}

}  // namespace sidecar
