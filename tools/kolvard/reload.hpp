// The configuration lock: requests hold it shared while they run, a reload
// takes it alone, so no request sees a half-loaded configuration.
#pragma once

#include <shared_mutex>

namespace kolvard {

std::shared_mutex &config_lock();

} // namespace kolvard
