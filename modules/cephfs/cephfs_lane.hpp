// The cephfs layer's requests run on its mount's lane (modules/lane): the
// worker keeps the mount alive, and every libcephfs call is made through
// blocking(), on memory of the worker's own.
#pragma once

#include "lane.hpp"

namespace kolvar::cephfs {

using lane::Abandoned;
using lane::blocking;
using lane::Lane;
using lane::quiet_thread;
using lane::Window;

} // namespace kolvar::cephfs
