// One registration function per service area; the server calls them all.
#pragma once

#include "tests/fake_google/fake/router.h"

namespace fake_google {

void register_oauth_routes(router& r);
void register_label_routes(router& r);
void register_message_routes(router& r);
void register_thread_routes(router& r);
void register_draft_routes(router& r);
void register_history_routes(router& r);
void register_settings_routes(router& r);
void register_batch_routes(router& r);
void register_calendar_routes(router& r);
void register_contacts_routes(router& r);
void register_avatar_routes(router& r);

}  // namespace fake_google
