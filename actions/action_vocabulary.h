// What the action vocabulary says about a type beyond its stored raw value:
// where a command goes, its case name for log lines, and which types form
// the draft family and which can be reversed by undo.
#pragma once

#include <string_view>

#include "store/model/enums.h"

// Interface-only commands go to the window's dispatcher, compose commands
// open a composer, every other type becomes stored action rows.
enum class action_route { interface_only, compose, stored };

action_route route_of(vko_action_type type);

// The case name as written in code ("snooze", "delete", "refresh_inbox_action").
std::string_view action_case_name(vko_action_type type);

// find_draft to send_draft: their requests run on the sender queue.
bool is_draft_type(vko_action_type type);

// The single types whose rows undo can reverse.
bool has_undo_rule(vko_action_type type);

// Stored commands that change the user's mail but that undo cannot reverse.
// After one, Undo has nothing left to undo: an older step would act on mail
// this command has changed since.
bool ends_undo_history(vko_action_type type);
