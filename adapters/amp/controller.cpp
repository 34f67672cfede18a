/*
 * Links the host, the editor and the processor, using the runtime's table for descriptors and
 * conversions. An editor call enters through a static callback and travels to the processor as a
 * message. The answer comes back through notify into readback_message, which settles a waiting
 * command, replaces the stored readback and refreshes the parameter values. Commands and queries
 * draw their numbers from one counter, so answers can be ordered and matched. One command at a
 * time is awaited in pending_request_, and reply polls until it is settled.
 */
#include "adapters/amp/controller.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "adapters/amp/ids.h"
#include "adapters/amp/state_stream.h"
#include "platform/vst3/strings.h"

namespace zendri::amp::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr std::uint32_t kReadOnlySound = 32;  // readback flag: a newer version's sound, kept unchanged
constexpr std::uint32_t kMaxReplyBytes = 262144;
constexpr char kStateTag[5] = {'Z', 'A', 'U', 'I', 1};

bool has_int(IAttributeList* attributes, const char* key, int64& value) {
    return attributes->getInt(key, value) == kResultOk;
}

int64 int_or(IAttributeList* attributes, const char* key, int64 fallback) {
    int64 value = fallback;
    return has_int(attributes, key, value) ? value : fallback;
}

// The text goes into the JSON unescaped, so callers must pass text without quotes, backslashes or
// control characters.
std::string error_object(const char* text) { return std::string("{\"error\":\"") + text + "\"}"; }

}  // namespace

// ---------------------------------------------------------------- parameter

MappedParameter::MappedParameter(const zendri_amp_api& api, const zendri_amp_parameter& descriptor)
    : api_(api), descriptor_(descriptor) {
    info.id = descriptor.id;
    const char* name = descriptor.name ? descriptor.name : "";
    zendri::vst3::copy_utf16(info.title, 128, std::string_view(name));
    zendri::vst3::copy_utf16(info.shortTitle, 128, std::string_view(name));
    zendri::vst3::copy_utf16(info.units, 128, std::string_view(descriptor.unit ? descriptor.unit : ""));
    info.stepCount = (descriptor.flags & ZENDRI_AMP_PARAMETER_SWITCH) ? 1 : 0;
    // A missing converter or a refused initial value leaves the default at 0. With a linear range
    // of 0 to 10 and an initial value of 2.5, the default is 0.25.
    float initial = 0.0f;
    if (!api_.to_normalized || api_.to_normalized(descriptor.id, descriptor.initial, &initial) != ZENDRI_AMP_OK)
        initial = 0.0f;
    info.defaultNormalizedValue = initial;
    info.unitId = kRootUnitId;
    info.flags = ((descriptor.flags & ZENDRI_AMP_PARAMETER_AUTOMATABLE) ? ParameterInfo::kCanAutomate : 0) |
                 ((descriptor.flags & ZENDRI_AMP_PARAMETER_BYPASS) ? ParameterInfo::kIsBypass : 0);
    valueNormalized = initial;
}

ParamValue MappedParameter::toPlain(ParamValue normalized) const {
    float plain = 0.0f;
    if (!api_.to_plain || api_.to_plain(descriptor_.id, float(normalized), &plain) != ZENDRI_AMP_OK)
        return descriptor_.initial;
    return plain;
}

// A refusal also yields 0, which a caller cannot tell from the bottom of the range; edit asks the
// table directly to see the status.
ParamValue MappedParameter::toNormalized(ParamValue plain) const {
    float normalized = 0.0f;
    if (!api_.to_normalized || api_.to_normalized(descriptor_.id, float(plain), &normalized) != ZENDRI_AMP_OK)
        return 0.0;
    return normalized;
}

namespace {

// "%.6g", with a decimal point whatever the host's locale.
std::string_view plain_text(double plain, char (&text)[64]) {
    // No terminator is written: the view's length marks the end, and the view is valid only while
    // the caller's buffer lives.
    const auto r = std::to_chars(text, text + sizeof text - 1, plain, std::chars_format::general, 6);
    return std::string_view(text, r.ec == std::errc() ? std::size_t(r.ptr - text) : 0);
}

}  // namespace

void MappedParameter::toString(ParamValue normalized, String128 string) const {
    char text[64];
    zendri::vst3::copy_utf16(string, 128, plain_text(toPlain(normalized), text));
}

// A refused text leaves the caller's value alone, because normalized is first written after the
// parse and the range checks have passed.
bool MappedParameter::fromString(const TChar* string, ParamValue& normalized) const {
    if (!string) return false;
    char text[129] = {};
    std::size_t n = 0;
    // A String128 holds 128 units, so reading stops there even without a terminator. Anything
    // beyond ASCII is refused before narrowing could turn it into another character.
    for (; n < 128 && string[n] != 0; ++n) {
        if (string[n] > 0x7F) return false;
        text[n] = char(string[n]);
    }
    // As the C library reads a number: leading blanks and a plus sign allowed.
    const char* begin = text;
    const char* end = text + n;
    while (begin < end && (*begin == ' ' || (*begin >= '\t' && *begin <= '\r'))) ++begin;
    // std::from_chars accepts no plus sign. Skipping it before a minus would let "+-3" pass as -3,
    // so there it stays and the parse fails.
    if (begin < end && *begin == '+' && begin + 1 < end && begin[1] != '-') ++begin;
    double plain = 0.0;
    const auto r = std::from_chars(begin, end, plain);
    // from_chars also parses "inf" and "nan", hence the finite test; the pointer test refuses
    // trailing text such as a unit.
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(plain)) return false;
    // Texts show six significant digits of a float plain value, so the text
    // of a range end may read back just past it (0.1f shows as "0.1", a
    // double below 0.1f): within that rounding it is the range end.
    const double low = descriptor_.minimum, high = descriptor_.maximum, rounding = 5e-6;
    // With a low of 0.1f, about 0.1000000015, the text "0.1" lies about 1.5e-9 below it, within
    // the allowed 5e-7, and becomes low. "0.0999" lies 1e-4 below and is refused. For a low of 0
    // the allowance is 0.
    if (plain < low) {
        if (low - plain > std::fabs(low) * rounding) return false;
        plain = low;
    }
    if (plain > high) {
        if (plain - high > std::fabs(high) * rounding) return false;
        plain = high;
    }
    normalized = toNormalized(plain);
    // The runtime maps in single precision, so the nearest normalized float
    // may show a sixth digit one off the text it was read from; the closest
    // of its few neighbours that shows the text as read keeps text -> value
    // -> text stable.
    char wanted_text[64], shown_text[64];
    const std::string_view wanted = plain_text(plain, wanted_text);
    if (plain_text(toPlain(normalized), shown_text) == wanted) return true;
    // Walks up to four representable floats to each side, nearest first. The limits 2 and -1 just
    // give nextafter a direction. When no candidate shows the wanted text, the runtime's own
    // conversion stands.
    float up = float(normalized), down = up;
    for (int step = 0; step < 4; ++step) {
        up = std::nextafter(up, 2.0f);
        down = std::nextafter(down, -1.0f);
        for (const float candidate : {up, down}) {
            if (candidate < 0.0f || candidate > 1.0f) continue;
            if (plain_text(toPlain(candidate), shown_text) == wanted) {
                normalized = candidate;
                return true;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- controller

Controller::Controller(const Entries& entries) : entries_(entries) {
    readback_.size = sizeof readback_;
    const zendri_amp_get_api_fn get_api = entries_.runtime ? entries_.runtime() : nullptr;
    // A refused request leaves the table zeroed, which initialize recognises by a minor version of
    // 0.
    if (!get_api || get_api(ZENDRI_AMP_API_VERSION, ZENDRI_AMP_API_SIZE, &api_) != ZENDRI_AMP_OK) api_ = {};
}

Controller::~Controller() = default;

FUnknown* Controller::create(void* context) {
    if (!context) return nullptr;
    try {
        // EditController reaches FUnknown through more than one base, so the cast names the path.
        // The new object starts with one reference, which passes to the caller.
        return static_cast<IEditController*>(new Controller(*static_cast<const Entries*>(context)));
    } catch (...) {
        return nullptr;
    }
}

tresult Controller::initialize(FUnknown* context) {
    if (api_.minor == 0) return kNoInterface;  // the runtime refused its table
    const tresult result = EditController::initialize(context);
    if (result != kResultOk) return result;
    try {
        for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
            descriptors_[i].size = sizeof(zendri_amp_parameter);
            api_.parameter(i, &descriptors_[i]);
            // The container takes ownership of the parameter. The descriptors are kept as well,
            // because set_plain_values finds the id for each readback position through them.
            parameters.addParameter(new MappedParameter(api_, descriptors_[i]));
        }
        presets_.clear();
        for (preset_catalog::Preset& preset : preset_catalog::read(entries_.runtime()).presets)
            if (preset.available) presets_.push_back(std::move(preset));
        // A choice needs at least two sounds. Clearing the catalogue leaves load_preset nothing to
        // act on when no list is registered.
        if (presets_.size() < 2) {
            presets_.clear();
            return kResultOk;
        }
        auto* list = new StringListParameter(u"Preset", kProgramListId, nullptr,
                                             ParameterInfo::kIsProgramChange | ParameterInfo::kIsList, kRootUnitId);
        // The entries must keep the order of presets_, which load_preset indexes. Three sounds
        // give a step count of 2.
        for (const preset_catalog::Preset& preset : presets_)
            list->appendString(zendri::vst3::utf8_to_utf16(preset.name).c_str());
        parameters.addParameter(list);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    return kResultOk;
}

tresult Controller::setParamNormalized(ParamID id, ParamValue value) {
    const tresult result = EditController::setParamNormalized(id, value);
    if (result != kResultOk || id != kProgramListId) return result;
    return load_preset(value);
}

tresult Controller::load_preset(ParamValue value) {
    if (presets_.empty()) return kResultOk;
    // The sounds are spread evenly over 0 to 1 and the nearest is taken. With three sounds last is
    // 2: 0.24 gives 0.48 and index 0, while 0.25 gives 0.5, which rounds up to index 1.
    const std::size_t last = presets_.size() - 1;
    const double clamped = std::clamp(value, 0.0, 1.0);
    const std::size_t index = std::min(last, std::size_t(std::round(clamped * double(last))));
    const preset_catalog::Preset& preset = presets_[index];
    const std::string text = preset_catalog::load_command(preset.factory, preset.key);
    if (text.empty()) return kResultFalse;
    // Success means the command was accepted, not that the sound has loaded; later readbacks bring
    // its values.
    return command(this, text.data(), std::uint32_t(text.size())) == ZENDRI_AMP_OK ? kResultOk : kResultFalse;
}

// Takes plain values in descriptor order. The base class call bypasses the override, so no preset
// load can start from here.
void Controller::set_plain_values(const float* values) {
    for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
        const ParamID id = descriptors_[i].id;
        EditController::setParamNormalized(id, plainParamToNormalized(id, values[i]));
    }
}

tresult Controller::setComponentState(IBStream* state) {
    std::vector<char> bytes;
    if (!read_stream(state, bytes) || !api_.inspect_state) return kResultFalse;
    // Decoding into a local record leaves the stored readback and the parameters unchanged when
    // the runtime refuses the state.
    zendri_amp_readback decoded{};
    decoded.size = sizeof decoded;
    if (api_.inspect_state(bytes.data(), std::uint32_t(bytes.size()), &decoded) != ZENDRI_AMP_OK) return kResultFalse;
    readback_ = decoded;
    readback_.size = sizeof readback_;
    set_plain_values(readback_.values);
    readback_valid_ = false;  // decoded values, not what a live instance holds
    // The next live readback sets a new baseline for the request count, so loading a state does
    // not count as an edit.
    requested_seen_ = false;
    return kResultOk;
}

tresult Controller::getState(IBStream* state) {
    return write_stream(state, kStateTag, sizeof kStateTag) ? kResultOk : kResultFalse;
}

tresult Controller::setState(IBStream* state) {
    std::vector<char> bytes;
    if (!read_stream(state, bytes)) return kResultFalse;
    return bytes.size() == sizeof kStateTag && std::memcmp(bytes.data(), kStateTag, sizeof kStateTag) == 0
               ? kResultOk
               : kResultFalse;
}

IPlugView* Controller::createView(FIDString name) {
    if (!name || std::strcmp(name, "editor") != 0) return nullptr;
    try {
        return new View(this);
    } catch (...) {
        return nullptr;
    }
}

tresult Controller::notify(IMessage* message) {
    if (!message || !message->getMessageID()) return kInvalidArgument;
    if (std::strcmp(message->getMessageID(), kReadbackMessage) != 0) return EditController::notify(message);
    IAttributeList* attributes = message->getAttributes();
    if (!attributes) return kResultFalse;
    return readback_message(attributes);
}

tresult Controller::readback_message(IAttributeList* a) {
    const int64 request = int_or(a, "request", 0);
    const int64 is_command = int_or(a, "command", 0);
    const int64 command_request = int_or(a, "command_request", 0);
    // A message without a status counts as busy, which keeps the command waiting instead of ending
    // it.
    const int64 status = int_or(a, "reply_status", ZENDRI_AMP_BUSY);
    const int64 result = int_or(a, "result", 0);
    // Noted before any early return below, since command must learn that the answer arrived even
    // when its readback is bad or out of date.
    if (is_command != 0 && sending_request_ != 0 && request == sending_request_) sending_answered_ = true;

    // This compares the command's number, not the message's own, so the answer to a later query
    // can carry the reply to an earlier command.
    const bool matched = pending_request_ != 0 && command_request == pending_request_;
    if (is_command != 0 && pending_request_ != 0 && request == pending_request_ && result != 0) {
        reply_status_ = std::uint32_t(result);
        pending_request_ = 0;
        reply_text_ = error_object("Command could not be queued; the previous sound is kept");
    }
    if (matched && status != ZENDRI_AMP_BUSY) {
        // The buffer status is the one that brings a finished reply. A missing, oversized or
        // unterminated text leaves the command pending, so a later answer can still deliver it.
        if (status == ZENDRI_AMP_BUFFER) {
            const void* json = nullptr;
            uint32 size = 0;
            if (a->getBinary("json", json, size) == kResultOk && json && size >= 1 && size <= kMaxReplyBytes &&
                static_cast<const char*>(json)[size - 1] == 0) {
                reply_text_.assign(static_cast<const char*>(json), size - 1);
                reply_status_ = ZENDRI_AMP_OK;
                pending_request_ = 0;
            }
        } else {
            reply_status_ = std::uint32_t(status);
            reply_text_ = error_object("Command could not be queued");
            pending_request_ = 0;
        }
    }

    // Command replies are settled above this check, so an answer too old for its values can still
    // end a wait.
    if (request < last_readback_request_) return kResultOk;  // an older answer
    // Stored before the values are checked, so a broken message also makes those before it out of
    // date.
    last_readback_request_ = request;

    int64 readback_status = 1;
    if (!has_int(a, "readback", readback_status) || readback_status != 0) {
        readback_valid_ = false;
        return kResultFalse;
    }

    // Filled completely before it replaces readback_, so a missing field or a non-finite value
    // cannot leave a half-updated record.
    zendri_amp_readback next{};
    next.size = sizeof next;
    struct Field {
        const char* key;
        int64 value;
    };
    // The assignments below pick entries by position, so the two must change together.
    Field fields[] = {{"availability", 0}, {"latency", 0},    {"flags", 0}, {"requested", 0},
                      {"applied", 0},      {"settled", 0},    {"generation", 0}, {"drain", 0},
                      {"automation", 0},   {"gestures", 0}};
    for (Field& f : fields)
        if (!has_int(a, f.key, f.value)) return kResultFalse;
    next.availability = std::uint32_t(fields[0].value);
    next.latency_frames = std::uint32_t(fields[1].value);
    next.flags = std::uint32_t(fields[2].value);
    next.requested = std::uint64_t(fields[3].value);
    next.applied = std::uint64_t(fields[4].value);
    next.settled = std::uint64_t(fields[5].value);
    next.parameter_generation = std::uint64_t(fields[6].value);
    next.drain_frames = std::uint32_t(fields[7].value);
    next.automation_mask = std::uint32_t(fields[8].value);
    next.gesture_mask = std::uint32_t(fields[9].value);
    char key[16];
    for (unsigned i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
        std::snprintf(key, sizeof key, "p%u", i);
        double value = 0.0;
        if (a->getFloat(key, value) != kResultOk || !std::isfinite(value)) return kResultFalse;
        next.values[i] = float(value);
    }
    for (unsigned c = 0; c < 2; ++c) {
        double value = 0.0;
        std::snprintf(key, sizeof key, "input%u", c);
        // Peaks are optional: an absent one stays 0 and does not spoil the readback.
        if (a->getFloat(key, value) == kResultOk) next.input_peak[c] = float(value);
        value = 0.0;
        std::snprintf(key, sizeof key, "output%u", c);
        if (a->getFloat(key, value) == kResultOk) next.output_peak[c] = float(value);
    }

    // Must be compared before readback_ is replaced. Without a valid earlier readback there is
    // nothing to compare, so no restart is asked for.
    const bool applied_changed = readback_valid_ && readback_.applied != next.applied;
    // The first count seen, or one that went backwards, becomes the baseline without marking the
    // project dirty. After a baseline of 5, a count of 6 marks it. The baseline is at least 1, so
    // a rise from 0 to 1 passes unmarked.
    if (!requested_seen_ || next.requested < last_requested_) {
        last_requested_ = std::max<std::uint64_t>(next.requested, 1);
        requested_seen_ = true;
    }
    if (next.requested > last_requested_) {
        last_requested_ = next.requested;
        if (componentHandler2) componentHandler2->setDirty(true);
    }
    readback_ = next;
    readback_valid_ = true;
    set_plain_values(readback_.values);
    // The host re-reads the values in response, so the parameters must already hold them.
    if (applied_changed && componentHandler) componentHandler->restartComponent(kParamValuesChanged);
    return kResultOk;
}

// ---------------------------------------------------------------- editor client

std::int32_t Controller::edit(void* context, std::uint32_t id, float value, std::uint32_t phase,
                              std::uint64_t gesture) {
    auto& c = *static_cast<Controller*>(context);
    // The flag counts even while readback_valid_ is false, so a state decoded by setComponentState
    // can refuse edits too.
    if (c.readback_.flags & kReadOnlySound) return ZENDRI_AMP_REFUSED;
    float normalized = 0.0f;
    if (!c.api_.to_normalized || c.api_.to_normalized(id, value, &normalized) != ZENDRI_AMP_OK)
        return ZENDRI_AMP_INVALID_ARGUMENT;
    IPtr<IMessage> message(c.allocateMessage(), false);
    if (!message || !message->getAttributes()) return ZENDRI_AMP_BUSY;
    message->setMessageID(kEditMessage);
    IAttributeList* a = message->getAttributes();
    a->setInt("id", id);
    a->setInt("kind", phase);
    a->setInt("gesture", int64(gesture));
    a->setFloat("value", value);
    // The processor is asked first: when the send fails, the host hears nothing and records no
    // value that was not taken.
    if (c.sendMessage(message.get()) != kResultOk) return ZENDRI_AMP_BUSY;
    switch (phase) {
    case 0:
        c.EditController::setParamNormalized(id, normalized);
        c.performEdit(id, normalized);
        break;
    case 1:
        c.beginEdit(id);
        break;
    // An end (2) and a cancel (3) both close the gesture for the host.
    default:
        c.endEdit(id);
        break;
    }
    return ZENDRI_AMP_OK;
}

std::int32_t Controller::read(void* context, zendri_amp_readback* readback) {
    auto& c = *static_cast<Controller*>(context);
    IPtr<IMessage> message(c.allocateMessage(), false);
    if (message && message->getAttributes()) {
        message->setMessageID(kQueryMessage);
        message->getAttributes()->setInt("request", ++c.request_counter_);
        c.sendMessage(message.get());
    }
    // The query has gone out by now, so even a call with too small a record can bring new state
    // in.
    if (!readback || readback->size < sizeof(zendri_amp_readback)) return ZENDRI_AMP_VERSION_MISMATCH;
    if (!c.readback_valid_) return ZENDRI_AMP_BUSY;
    std::memcpy(readback, &c.readback_, sizeof(zendri_amp_readback));
    return ZENDRI_AMP_OK;
}

std::int32_t Controller::command(void* context, const char* text, std::uint32_t length) {
    auto& c = *static_cast<Controller*>(context);
    if (!text || length < 1 || length > ZENDRI_AMP_MAX_COMMAND_BYTES) return ZENDRI_AMP_INVALID_ARGUMENT;
    // Kept so that a failed or refused command can put back the wait for an earlier one.
    const std::int64_t remembered_request = c.pending_request_;
    const std::uint32_t remembered_status = c.reply_status_;
    IPtr<IMessage> message(c.allocateMessage(), false);
    if (!message || !message->getAttributes()) return ZENDRI_AMP_BUSY;
    message->setMessageID(kCommandMessage);
    const std::int64_t request = ++c.request_counter_;
    message->getAttributes()->setBinary("json", text, length);
    message->getAttributes()->setInt("request", request);
    // Set before the send, since the answer can arrive inside sendMessage and readback_message
    // must then find the request.
    c.pending_request_ = request;
    c.reply_status_ = ZENDRI_AMP_BUSY;
    c.sending_request_ = request;
    c.sending_answered_ = false;
    const tresult sent = c.sendMessage(message.get());
    const bool answered = c.sending_answered_;
    c.sending_request_ = 0;
    c.sending_answered_ = false;
    // A send reported as failed after the processor answered (its readback
    // failed, say) still queued the command: retrying would run it twice.
    if (sent != kResultOk && !answered) {
        c.pending_request_ = remembered_request;
        c.reply_status_ = remembered_status;
        return ZENDRI_AMP_BUSY;
    }
    // The processor answered during the send and refused. The earlier wait is restored, while
    // reply_text_ keeps the error for reply to hand out.
    if (c.pending_request_ == 0 && c.reply_status_ != ZENDRI_AMP_OK) {
        const std::uint32_t status = c.reply_status_;
        c.pending_request_ = remembered_request;
        c.reply_status_ = remembered_status;
        return std::int32_t(status);
    }
    return ZENDRI_AMP_OK;
}

std::int32_t Controller::reply(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* length) {
    auto& c = *static_cast<Controller*>(context);
    if (!length) return ZENDRI_AMP_INVALID_ARGUMENT;
    // Each poll sends a query whose answer may carry the awaited reply; until one does, the caller
    // hears busy and asks again.
    if (c.pending_request_ != 0) {
        zendri_amp_readback scratch{};
        scratch.size = sizeof scratch;
        read(context, &scratch);
        if (c.pending_request_ != 0) return ZENDRI_AMP_BUSY;
    }
    *length = std::uint32_t(c.reply_text_.size() + 1);
    // The length includes the terminator and is written before this check, so a caller can learn
    // the size without a buffer: 13 characters need 14 bytes.
    if (!buffer || capacity < *length) return ZENDRI_AMP_BUFFER;
    std::memcpy(buffer, c.reply_text_.c_str(), *length);
    return ZENDRI_AMP_OK;
}

}  // namespace zendri::amp::vst3
