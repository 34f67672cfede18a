// Build settings of the long-tail delay test plug-in made with the
// third-party framework.
#ifndef ZENDRI_DPF_DELAY_INFO_H
#define ZENDRI_DPF_DELAY_INFO_H

#define DISTRHO_PLUGIN_BRAND "ZendriTest"
#define DISTRHO_PLUGIN_NAME "Zendri DPF Delay"
#define DISTRHO_PLUGIN_URI "urn:zendri:test:dpf-delay"
#define DISTRHO_PLUGIN_CLAP_ID "studio.zendri.test.dpf-delay"

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Delay"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "stereo"
// Reported as the plug-in's tail by the mended framework copy: the echo
// comes 0.75 s after its input and the tail covers it with room to spare.
#define DISTRHO_PLUGIN_TAIL_SECONDS 1.5

#endif
