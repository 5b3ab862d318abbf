#include "mainwindow/detail/js_execute_operation.h"

#include <chrono>

#include "Core/logging/log.h"
#include "platform/dispatch/queue.h"

void VKOJsExecuteOperation::execute() {
    if (!method || !parameter || !web_view) throw VKOError(data_error::generic_error);
    std::weak_ptr<VKOBaseOperation> weak =
        std::static_pointer_cast<VKOBaseOperation>(shared_from_this());
    const int pause = wait;
    try {
        web_view->call_js_function(
            *method, parameter,
            [weak, pause](std::optional<nlohmann::json> result, std::optional<std::string> error) {
                std::any value = result ? std::any(*result) : std::any();
                std::exception_ptr failure =
                    error ? std::make_exception_ptr(
                                VKOError(std::string(error_domain<js_error>::name),
                                         static_cast<int>(js_error::invalid_action), *error))
                          : nullptr;
                auto finish = [weak, value, failure] {
                    if (auto op = weak.lock()) op->finish_op(value, failure, true);
                };
                if (pause == 0)
                    finish();
                else
                    platform::global_queue().after(std::chrono::milliseconds(pause), finish);
            });
    } catch (const VKOError& e) {
        ::log_error("VKOJsExecuteOperation " + e.localized_description());
        finish_op({}, nullptr, true);
    }
}
