#include "people/people_services.h"

#include "people/contact_utility.h"

void install_contact_ranking() {
    VKOImportHooks::set_contact_ranker(
        [](VKOMessage& message, contact_rank event, platform::entity::transaction& tx) {
            VKOContactUtility::rank_contacts(message, event, tx);
        });
}
