/*
 * Gives the engine a callback that ranks a message's contacts inside the caller's transaction, and
 * the shared image manager as its picture cache.
 */
#include "people/people_services.h"

#include "people/contact_utility.h"
#include "people/image_manager.h"

void install_contact_ranking() {
    VKOImportHooks::set_contact_ranker(
        [](VKOMessage& message, contact_rank event, platform::entity::transaction& tx) {
            VKOContactUtility::rank_contacts(message, event, tx);
        });
}

void install_icon_services() {
    VKOResizedImageCache::set_shared(VKOImageManager::shared());
}
