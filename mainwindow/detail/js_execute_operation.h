// One call of a page function as a step of a chain: it needs `method`,
// `parameter` and `web_view` (else it fails with data_error::generic_error
// and calls nothing), calls the function through call_js_function and ends
// `wait` milliseconds after the page answered, with the page's result or
// error. A parameter that cannot be written as JSON is logged and the step
// ends at once without error. It holds the web view until it ends; the
// delayed finish holds the operation weakly. Runs once; the thread expansion
// chains these on the detail pane's render queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/operations/base_operation.h"
#include "mainwindow/detail/page_web_view.h"

class VKOJsExecuteOperation : public VKOBaseOperation {
  public:
    std::optional<std::string> method;
    std::optional<nlohmann::json> parameter;
    std::shared_ptr<VKOPageWebView> web_view;
    int wait = 0;

    void execute() override;
};
