#include "sidecar/provider.hpp"

#include "sidecar/gemini.hpp"

namespace sidecar {

ProviderTable DefaultProviders() {
  ProviderTable table;
  table.emplace("gemini", runGeminiGeneration);
  return table;
}

}  // namespace sidecar
