// plugin_entry.cpp: the library's one exported symbol, through which hosts
// find its plugin.
#include <vamp-sdk/PluginAdapter.h>
#include <vamp/vamp.h>

#include "tracker_plugin.h"

namespace {
Vamp::PluginAdapter<TrackerPlugin> tracker_adapter;
}

const VampPluginDescriptor *vampGetPluginDescriptor(unsigned int version, unsigned int index) {
    if (version < 1 || index != 0) return nullptr;
    return tracker_adapter.getDescriptor();
}
