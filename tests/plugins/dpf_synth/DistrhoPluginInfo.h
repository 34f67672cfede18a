// Build settings of the instrument test plug-in made with the third-party framework.
#ifndef ZENDRI_DPF_SYNTH_INFO_H
#define ZENDRI_DPF_SYNTH_INFO_H

#define DISTRHO_PLUGIN_BRAND "ZendriTest"
#define DISTRHO_PLUGIN_NAME "Zendri DPF Synth"
#define DISTRHO_PLUGIN_URI "urn:zendri:test:dpf-synth"
#define DISTRHO_PLUGIN_CLAP_ID "studio.zendri.test.dpf-synth"

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 1
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 1
#define DISTRHO_PLUGIN_NUM_INPUTS 0
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Instrument|Synth"

#endif
