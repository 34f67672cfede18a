// The editor library's flat interface: five view functions that check their
// arguments and the thread first. No exception leaves it.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "amp/editor/editor.h"
#include "amp/editor/view_api.h"
#include "platform/ui/application.h"
#include "platform/ui/run_loop.h"

#include <QCoreApplication>
#include <QThread>

namespace {

using zendri::amp::editor::ZAEditor;

// Asks Qt's application object first, then the run loop. The last test works before either is set
// up: on Linux the process's first thread has a thread id equal to the process id.
bool main_thread() {
  if (QCoreApplication* app = QCoreApplication::instance()) return QThread::currentThread() == app->thread();
  if (zendri::ui::RunLoop::main().isUiThread()) return true;
  return ::syscall(SYS_gettid) == ::getpid();
}

// The handle owns the view until a parent takes it.
struct Handle {
  // Empty once attach() has handed the view over; attach() and destroy() tell the two states apart
  // by this.
  std::unique_ptr<zendri::ui::View> owned;
  // Borrowed, and used both before and after attaching.
  ZAEditor* view;
};

int32_t create(const zendri_amp_view_client* client, void** out) noexcept {
  // The size is tested before the callbacks are read, so a shorter record is not read past its
  // end.
  if (!client || client->size < ZENDRI_AMP_VIEW_CLIENT_SIZE || !client->edit || !client->read || !client->command ||
      !client->reply || !out || !main_thread())
    return 1;
  zendri_amp_api api{};
  api.size = sizeof(api);
  if (zendri_amp_get_api(1, sizeof(api), &api) != 0 || api.minor == 0) return 2;
  try {
    zendri::ui::ensureApplication();
    auto view = std::make_unique<ZAEditor>(*client);
    // Built with an empty owner first: if this allocation throws, the local pointer still frees
    // the view. The out-pointer is written only after that.
    auto* handle = new Handle{nullptr, view.get()};
    handle->owned = std::move(view);
    *out = handle;
    return 0;
  } catch (...) {
    return 8;
  }
}

int32_t attach(void* view, void* parent) noexcept {
  if (!view || !parent || !main_thread()) return 1;
  auto* h = static_cast<Handle*>(view);
  // The parent is a view of the UI layer; an untyped pointer cannot be
  // checked further. A view attached already is refused.
  auto* p = static_cast<zendri::ui::View*>(parent);
  if (!h->owned) return 1;
  try {
    p->addSubview(std::move(h->owned));
  } catch (...) {
    return 8;
  }
  return 0;
}

int32_t resize(void* view, uint32_t width, uint32_t height) noexcept {
  // The limits are inclusive: 840 to 1600 by 520 to 1000.
  if (!view || !main_thread() || width < 840 || width > 1600 || height < 520 || height > 1000) return 1;
  auto* h = static_cast<Handle*>(view);
  h->view->setFrameSize({double(width), double(height)});
  h->view->layoutIfNeeded();
  // Runs even when layoutIfNeeded() found nothing to do.
  h->view->layout();
  return 0;
}

int32_t show(void* view, uint32_t visible) noexcept {
  if (!view || !main_thread()) return 1;
  auto* h = static_cast<Handle*>(view);
  // Set before start(), as the test fixture's showView() does.
  h->view->shown = visible != 0;
  h->view->setHidden(visible == 0);
  if (visible) h->view->start();
  else h->view->shutdown();
  return 0;
}

int32_t destroy(void* view) noexcept {
  if (!view || !main_thread()) return 1;
  auto* h = static_cast<Handle*>(view);
  h->view->shutdown();
  // Takes an attached view back from its parent so that deleting the handle frees it exactly once.
  // The parent must still be alive here.
  if (!h->owned) h->owned = h->view->removeFromSuperview();
  delete h;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t zendri_amp_get_view_api(uint32_t version, uint32_t size,
                                                                                   zendri_amp_view_api* out) {
  if (version != 1 || size < ZENDRI_AMP_VIEW_API_SIZE || !out) return 2;
  // Filled by position, so the order must match the struct.
  const zendri_amp_view_api api{ZENDRI_AMP_VIEW_API_SIZE, 1, create, attach, resize, show, destroy};
  // Copies 48 bytes even if the caller announced more, leaving the rest of a larger struct
  // untouched.
  std::memcpy(out, &api, sizeof(api));
  return 0;
}
