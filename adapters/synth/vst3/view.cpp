// The plug-in's editor view. The synth editor library offers its views
// through zs_view_* entries; this build of the library has none, so the
// plug-in offers no view and hosts show their generic parameter editor.
#include "adapters/synth/vst3/plugin.h"

namespace zendri_synth::formats::vst3 {

IPlugView* create_view(Plugin&) { return nullptr; }

}  // namespace zendri_synth::formats::vst3
