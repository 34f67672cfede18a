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
