// The user's last command wins over an older one still waiting for a retry.
//
// A failed label change, trash or delete is sent again by the retry pass,
// after any command the user gave since. When a later command changes the
// same labels of the same threads (a later trash or delete changes them
// all), the older row gives those threads (and their messages) up, so that
// its retry cannot overturn the user's later word. An older trash or delete
// gives way only to a command that takes the thread out of the trash or
// moves it elsewhere: a star, read state or label given meanwhile is kept
// beside it, and kept in the store when the trash lands after it. A given-up target stays linked to
// the row, recorded as one the row is done with, so that an undo of the
// older command still reverses it; a row left with nothing else to send is
// cancelled.
//
// The rule is applied from both ends: when the newer row is made, to older
// rows failed at that moment; and when an older row becomes failed, or is
// picked to run again, to the rows made after it (an older row that was in
// flight while the user gave the later command fails after it).
#pragma once

#include <cstdint>
#include <set>

class VKOAction;
class VKOMessage;

// Call it inside the transaction that made `newer`, once the row has its
// targets and folders; the caller recomputes the threads' hidden rows.
void supersede_failed_actions(VKOAction& newer);

// Call it on a row (or a group, for every row under it) that has just failed
// and waits for a retry, or that a retry is about to run, inside the
// transaction that writes its state. The threads whose targets it gives up
// have their hidden rows recomputed.
void yield_to_newer_actions(VKOAction& older);

// The folders (row ids) that commands given after `older` last put on the
// message or its thread, whether Gmail has them already or they wait for a
// retry: a trash landing after them leaves them on the message.
std::set<std::int64_t> folders_added_later(const VKOAction& older, const VKOMessage& message);
