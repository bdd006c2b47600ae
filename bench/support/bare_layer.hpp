// "bare": the least a layer stacked in a chain can do with a request that
// carries no timewarp stamp: test the stamp and hand the request to the
// next layer. Stacked on noop, it shows what any such layer costs, which is
// the bound the module's own pass-through is measured against. Requests
// with a stamp fail with ENOSYS.
#pragma once

namespace bench {

// Registers the layer as "bare" (once per process).
void register_bare_layer();

} // namespace bench
