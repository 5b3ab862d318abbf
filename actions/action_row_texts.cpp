#include "actions/action_row_texts.h"

#include <unicode/datefmt.h>
#include <unicode/timezone.h>

#include <memory>

#include "actions/action_utility.h"
#include "actions/action_vocabulary.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"
#include "sync/folder_utility.h"

namespace {

vko_action_type type_of(const VKOAction& action) {
    const auto raw = action.action_type();
    auto type = raw ? action_type_from_raw(*raw) : std::nullopt;
    return type.value_or(vko_action_type::none);
}

vko_action_run_state state_of(const VKOAction& action) {
    return vko_action_run_state_from_raw(action.action_run_state())
        .value_or(vko_action_run_state::created);
}

std::string_view state_name(vko_action_run_state state) {
    switch (state) {
        case vko_action_run_state::created:
            return "created";
        case vko_action_run_state::running:
            return "running";
        case vko_action_run_state::retryng:
            return "retryng";
        case vko_action_run_state::done:
            return "done";
        case vko_action_run_state::failed:
            return "failed";
        case vko_action_run_state::canceled:
            return "canceled";
    }
    return "created";
}

// "<label> Name, Other," for a list of folders.
void add_folders(std::string& text, std::string_view label,
                 const std::vector<std::shared_ptr<VKOFolder>>& folders) {
    if (folders.empty()) return;
    text += label;
    for (const auto& folder : folders) text += " " + VKOFolderUtility::display_name(folder) + ", ";
    text.pop_back();
}

// Medium date and time, "Today" and "Yesterday" for recent days, in the
// current time zone; made once. Main thread.
std::string formatted(const platform::entity::date& when) {
    static const std::unique_ptr<icu::DateFormat> formatter = [] {
        std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateTimeInstance(
            icu::DateFormat::kMediumRelative, icu::DateFormat::kMedium));
        if (!f) return f;
        f->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
        // The relative day words open the date, so they take the capital of a
        // sentence's start: "Today", not "today".
        UErrorCode status = U_ZERO_ERROR;
        f->setContext(UDISPCTX_CAPITALIZATION_FOR_BEGINNING_OF_SENTENCE, status);
        return f;
    }();
    if (!formatter) return {};
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string action_title_text(const VKOAction& action) {
    std::string text = VKOActionUtility::ui_info(type_of(action)).name;
    if (action.action_is_undo() == 1) text += " (Undo)";
    if (action.action_is_redo() == 1) text += " (Redo)";
    if (auto members = action.sub_actions(); !members.empty()) {
        for (const auto& member : members)
            text += " " + VKOActionUtility::ui_info(type_of(*member)).name + ",";
        text.pop_back();
    }
    const auto error = action.action_error();
    if (state_of(action) == vko_action_run_state::failed && error && !error->empty())
        text += " - Error: " + *error;
    return text;
}

std::string action_description_text(const VKOAction& action) {
    if (auto threads = action.action_threads(); !threads.empty()) {
        auto messages = threads.front()->messages();
        if (!messages.empty())
            if (auto subject = messages.front()->subject(); subject && !subject->empty())
                return *subject;
    }
    if (auto messages = action.action_messages(); !messages.empty())
        if (auto subject = messages.front()->subject(); subject && !subject->empty())
            return *subject + ", Type: Message";
    if (auto draft = action.draft())
        if (auto subject = draft->subject(); subject && !subject->empty())
            return *subject + ", Type: Draft";
    return {};
}

std::string action_details_text(const VKOAction& action) {
    std::string text;
    add_folders(text, platform::localized("Add:"), action.action_folders_add());
    add_folders(text, platform::localized(" Remove:"), action.action_folders_remove());
    if (action.action_retry() >= 1) text += " Retry: " + std::to_string(action.action_retry());
    if (auto threads = action.action_threads(); threads.size() >= 2)
        text += " Threads: " + std::to_string(threads.size());
    text += " State: " + std::string(state_name(state_of(action))) + ",";
    text +=
        std::string(" Retryable: ") + (action.action_is_retryable() == 1 ? "true" : "false") + ",";
    text += std::string(" Run: ") + (action.action_no_run() != 0 ? "false" : "true") + ",";
    if (auto when = action.date()) text += " Date: " + formatted(*when);
    return text;
}
