// "noop": a bottom layer whose operations return at once, so that a layer
// stacked on it shows its own cost and nothing else. stat succeeds with a
// zeroed status, openat hands out descriptor 3, close succeeds.
#pragma once

namespace bench {

// Registers the layer as "noop" (once per process).
void register_noop_layer();

} // namespace bench
