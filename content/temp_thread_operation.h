// The end of a temporary thread: when the user closes the message file it
// shows, its temporary messages go with their attachment rows and files, and
// the thread's page folder goes from the render folder.
#pragma once

#include <memory>
#include <variant>

#include "Core/operations/data_operation.h"

class VKOThread;

// Needs the thread (read in any context). Deletes it only when it is marked
// temporary: a stored Gmail thread is never touched. Running it twice, or
// on a thread already gone, does nothing. Fails with the store's error.
class VKORemoveTempThreadDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOThread> thread;

    std::monostate data(platform::entity::transaction& tx) override;
};
