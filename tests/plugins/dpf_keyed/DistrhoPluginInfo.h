// Build settings of the keyed test plug-in (a key input and an editor) made
// with the third-party framework.
#ifndef ZENDRI_DPF_KEYED_INFO_H
#define ZENDRI_DPF_KEYED_INFO_H

#define DISTRHO_PLUGIN_BRAND "ZendriTest"
#define DISTRHO_PLUGIN_NAME "Zendri DPF Keyed"
#define DISTRHO_PLUGIN_URI "urn:zendri:test:dpf-keyed"
#define DISTRHO_PLUGIN_CLAP_ID "studio.zendri.test.dpf-keyed"

#define DISTRHO_PLUGIN_HAS_UI 1
#define DISTRHO_UI_USE_OPENGL 1
#define DISTRHO_UI_DEFAULT_WIDTH 320
#define DISTRHO_UI_DEFAULT_HEIGHT 200
#define DISTRHO_UI_USER_RESIZABLE 1
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_NUM_INPUTS 4
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Dynamics"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "stereo"

#endif
