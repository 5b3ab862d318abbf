// What the contacts subsystem plugs into the engine at start-up.
#pragma once

// Message import ranks the contacts of every message it files from Gmail.
void install_contact_ranking();

// Account pictures are drawn through the shared resized-image cache.
void install_icon_services();
