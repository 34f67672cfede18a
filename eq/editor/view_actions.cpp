// The root view's control actions: field edits, the band menu and the
// toolbar with its preset files.
#include <cerrno>
#include <filesystem>
#include <random>

#include "eq/editor/view.h"
#include "platform/plugin_io/regular_file.h"
#include "platform/ui/services.h"
#include "platform/ui/window.h"

namespace zendri::eq::editor {

namespace {

// Reading and writing preset files share this one status, whatever the underlying errno was.
constexpr uint32_t kIoFailure = ZEQ_STATUS_IO_FAILURE;

// The personal preset folder, made first when asked; empty when there is none.
std::string preset_folder(bool create) {
    const std::filesystem::path folder = state::personal_preset_directory();
    if (folder.empty()) return {};
    std::error_code ignored;
    // The error code is dropped on purpose: if the folder could not be made, the directory check
    // below fails and the caller gets an empty string.
    if (create) std::filesystem::create_directories(folder, ignored);
    return std::filesystem::is_directory(folder, ignored) ? folder.string() : std::string{};
}

std::array<uint8_t, 16> random_uuid() {
    std::random_device device;
    std::array<uint8_t, 16> id{};
    // Four 32-bit words fill the 16 bytes, low byte first, so a word 0x11223344 is stored as 44 33
    // 22 11.
    for (size_t i = 0; i < id.size(); i += 4) {
        const uint32_t word = device();
        for (size_t k = 0; k < 4; ++k) id[i + k] = uint8_t(word >> (8 * k));
    }
    // Only the top bits are forced and the rest stay random: 0xAB in byte 6 becomes 0x4B, and 0xFF
    // in byte 8 becomes 0xBF.
    id[6] = uint8_t((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = uint8_t((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return id;
}

}  // namespace

// Reads a value according to the control's type, writes it through the model and shows the
// resulting status. The tag is the field number within the selected band, or 100 for the output
// trim. An empty value means the text did not parse, and then the model is not written.
void ZEQView::edit(ui::View* sender) {
    if (!model || !sender) return;
    const int64_t tag = sender->tag();
    std::optional<double> value;
    if (auto* box = dynamic_cast<ui::Button*>(sender)) {
        value = box->state() == ui::Button::On ? 1.0 : 0.0;
    } else if (auto* popup = dynamic_cast<ui::PopUpButton*>(sender)) {
        value = double(popup->selectedIndex());
    } else if (auto* field = dynamic_cast<ui::TextField*>(sender)) {
        // Parameter ids start with two globals, followed by one run of fields per band. With 17
        // fields, frequency (tag 2) of the band at index 2 is entry 2 + 34 + 2 = 38.
        const uint32_t id = tag == 100 ? kOutputId : id_at(uint64_t(tag) + kBandFieldCount * model->selected + 2);
        value = Controller::parse(id, field->text());
    }
    committingControl = nullptr;
    if (!value) {
        message = status_text(ZEQ_STATUS_INVALID);
    } else {
        const ZEQ_Status s = tag == 100 ? model->global(kOutputId, *value) : model->set(uint32_t(tag), *value);
        message = status_text(s);
        // Set only for an accepted edit and only for the length of refresh(), so the pointer never
        // outlasts this call.
        if (s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED) committingControl = sender;
    }
    refresh();
    committingControl = nullptr;
}

void ZEQView::chooseBand() {
    if (!model) return;
    // Taking focus comes before the selection changes: a field that ends its edit on losing focus
    // calls edit(), which writes to model->selected and must still find the old band there.
    if (ui::Window* w = window()) w->makeFirstResponder(this);
    if (!model->learning && !wasLearning) model->cancel();
    // A latched solo carries over to the newly chosen band, while an unlatched audition stops
    // here.
    if (!soloLatched) model->stop_audition();
    const int index = bandMenu->selectedIndex();
    if (index >= 0 && index < int(kBandCount)) model->selected = uint32_t(index);
    response.update(model->observation, model->selected);
    setNeedsDisplay();
    refresh();
}

// Dispatches on the tags given in the constructor. Cases that leave s at 0 report the status text
// for 0. Opening and saving return early because their completions set the message and refresh
// themselves.
void ZEQView::toolbar(ui::View* sender) {
    if (!model || !sender) return;
    if (ui::Window* w = window()) w->makeFirstResponder(this);
    cancelActivity();
    ZEQ_Status s = 0;
    const uint32_t slot = model->observation.selected;
    switch (sender->tag()) {
        case 1: s = model->action(7, 0, 0); break;
        case 2: s = model->action(8, 0, 0); break;
        // The slots are 0 and 1, so 1 - slot is the other one: with slot 0 selected the arguments
        // are 0 and 1.
        case 3: s = model->action(5, slot, 1 - slot); break;
        case 4: s = model->action(6, 0, 0); break;
        case 5:
            lightTheme = !lightTheme;
            themeButton->setTitle(lightTheme ? "Dark" : "Light");
            setNeedsDisplay();
            break;
        case 6: s = model->global(kBypassId, model->observation.base[1] == 0 ? 1 : 0); break;
        case 7: {
            const int item = presetMenu->selectedIndex();
            // The choice is read first, then the menu goes back to its title entry, so it works as
            // a list of commands. Items 1 to 5 become preset arguments 0 to 4; "Broad presence" is
            // item 3 and passes 2.
            presetMenu->selectItem(0);
            if (item >= 1 && item <= 5) s = model->action(16, uint32_t(item - 1), 0);
            else if (item == 6) return openPreset();
            else if (item == 7) return savePreset();
            break;
        }
        // A negative segment index is raised to 0 before the cast, which would otherwise turn it
        // into a huge unsigned number.
        case 8: s = model->action(4, uint32_t(std::max(comparison->selectedSegment(), 0)), 0); break;
        case 9:
            visibility();
            setNeedsDisplay();
            break;
        default: break;
    }
    message = status_text(s);
    refresh();
}

// The panels answer through a completion (at once, or later when the host
// shows them as sheets); a view gone by then is left alone.
void ZEQView::openPreset() {
    ui::FilePanel panel;
    panel.directory = preset_folder(false);
    std::weak_ptr<void> alive = lifetime();
    ui::showFilePanel(panel, window(), [this, alive](ui::FilePanelResult result) {
        // The lifetime check has to come first, since reading model already touches the view.
        if (alive.expired() || !model) return;
        ZEQ_Status s = 0;
        if (result.ok && !result.paths.empty()) {
            // Regular files only, within the bound: a device or FIFO chosen
            // in the panel must not hold the UI thread.
            std::vector<uint8_t> bytes;
            const int r = plugin_io::read_regular_file(result.paths.front(), state::kMaxContainer, bytes);
            // An oversized file gets its own status, other read errors share the I/O one, and the
            // model sees the bytes only after a complete read.
            s = r == EFBIG ? ZEQ_STATUS_CAPACITY : r != 0 ? kIoFailure : model->load_preset(bytes);
        }
        message = status_text(s);
        refresh();
    });
}

void ZEQView::savePreset() {
    ui::FilePanel panel;
    panel.save = true;
    panel.nameField = "My EQ.zeqp";
    panel.directory = preset_folder(true);
    std::weak_ptr<void> alive = lifetime();
    ui::showFilePanel(panel, window(), [this, alive](ui::FilePanelResult result) {
        if (alive.expired() || !model) return;
        ZEQ_Status s = 0;
        if (result.ok && !result.paths.empty()) {
            const std::filesystem::path path = result.paths.front();
            state::Preset preset;
            preset.sound.sound = Sound::defaults();
            // The preset is named after the chosen file without its extension, so "My EQ.zeqp"
            // gives "My EQ". Each save draws a new identity, even over an existing file.
            preset.name = path.stem().string();
            preset.identity = random_uuid();
            std::vector<uint8_t> bytes;
            s = model->export_preset(preset, bytes);
            // The file is touched only after a successful export, so a failed export leaves an
            // existing preset as it was.
            if (s == 0) s = state::write_file_atomic(bytes, path) == 0 ? 0 : kIoFailure;
        }
        message = status_text(s);
        refresh();
    });
}

}  // namespace zendri::eq::editor
