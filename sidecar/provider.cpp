#include "sidecar/provider.hpp"

namespace sidecar {

ProviderTable DefaultProviders() {
  ProviderTable table;
  return table;
}

}  // namespace sidecar
