// Build settings of the gain test plug-in made with the third-party framework.
#ifndef ZENDRI_DPF_GAIN_INFO_H
#define ZENDRI_DPF_GAIN_INFO_H

#define DISTRHO_PLUGIN_BRAND "ZendriTest"
#define DISTRHO_PLUGIN_NAME "Zendri DPF Gain"
#define DISTRHO_PLUGIN_URI "urn:zendri:test:dpf-gain"
#define DISTRHO_PLUGIN_CLAP_ID "studio.zendri.test.dpf-gain"

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_WANT_LATENCY 1
#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Dynamics"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "stereo"
// The CLAP form saves parameter values only through the state extension.
#define DISTRHO_PLUGIN_WANT_STATE 1

#endif
