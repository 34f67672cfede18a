// CLAP preset discovery: the factory a plug-in bundle offers, its providers,
// the host's indexer and metadata receiver. Binary compatible with the
// published interface; the factory is found under the identifiers in
// extensions.h.
#pragma once

#include "platform/clap/extensions.h"

extern "C" {

// Lets a host list a bundle's presets without creating the plug-in. The host walks the factory's
// descriptors and passes its indexer to create, which returns a provider. The provider's init must
// come first and declares file types, locations and sound packs through the indexer. The host then
// calls get_metadata for what it finds at those locations, and the provider answers through the
// receiver, one begin_preset per preset followed by that preset's details. The provider's destroy
// ends the exchange.
typedef std::uint64_t clap_timestamp;  // seconds since 1970-01-01 UTC
// Zero is also the first second of 1970, so that one moment cannot be reported as a known time.
inline constexpr clap_timestamp CLAP_TIMESTAMP_UNKNOWN = 0;

// The bits combine, so demo content that ships from the factory is 1 + 4 = 5. Locations, sound
// packs and single presets share this set.
enum : std::uint32_t {
    CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT = 1u << 0,
    CLAP_PRESET_DISCOVERY_IS_USER_CONTENT = 1u << 1,
    CLAP_PRESET_DISCOVERY_IS_DEMO_CONTENT = 1u << 2,
    CLAP_PRESET_DISCOVERY_IS_FAVORITE = 1u << 3,
};

// A plug-in named across formats: the format ("clap", "vst3", ...) and its id there.
struct clap_universal_plugin_id {
    const char* abi;
    const char* id;
};

// The host's side of get_metadata. The details belong to the preset opened by the latest
// begin_preset, so calling them out of order would describe the wrong one. The receiver goes back
// as the first argument of each call, which is how the host reaches its receiver_data.
struct clap_preset_discovery_metadata_receiver {
    void* receiver_data;
    void (*on_error)(const clap_preset_discovery_metadata_receiver* receiver, std::int32_t os_error,
                     const char* error_message);
    // False tells the provider to stop reporting. load_key is what
    // clap_plugin_preset_load::from_location later needs to find this preset inside its container.
    bool (*begin_preset)(const clap_preset_discovery_metadata_receiver* receiver, const char* name,
                         const char* load_key);
    void (*add_plugin_id)(const clap_preset_discovery_metadata_receiver* receiver,
                          const clap_universal_plugin_id* plugin_id);
    void (*set_soundpack_id)(const clap_preset_discovery_metadata_receiver* receiver, const char* soundpack_id);
    void (*set_flags)(const clap_preset_discovery_metadata_receiver* receiver, std::uint32_t flags);
    void (*add_creator)(const clap_preset_discovery_metadata_receiver* receiver, const char* creator);
    void (*set_description)(const clap_preset_discovery_metadata_receiver* receiver, const char* description);
    // A time that is not known is passed as CLAP_TIMESTAMP_UNKNOWN.
    void (*set_timestamps)(const clap_preset_discovery_metadata_receiver* receiver, clap_timestamp creation_time,
                           clap_timestamp modification_time);
    void (*add_feature)(const clap_preset_discovery_metadata_receiver* receiver, const char* feature);
    void (*add_extra_info)(const clap_preset_discovery_metadata_receiver* receiver, const char* key,
                           const char* value);
};

// file_extension is written without the dot, as in "wav"; null matches every file.
struct clap_preset_discovery_filetype {
    const char* name;
    const char* description;
    const char* file_extension;
};

struct clap_preset_discovery_location {
    std::uint32_t flags;
    const char* name;
    std::uint32_t kind;    // CLAP_PRESET_DISCOVERY_LOCATION_FILE or _PLUGIN
    const char* location;  // a path for files; null for the plug-in itself
};

struct clap_preset_discovery_soundpack {
    std::uint32_t flags;
    const char* id;
    const char* name;
    const char* description;
    const char* homepage_url;
    const char* vendor;
    const char* image_path;
    clap_timestamp release_timestamp;
};

struct clap_preset_discovery_provider_descriptor {
    clap_version clap_version;
    const char* id;
    const char* name;
    const char* vendor;
};

struct clap_preset_discovery_provider {
    const clap_preset_discovery_provider_descriptor* desc;
    void* provider_data;
    // The provider makes its declarations to the indexer during this call. When it returns false,
    // the provider is of no use except to be destroyed.
    bool (*init)(const clap_preset_discovery_provider* provider);
    void (*destroy)(const clap_preset_discovery_provider* provider);
    bool (*get_metadata)(const clap_preset_discovery_provider* provider, std::uint32_t location_kind,
                         const char* location, const clap_preset_discovery_metadata_receiver* metadata_receiver);
    const void* (*get_extension)(const clap_preset_discovery_provider* provider, const char* extension_id);
};

// The host's side, handed to clap_preset_discovery_factory::create. The provider keeps the pointer
// for use in init, so the record has to outlive the provider.
struct clap_preset_discovery_indexer {
    clap_version clap_version;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    void* indexer_data;
    bool (*declare_filetype)(const clap_preset_discovery_indexer* indexer,
                             const clap_preset_discovery_filetype* filetype);
    bool (*declare_location)(const clap_preset_discovery_indexer* indexer,
                             const clap_preset_discovery_location* location);
    bool (*declare_soundpack)(const clap_preset_discovery_indexer* indexer,
                              const clap_preset_discovery_soundpack* soundpack);
    const void* (*get_extension)(const clap_preset_discovery_indexer* indexer, const char* extension_id);
};

struct clap_preset_discovery_factory {
    std::uint32_t (*count)(const clap_preset_discovery_factory* factory);
    const clap_preset_discovery_provider_descriptor* (*get_descriptor)(const clap_preset_discovery_factory* factory,
                                                                      std::uint32_t index);
    // Takes the id from a descriptor, not an index, and returns null on failure. The caller owns
    // the provider and gives it back through its destroy.
    const clap_preset_discovery_provider* (*create)(const clap_preset_discovery_factory* factory,
                                                    const clap_preset_discovery_indexer* indexer,
                                                    const char* provider_id);
};

}  // extern "C"

static_assert(sizeof(clap_universal_plugin_id) == 16);
static_assert(sizeof(clap_preset_discovery_metadata_receiver) == 88);
static_assert(sizeof(clap_preset_discovery_filetype) == 24);
// Each 4-byte number stands before an 8-byte pointer and is padded to 8: flags at 0, name at 8,
// kind at 16, location at 24.
static_assert(sizeof(clap_preset_discovery_location) == 32 && offsetof(clap_preset_discovery_location, kind) == 16);
static_assert(sizeof(clap_preset_discovery_soundpack) == 64);
static_assert(sizeof(clap_preset_discovery_provider_descriptor) == 40);
static_assert(sizeof(clap_preset_discovery_provider) == 48);
// The version is padded to 16 bytes, and five pointers of 8 bytes bring declare_filetype to 56.
// Four function pointers then end the record at 88.
static_assert(sizeof(clap_preset_discovery_indexer) == 88 && offsetof(clap_preset_discovery_indexer, declare_filetype) == 56);
static_assert(sizeof(clap_preset_discovery_factory) == 24);
