#pragma once
// The plug-in node's editor callbacks as the host's Python gives them.
#include <optional>

#include "engine/bindings/signature_types.h"

namespace zendri {
class PluginNode;
}

namespace zendri::module {

// None forgets the callback.
void plugin_node_set_editor_resize_callback(PluginNode& node, std::optional<bindings::Callback<bool(int, int)>> callback);
void plugin_node_set_editor_visibility_callback(PluginNode& node, std::optional<bindings::Callback<void(bool)>> callback);
void plugin_node_set_editor_closed_callback(PluginNode& node, std::optional<bindings::Callback<void()>> callback);

}  // namespace zendri::module
