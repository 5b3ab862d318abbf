/*
 * Keeps two process-wide callbacks behind one mutex; a call copies the current callback out under
 * the lock and runs that copy, or does nothing when none is set.
 */
#include "content/import_hooks.h"

#include <mutex>

namespace {
// Guards both callbacks.
std::mutex g_mutex;
VKOImportHooks::new_message_notifier g_notifier;
VKOImportHooks::contact_ranker g_ranker;
}  // namespace

std::optional<contact_rank> contact_rank_from_raw(std::int32_t raw) {
    for (auto event : {contact_rank::rank_trash, contact_rank::rank_open, contact_rank::rank_star,
                       contact_rank::rank_sent})
        if (raw_value(event) == raw) return event;
    return std::nullopt;
}

void VKOImportHooks::set_new_message_notifier(new_message_notifier f) {
    std::lock_guard lock(g_mutex);
    g_notifier = std::move(f);
}

void VKOImportHooks::set_contact_ranker(contact_ranker f) {
    std::lock_guard lock(g_mutex);
    g_ranker = std::move(f);
}

void VKOImportHooks::notify_new_message(const VKONewMessageInfo& info) {
    new_message_notifier f;
    {
        // The lock covers only the copy: the callback then runs unlocked, so it may itself call a
        // setter without deadlocking on this non-recursive mutex.
        std::lock_guard lock(g_mutex);
        f = g_notifier;
    }
    if (f) f(info);
}

void VKOImportHooks::rank_contacts(VKOMessage& message, contact_rank event,
                                   platform::entity::transaction& tx) {
    contact_ranker f;
    {
        std::lock_guard lock(g_mutex);
        f = g_ranker;
    }
    if (f) f(message, event, tx);
}
