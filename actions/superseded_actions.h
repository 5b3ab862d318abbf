// The newer command wins over a failed one still waiting for its retry.
//
// A failed label change, trash or delete is sent again by the retry pass,
// after any command the user gave since. When such a command changes the
// same labels of the same threads (a trash or delete changes them all), the
// older row gives those threads (and their messages) up, so that its retry
// cannot overturn the user's later word; a row left with no target but
// those Gmail applied already is cancelled. Rows picked by a pass, or still
// in a batch, run before any newer command and are left alone.
#pragma once

class VKOAction;

// Call it inside the transaction that made `newer`, once the row has its
// targets and folders; the caller recomputes the threads' hidden rows.
void supersede_failed_actions(VKOAction& newer);
