#include "engine/hosting/sidechain_host_extension.h"

namespace zendri {

void SidechainHostExtension::set_answer(Answer fn, WaitWrapper wait) {
    std::shared_ptr<const Answer> next;
    if (fn) {
        next = std::make_shared<const Answer>(std::move(fn));
        main_thread.store(std::this_thread::get_id());
    }
    std::shared_ptr<const Answer> previous;
    WaitWrapper previous_wait;
    {
        std::lock_guard<std::mutex> lock(mutex);
        previous = std::move(answer);
        previous_wait = std::move(wait_wrapper);
        answer = std::move(next);
        wait_wrapper = std::move(wait);
    }
}

bool SidechainHostExtension::has_answer() const {
    std::lock_guard<std::mutex> lock(mutex);
    return answer != nullptr;
}

}  // namespace zendri

namespace zendri {

void SidechainHostLink::configure(std::shared_ptr<SidechainHostExtension> extension, bool vst3, std::string id,
                                  std::function<std::uint32_t()> graph_id) {
    extension_ = std::move(extension);
    vst3_ = vst3;
    id_ = std::move(id);
    graph_id_ = std::move(graph_id);
}

void SidechainHostLink::close() {
    extension_.reset();
    graph_id_ = nullptr;
}

}  // namespace zendri
