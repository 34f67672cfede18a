/*
 * Runs the compressor's control half: value conversion and text for its parameters, preset choice,
 * and the link between editor and processor. Commands and presets leave as messages; frames come
 * back through notify, inside the sending call or later, so a caller gets the result of the latest
 * frame held. An edit that changes the sound stays open until a frame without the pending mark
 * arrives, and its changed values are then reported to the host. While it is open, further edits
 * are refused as busy and polls are scheduled to fetch the reply.
 */
#include "compressor/vst3/controller.h"

#include <cmath>
#include <cstring>

#include "compressor/editor/main_queue.h"
#include "compressor/presets.h"
#include "compressor/vst3/common.h"
#include "compressor/vst3/editor_view.h"
#include "platform/vst3/strings.h"

namespace zendri::compressor::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// A String128 holds 128 units, so this leaves one for the terminator.
constexpr std::size_t kTextUnits = 127;

// Each byte widened to one UTF-16 unit, at most 127, then a terminator.
void widen(std::string_view text, TChar* out) {
  std::size_t n = 0;
  for (; n < text.size() && n < kTextUnits; ++n) out[n] = static_cast<unsigned char>(text[n]);
  out[n] = 0;
}

// A preset name as a list entry: at most 127 units, no surrogate pair split.
std::u16string list_name(const std::string& name) {
  try {
    std::u16string u = zendri::vst3::utf8_to_utf16(name);
    // A unit from 0xD800 to 0xDBFF is the first half of a pair. If it is the 127th, its partner
    // would be cut off, so the name ends at 126 units instead.
    if (u.size() > kTextUnits) u.resize(u[kTextUnits - 1] >= 0xD800 && u[kTextUnits - 1] <= 0xDBFF ? kTextUnits - 1 : kTextUnits);
    return u;
  } catch (...) {
    // Text that cannot be converted still gets an entry: each byte above 127 becomes a question
    // mark, so a two-byte character shows as two.
    std::u16string u;
    for (unsigned char c : name) u.push_back(c < 0x80 ? c : u'?');
    return u.substr(0, kTextUnits);
  }
}

editor::Command poll_command() { return editor::Command::of(editor::Command::kPoll); }

}  // namespace

// ---- CatalogueParameter

CatalogueParameter::CatalogueParameter(const Descriptor& d) : id_(d.id) {
  info.id = d.id;
  widen(d.name, info.title);
  info.shortTitle[0] = 0;
  widen(d.unit, info.units);
  // A step count of 0 means continuous to the host; a stepped range from 0 to 1 gives 1, a switch.
  info.stepCount = d.stepped ? static_cast<int32>(d.maximum - d.minimum) : 0;
  double normalized = 0;
  normalize(d.id, d.default_value, normalized);
  info.defaultNormalizedValue = normalized;
  info.unitId = kRootUnitId;
  info.flags = ParameterInfo::kCanAutomate | (d.id == param::bypass ? ParameterInfo::kIsBypass : 0);
  valueNormalized = normalized;
}

void CatalogueParameter::toString(ParamValue normalized, String128 string) const {
  double plain = 0;
  // A value that cannot be converted is shown as the text for 0; a failed format gives an empty
  // string.
  if (plain_value(id_, normalized, plain) != 0) plain = 0;
  std::string text;
  try {
    if (format_value(id_, plain, text) != 0) text.clear();
  } catch (...) {
    text.clear();
  }
  widen(text, string);
}

bool CatalogueParameter::fromString(const TChar* string, ParamValue& normalized) const {
  if (string == nullptr) return false;
  std::string text;
  for (std::size_t i = 0; string[i] != 0; ++i) {
    // Narrowing to char is exact only for ASCII, so other units are refused, as is text longer
    // than 511 units.
    if (string[i] > 127 || i + 1 >= 512) return false;
    text.push_back(static_cast<char>(string[i]));
  }
  double plain = 0, n = 0;
  if (parse_value(id_, text, plain) != 0 || normalize(id_, plain, n) != 0) return false;
  // Texts show a plain value in full; the mapping to a normalised value and
  // back may land an ulp or two away, which would show other last digits.
  // The nearest normalised value that shows the parsed value's own text wins.
  std::string wanted, shown;
  auto shows_wanted = [&](double candidate) {
    double back = 0;
    return plain_value(id_, candidate, back) == 0 && format_value(id_, back, shown) == 0 && shown == wanted;
  };
  try {
    if (format_value(id_, plain, wanted) == 0 && !shows_wanted(n)) {
      double up = n, down = n;
      // Searches outward up to four representable values each way, trying the upper one first and
      // skipping those outside 0 to 1. With n at 1.0, only the lower ones are tried. If none
      // matches, n stays as it was.
      for (int step = 0; step < 4; ++step) {
        up = std::nextafter(up, 2.0);
        down = std::nextafter(down, -1.0);
        if (up <= 1.0 && shows_wanted(up)) {
          n = up;
          break;
        }
        if (down >= 0.0 && shows_wanted(down)) {
          n = down;
          break;
        }
      }
    }
  } catch (...) {
  }
  normalized = n;
  return true;
}

ParamValue CatalogueParameter::toPlain(ParamValue normalized) const {
  double plain = 0;
  return plain_value(id_, normalized, plain) == 0 ? plain : 0;
}

ParamValue CatalogueParameter::toNormalized(ParamValue plain) const {
  double n = 0;
  return normalize(id_, plain, n) == 0 ? n : 0;
}

// ---- Controller

Controller::Controller() : completion_(std::make_shared<Completion>(Completion{this})), frame_(editor::Frame::initial()) {}

// Scheduled polls hold only a weak pointer to this object, so one that runs after destruction
// finds it expired and returns.
Controller::~Controller() { completion_.reset(); }

FUnknown* Controller::create(void*) {
  try {
    return static_cast<IEditController*>(new Controller());
  } catch (...) {
    return nullptr;
  }
}

tresult Controller::initialize(FUnknown* context) {
  try {
    const tresult r = EditController::initialize(context);
    if (r != kResultOk) return r;
    for (const Descriptor& d : descriptors()) parameters.addParameter(new CatalogueParameter(d));
    presets_ = format::host_presets();
    auto* list = new StringListParameter(u"Preset", kPresetParameter, nullptr,
                                         ParameterInfo::kIsProgramChange | ParameterInfo::kIsList, kRootUnitId);
    parameters.addParameter(list);
    // Entries are appended in the order of presets_, because program_change uses the list index
    // directly as an index into it.
    for (const format::HostPreset& p : presets_) list->appendString(list_name(p.name).c_str());
    return kResultOk;
  } catch (...) {
    return kResultFalse;
  }
}

// Ids start at 1 and the array at 0, so id 3 reads values[2]. Calling the base setter only stores
// the values: it starts no program change and reports no edit to the host.
void Controller::mirror(const Values& values) {
  for (compressor::Parameter id = 1; id <= parameter_count; ++id) {
    double n = 0;
    if (normalize(id, values[id - 1], n) == 0) EditController::setParamNormalized(id, n);
  }
}

tresult Controller::setComponentState(IBStream* state) {
  try {
    std::vector<std::uint8_t> bytes;
    SoundState sound;
    // The whole state is decoded before anything is mirrored, so a bad stream leaves the
    // parameters untouched.
    if (!read_stream(state, bytes) || decode_state(bytes, sound) != 0) return kResultFalse;
    mirror(sound.values);
    return kResultOk;
  } catch (...) {
    return kResultFalse;
  }
}

tresult Controller::setParamNormalized(ParamID id, ParamValue value) {
  if (id == kPresetParameter) return program_change(value);
  return EditController::setParamNormalized(id, value);
}

tresult Controller::program_change(ParamValue value) {
  try {
    Vst::Parameter* list = getParameterObject(kPresetParameter);
    // The finite check must come before the clamp: NaN passes through clamp unchanged, and
    // converting it to an index would be undefined.
    if (list == nullptr || !std::isfinite(value) || presets_.empty()) return kResultFalse;
    value = std::clamp(value, 0.0, 1.0);
    std::size_t index = static_cast<std::size_t>(list->toPlain(value));
    index = std::min(index, presets_.size() - 1);
    const format::HostPreset& preset = presets_[index];
    SoundState sound;
    std::vector<std::uint8_t> bytes;
    // A value of 0 or more indexes the built-in presets, and that number is enough for the
    // processor. A negative one marks a preset file, which is read and encoded here.
    if (preset.factory >= 0) {
      sound = factory_presets()[static_cast<std::size_t>(preset.factory)].sound;
    } else {
      if (read_sound_file(preset.path, sound) != 0) return kResultFalse;
      EncodedState e = encode_state(sound);
      if (!e.ok()) return kResultFalse;
      bytes = std::move(e.bytes);
    }
    IPtr<IMessage> message(allocateMessage(), false);
    if (!message || message->getAttributes() == nullptr) return kResultFalse;
    message->setMessageID(kProgramMessage);
    IAttributeList* a = message->getAttributes();
    if (a->setInt("factory", preset.factory) != kResultOk) return kResultFalse;
    // The processor gets the preset's bytes, never a path to open.
    if (preset.factory < 0 && a->setBinary("preset", bytes.data(), static_cast<uint32>(bytes.size())) != kResultOk)
      return kResultFalse;
    if (sendMessage(message.get()) != kResultOk) return kResultFalse;
    // The controller changes only once the message has been accepted, so a failure above leaves
    // the list and the parameters as they were.
    list->setNormalized(value);
    mirror(sound.values);
    // mirror reports no edits, so the host is asked to read all values again.
    if (componentHandler != nullptr) componentHandler->restartComponent(kParamValuesChanged);
    return kResultOk;
  } catch (...) {
    return kResultFalse;
  }
}

tresult Controller::notify(IMessage* message) {
  try {
    if (message == nullptr) return kInvalidArgument;
    const char* id = message->getMessageID();
    if (id != nullptr && std::strcmp(id, kLatencyMessage) == 0)
      return componentHandler != nullptr ? componentHandler->restartComponent(kLatencyChanged) : kResultOk;
    if (id != nullptr && std::strcmp(id, kFrameMessage) == 0) return frame_message(message);
    return EditController::notify(message);
  } catch (...) {
    return kResultFalse;
  }
}

tresult Controller::frame_message(IMessage* message) {
  IAttributeList* a = message->getAttributes();
  const void* data = nullptr;
  uint32 size = 0;
  // The frame travels as raw memory, so its size must match this half's structure exactly.
  if (a == nullptr || a->getBinary("frame", data, size) != kResultOk || size != sizeof(editor::Frame) ||
      data == nullptr)
    return kResultFalse;
  std::memcpy(static_cast<void*>(&frame_), data, sizeof frame_);
  if (frame_.version != 1) return kResultFalse;
  frame_received_ = true;
  const void* sound = nullptr;
  uint32 sound_size = 0;
  // The sound is optional: when it is missing or too large, the bytes from an earlier frame are
  // kept.
  if (a->getBinary("sound", sound, sound_size) == kResultOk && sound != nullptr && sound_size <= kStateMaxBytes)
    sound_bytes_.assign(static_cast<const std::uint8_t*>(sound), static_cast<const std::uint8_t*>(sound) + sound_size);

  // Many frames in a row can report waiting, but the host is asked to restart only once; the flag
  // is rearmed when a frame shows another status.
  if (frame_.sound.configuration.status == ConfigurationSnapshot::kWaiting) {
    if (!restart_requested_) {
      restart_requested_ = true;
      if (componentHandler != nullptr) componentHandler->restartComponent(kLatencyChanged);
    }
  } else {
    restart_requested_ = false;
  }

  // Only a frame that is no longer pending closes the open edit. A nonzero result closes it
  // without reporting anything to the host.
  if (awaiting_receipt_ && !frame_.pending) {
    awaiting_receipt_ = false;
    if (frame_.result == 0) {
      startGroupEdit();
      for (compressor::Parameter id = 1; id <= parameter_count; ++id) {
        const double v = frame_.sound.values[id - 1];
        // Only values that differ from the snapshot taken before the edit become host edits; if
        // just the mix moved, the group holds one begin, perform and end.
        if (v == sound_before_edit_[id - 1]) continue;
        double n = 0;
        if (normalize(id, v, n) != 0) continue;
        beginEdit(id);
        setParamNormalized(id, n);
        performEdit(id, n);
        endEdit(id);
      }
      finishGroupEdit();
      setDirty(true);
    }
  }
  return kResultOk;
}

IPlugView* Controller::createView(FIDString name) {
  // Views poll through the main thread's queue, so none is created on another thread.
  if (name == nullptr || std::strcmp(name, "editor") != 0 || !editor::main_thread()) return nullptr;
  try {
    return new EditorView(*this, this);
  } catch (...) {
    return nullptr;
  }
}

void Controller::resynchronise() {
  // The processor never confirmed the edit in time: take its latest frame as
  // the truth instead of refusing every further edit as busy.
  awaiting_receipt_ = false;
  if (frame_received_) mirror(frame_.sound.values);
}

// Returns 0 when the message was accepted, which says nothing of the command's outcome; that
// arrives in a frame.
int Controller::send_message(const editor::Command& command, const std::vector<std::uint8_t>* sound) {
  IPtr<IMessage> message(allocateMessage(), false);
  if (!message || message->getAttributes() == nullptr) return kUnsupported;
  message->setMessageID(kCommandMessage);
  IAttributeList* a = message->getAttributes();
  if (a->setBinary("command", &command, sizeof command) != kResultOk) return kUnsupported;
  if (sound != nullptr && a->setBinary("sound", sound->data(), static_cast<uint32>(sound->size())) != kResultOk)
    return kUnsupported;
  return sendMessage(message.get()) == kResultOk ? 0 : kUnsupported;
}

int Controller::file_command(const editor::Command& command) {
  // The path is a fixed array, so a terminator must be found inside it before a string is built
  // from it.
  const void* end = std::memchr(command.path, 0, sizeof command.path);
  if (command.path[0] == 0 || end == nullptr) return kInvalid;
  const std::string path(command.path, static_cast<const char*>(end));
  editor::Command forwarded = command;
  std::memset(forwarded.path, 0, sizeof forwarded.path);

  std::vector<std::uint8_t> bytes;
  if (command.kind == editor::Command::kImportFile) {
    SoundState sound;
    if (const int r = read_sound_file(path, sound); r != 0) return r;
    EncodedState e = encode_state(sound);
    if (!e.ok()) return kInvalid;
    bytes = std::move(e.bytes);
  } else {
    // Save and export write what the processor plays now.
    send(poll_command());
    SoundState sound;
    // The poll's reply may already have refreshed the frame and sound during send. Without a
    // received sound that decodes there is nothing to write.
    if (!frame_received_ || sound_bytes_.empty() || decode_state(sound_bytes_, sound) != 0) return kBusy;
    if (command.kind == editor::Command::kSaveFile && frame_.preview) return kNotAllowed;
    if (write_sound_file(path, sound) != 0) return kInvalid;
    // An export ends with the written file, while a save goes on to tell the processor, with the
    // same bytes.
    if (command.kind == editor::Command::kExportFile) return 0;
    bytes = sound_bytes_;
  }
  const bool edit = command.kind == editor::Command::kImportFile;
  if (edit) {
    if (awaiting_receipt_) return kBusy;
    sound_before_edit_ = frame_.sound.values;
    awaiting_receipt_ = true;
    awaiting_since_ = editor::monotonic_ns();
  }
  if (send_message(forwarded, &bytes) != 0) {
    if (edit) awaiting_receipt_ = false;
    return kUnsupported;
  }
  await_receipt();
  return frame_received_ ? frame_.result : kPending;
}

int Controller::send(const editor::Command& command) {
  // An overdue edit is given up before anything else, so even a poll can free the controller for
  // new edits.
  if (awaiting_receipt_ && editor::monotonic_ns() - awaiting_since_ > receipt_limit_ns_) resynchronise();
  if (command.version == 1 && command.kind >= editor::Command::kImportFile &&
      command.kind <= editor::Command::kExportFile) {
    if (awaiting_receipt_) return kBusy;
    return file_command(command);
  }
  const bool edit = editor::changes_sound(command.kind);
  if (edit) {
    if (awaiting_receipt_) return kBusy;
    // The snapshot and the flag must be set before sending, because the answering frame may arrive
    // inside send_message and needs both.
    sound_before_edit_ = frame_.sound.values;
    awaiting_receipt_ = true;
    awaiting_since_ = editor::monotonic_ns();
  }
  if (send_message(command, nullptr) != 0) {
    if (edit) awaiting_receipt_ = false;
    return kUnsupported;
  }
  await_receipt();
  return frame_received_ ? frame_.result : kPending;
}

bool Controller::read(editor::Frame& frame) {
  send(poll_command());
  // Until a first frame has arrived, the caller's frame is left untouched and the result is false.
  if (frame_received_) frame = frame_;
  return frame_received_;
}

void Controller::await_receipt() {
  // At most one poll is scheduled at a time, and none when no edit is open.
  if (!awaiting_receipt_ || poll_scheduled_) return;
  poll_scheduled_ = true;
  std::weak_ptr<Completion> weak = completion_;
  editor::complete_later([weak] {
    const std::shared_ptr<Completion> c = weak.lock();
    if (!c) return;
    Controller* self = c->controller;
    // Handling the reply can call into the host, which may drop its last reference, so the
    // controller holds one on itself until the end.
    self->addRef();
    // Cleared before sending so that the next poll can be scheduled; the chain ends when the
    // receipt arrives or send gives up on the overdue edit.
    self->poll_scheduled_ = false;
    self->send(poll_command());
    self->await_receipt();
    self->release();
  });
}

}  // namespace zendri::compressor::vst3
