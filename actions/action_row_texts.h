// The three lines the Actions window shows for a stored action row: its
// title (with undo, redo, member and error marks), what it applies to, and
// its folders, retries, threads, state, flags and date.
#pragma once

#include <string>

class VKOAction;

// "Archive - Error: …", "Mark as Read (Undo)", "Group Archive, Trash".
std::string action_title_text(const VKOAction& action);
// The subject of one of its threads' messages, of one of its messages
// (", Type: Message") or of its draft (", Type: Draft"); empty when none
// has a subject.
std::string action_description_text(const VKOAction& action);
// "Add: Work, Remove: Inbox, Retry: 1 Threads: 2 State: failed, …".
std::string action_details_text(const VKOAction& action);
