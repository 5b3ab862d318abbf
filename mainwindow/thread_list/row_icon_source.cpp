/*
 * Bridges the thread list's rows to the icon manager: a row's request goes out with the sender's
 * normalized address, and the picture comes back on the main thread. Installing puts one shared
 * source in place, which then serves both kinds of request.
 */
#include "mainwindow/thread_list/row_icon_source.h"

#include "Core/utilities/address_text.h"
#include "people/icon_manager.h"
#include "platform/dispatch/queue.h"

VKOIconManagerRowSource::VKOIconManagerRowSource(std::shared_ptr<VKOIconManager> manager)
    : manager_(std::move(manager)) {}

void VKOIconManagerRowSource::install(const std::shared_ptr<VKOIconManager>& manager) {
    // Only the raw address is kept here; the source stored next shares ownership, so the manager
    // outlives its use as sender while that source stays installed.
    VKORowIconSource::notification_sender() = manager.get();
    VKORowIconSource::shared() = std::make_shared<VKOIconManagerRowSource>(manager);
}

void VKOIconManagerRowSource::icon_for_row(const std::string& mail, const std::string& name,
                                           image_answer answer) {
    // The service answers only a caller that names the address as it keys it.
    manager_->icon_for_row(mail, name, false, false, normalized_address(mail),
                           [answer = std::move(answer)](std::optional<VKOGetIconResult> result) {
                               std::shared_ptr<const platform::image> image;
                               std::optional<bool> person;
                               // With no result, the row still gets its answer: a null image and
                               // an unset person flag.
                               if (result) {
                                   image = result->ir_image;
                                   person = result->ir_person;
                               }
                               // On the main thread the answer runs at once, without waiting a
                               // queue turn; from another thread it is queued there.
                               if (platform::is_main_thread())
                                   return answer(std::move(image), person);
                               platform::main_queue().async([answer, image = std::move(image),
                                                             person] { answer(image, person); });
                           });
}

void VKOIconManagerRowSource::icon_for_cell(const std::string& mail, const std::string& name,
                                            std::function<void()> done) {
    // The picture is dropped and done only signals completion, on whichever thread the manager
    // calls back.
    manager_->icon_for_cell(
        mail, name, false, true, normalized_address(mail),
        [done = std::move(done)](std::shared_ptr<const VKOImage>, std::optional<bool>) { done(); });
}
